// Module delay: DelayCf64, the mirrored complex128 delay line.
#define VX_BINDING_MAIN
#include "binding/method.hpp"
#include "delay/delay_core.hpp"

namespace {

using vx::cf64;
namespace py = vx::py;

// Every hook passes the core straight through; a DelayCf64 owns nothing besides its delay_t.
struct DelayTraits {
    using core_t = vx::delay_t;
    static constexpr const char* create_name = "delay_create";
    static constexpr const char* example =
        ">>> from vexmor.delay import DelayCf64\n>>> obj = DelayCf64(3)\n";
    static void free(core_t* c) { vx::delay_free(c); }
    static size_t state_bytes(const core_t* c) { return vx::delay_state_bytes(c); }
    static void get_state(const core_t* c, uint8_t* d) { vx::delay_get_state(c, d); }
    static int set_state(core_t* c, const uint8_t* s, size_t n) {
        return vx::delay_set_state(c, s, n);
    }
};
using Delay = py::Frame<DelayTraits>;

// Unlike the autogain path, both parts stay double. A NaN in one part leaves the other part alone,
// and nothing is narrowed.
bool to_cf64(PyObject* obj, cf64* x) {
    double re, im;
    if (!py::parse_complex(obj, &re, &im)) return false;
    *x = cf64{re, im};
    return true;
}

// On a null core, install_checked can run the lambda, letting delay_check explain in the refusal
// record why num_taps was refused.
int delay_init(Delay::Init& init, py::U64 num_taps) {
    return init.install_checked(vx::delay_create(num_taps),
                                [&](vx::refusal_t* why) { vx::delay_check(num_taps, why); });
}

// x is parsed before the core is touched, so a non-number raises TypeError and pushes nothing.
PyObject* delay_push(Delay::Call& call, PyObject* xo) {
    cf64 x;
    if (!to_cf64(xo, &x)) return nullptr;
    vx::delay_push(call.core(), x);
    Py_RETURN_NONE;
}

// A negative count is taken as an unsigned size: the whole window, which is
// also what no count gives.
PyObject* delay_ptr(Delay::Call& call, Py_ssize_t count, PyObject* out) {
    vx::delay_t* c = call.core();
    // The cast goes through size_t, so a negative count wraps to a huge unsigned value. Example:
    // -1 becomes 18446744073709551615, and delay_ptr_max_out caps it at num_taps, e.g. 3.
    const uint64_t want = static_cast<uint64_t>(static_cast<size_t>(count));
    py::Output y;
    // out is checked or allocated for exactly what the core may write. y.capacity() then bounds
    // the copy, and y.finish is given the core's return value.
    if (!y.prepare(out, NPY_COMPLEX128, vx::delay_ptr_max_out(c, want), {})) return nullptr;
    return y.finish(vx::delay_ptr(c, want, y.data<cf64>(), y.capacity()));
}

PyObject* delay_ptr_max_out(Delay::Call& call, Py_ssize_t n) {
    // Uses the same wrapping as delay_ptr, so ptr_max_out(-1) reports the full-window size that
    // ptr() would need.
    return PyLong_FromUnsignedLongLong(
        vx::delay_ptr_max_out(call.core(), static_cast<uint64_t>(static_cast<size_t>(n))));
}

PyObject* delay_push_ptr(Delay::Call& call, PyObject* xo, PyObject* out) {
    cf64 x;
    if (!to_cf64(xo, &x)) return nullptr;
    vx::delay_t* c = call.core();
    py::Output y;
    // out is prepared before delay_push_ptr runs. An unsuitable out therefore raises with the
    // sample not yet pushed, leaving the line unchanged.
    if (!y.prepare(out, NPY_COMPLEX128, vx::delay_push_ptr_max_out(c), {})) return nullptr;
    return y.finish(vx::delay_push_ptr(c, x, y.data<cf64>(), y.capacity()));
}

PyObject* delay_push_ptr_max_out(Delay::Call& call) {
    // Reports num_taps through the core, matching what delay_push_ptr writes.
    return PyLong_FromUnsignedLongLong(vx::delay_push_ptr_max_out(call.core()));
}

PyObject* delay_write(Delay::Call& call, PyObject* xo) {
    cf64 x;
    if (!to_cf64(xo, &x)) return nullptr;
    // Identical core effect to push, exposed under a second positional-only name.
    vx::delay_write(call.core(), x);
    Py_RETURN_NONE;
}

// Read-only getters forwarding core read-outs as Python ints. The table below gives them null
// setters.
constexpr auto delay_num_taps = Delay::getter<vx::delay_num_taps, PyLong_FromUnsignedLongLong>;
constexpr auto delay_capacity = Delay::getter<vx::delay_capacity, PyLong_FromUnsignedLongLong>;

#define IMPORT ">>> from vexmor.delay import DelayCf64\n"

PyDoc_STRVAR(delay_doc,
"Circular delay line of complex128 samples with a contiguous newest-first window.\n\n"
"The buffer is mirrored and sized to a power of two, so pushing is O(1) and a\n"
"window read is one block copy. Samples never pushed read as 0. A complex built\n"
"from Python keeps its parts independent (a NaN imaginary part leaves the real\n"
"part alone).\n\n"
"Parameters\n----------\nnum_taps : int\n    Window length.\n\n"
"Raises\n------\nMemoryError\n    \"delay_create returned NULL\" when the buffer cannot be allocated.\n\n"
"Example\n-------\n" IMPORT ">>> d = DelayCf64(3)\n>>> d.push(1); d.push(2); d.push(3)\n"
">>> d.ptr()\narray([3.+0.j, 2.+0.j, 1.+0.j])\n");

PyDoc_STRVAR(delay_reset_doc,
"Zero every sample and rewind; nothing is reallocated.\n\n"
"Returns\n-------\nNone\n\n" VX_RAISES_DESTROYED
"Example\n-------\n" IMPORT ">>> d = DelayCf64(2)\n>>> d.push(5); d.reset()\n>>> d.ptr()\narray([0.+0.j, 0.+0.j])\n");

PyDoc_STRVAR(delay_push_doc,
"Push one sample; it becomes the newest.\n\n"
"Parameters\n----------\nx : complex\n\nReturns\n-------\nNone\n\n"
"Raises\n------\nTypeError\n    If x is not a number.\n" VX_DESTROYED "\n"
"Example\n-------\n" IMPORT ">>> d = DelayCf64(2)\n>>> d.push(x=1+2j)\n>>> d.ptr(1)\narray([1.+2.j])\n");

PyDoc_STRVAR(delay_ptr_doc,
"The newest min(count, num_taps) samples, newest first.\n\n"
"Parameters\n----------\ncount : int\n    A negative count means the whole window.\n"
"out : numpy.ndarray of complex128, optional\n    Room for ptr_max_out(count) samples; the result views it.\n\n"
"Returns\n-------\nnumpy.ndarray of complex128\n    A new, independent array unless ``out`` is given.\n\n"
"Raises\n------\nTypeError\n    For an unsuitable ``out``.\nValueError\n    \"out has N elements, need >= M\".\n"
VX_DESTROYED "\n"
"Example\n-------\n" IMPORT ">>> d = DelayCf64(3)\n>>> d.push(1+2j); d.push(3+4j)\n"
">>> d.ptr()\narray([3.+4.j, 1.+2.j, 0.+0.j])\n");

PyDoc_STRVAR(delay_ptr_max_out_doc,
"Capacity ptr(n) needs: min(n, num_taps) (negative n counts as huge).\n\n"
"Parameters\n----------\nn : int\n\nReturns\n-------\nint\n\n" VX_RAISES_DESTROYED
"Example\n-------\n" IMPORT ">>> DelayCf64(3).ptr_max_out(10), DelayCf64(3).ptr_max_out(-1)\n(3, 3)\n");

PyDoc_STRVAR(delay_push_ptr_doc,
"Push one sample, then return the full window.\n\n"
"Parameters\n----------\nx : complex\nout : numpy.ndarray of complex128, optional\n"
"    Room for num_taps samples; the result views it.\n\n"
"Returns\n-------\nnumpy.ndarray of complex128\n\n"
"Raises\n------\nTypeError\n    For a non-number or an unsuitable ``out``.\nValueError\n"
"    \"out has N elements, need >= M\".\n" VX_DESTROYED "\n"
"Example\n-------\n" IMPORT ">>> d = DelayCf64(3)\n>>> _ = d.push_ptr(1)\n>>> d.push_ptr(2)\n"
"array([2.+0.j, 1.+0.j, 0.+0.j])\n");

PyDoc_STRVAR(delay_push_ptr_max_out_doc,
"Capacity push_ptr needs: num_taps.\n\n"
"Returns\n-------\nint\n\n" VX_RAISES_DESTROYED
"Example\n-------\n" IMPORT ">>> DelayCf64(5).push_ptr_max_out()\n5\n");

PyDoc_STRVAR(delay_write_doc,
"Same as push, for callers separating ingestion from inspection.\n\n"
"Parameters\n----------\nx : complex\n\nReturns\n-------\nNone\n\n"
"Raises\n------\nTypeError\n    If x is not a number.\n" VX_DESTROYED "\n"
"Example\n-------\n" IMPORT ">>> d = DelayCf64(2)\n>>> d.write(5+6j)\n>>> d.ptr()\n"
"array([5.+6.j, 0.+0.j])\n");

PyDoc_STRVAR(delay_num_taps_doc,
"Window length as requested (int, read-only).\n\n" VX_RAISES_DESTROYED
"Example\n-------\n" IMPORT ">>> DelayCf64(3).num_taps\n3\n");

PyDoc_STRVAR(delay_capacity_doc,
"Buffer capacity, the power of two at or above num_taps (int, read-only).\n\n" VX_RAISES_DESTROYED
"Example\n-------\n" IMPORT ">>> DelayCf64(3).capacity\n4\n");

PyMethodDef* delay_methods() {
    // ptr defaults count to -1, which wraps to the whole window; the signature shows that default
    // as "num_taps". The table is static so the type can keep pointing at it.
    static PyMethodDef table[] = {
        py::method<Delay::run<vx::delay_reset>>("reset", delay_reset_doc),
        py::method<delay_push>("push", delay_push_doc, py::Keywords, py::arg("x")),
        py::method<delay_ptr>("ptr", delay_ptr_doc, py::Keywords,
                              py::described("count", -1, "num_taps"), py::opt("out", py::none)),
        py::method<delay_ptr_max_out>("ptr_max_out", delay_ptr_max_out_doc, py::Positional,
                                      py::arg("n")),
        py::method<delay_push_ptr>("push_ptr", delay_push_ptr_doc, py::Keywords,
                                   py::arg("x"), py::opt("out", py::none)),
        py::method<delay_push_ptr_max_out>("push_ptr_max_out", delay_push_ptr_max_out_doc),
        py::method<delay_write>("write", delay_write_doc, py::Positional, py::arg("x")),
        VX_STATE_METHODS(Delay),
        VX_LIFECYCLE_METHODS(Delay),
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

// Both attributes have null setters, so they are read-only.
PyGetSetDef delay_getset[] = {
    {"num_taps", delay_num_taps, nullptr, delay_num_taps_doc, nullptr},
    {"capacity", delay_capacity, nullptr, delay_capacity_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyDoc_STRVAR(module_doc,
"Delay line: ``DelayCf64``, a mirrored complex128 delay line whose newest-first\n"
"window is always contiguous.\n\n"
"Example\n-------\n" IMPORT ">>> DelayCf64(4).push_ptr(1j)\narray([0.+1.j, 0.+0.j, 0.+0.j, 0.+0.j])\n");

// m_size -1 gives the module no per-module state. It has no module-level functions, so m_methods
// stays null.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "delay", module_doc, -1, nullptr,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_delay(void) {
    // The constructor default num_taps 1 appears in the generated doc and signature, and
    // constructor_entry routes construction through delay_init.
    return py::create_module(
        &module_def,
        {{"DelayCf64",
          Delay::make("delay.DelayCf64",
                      py::constructor_doc<delay_init>("DelayCf64", delay_doc,
                                                      py::opt("num_taps", 1)),
                      delay_methods(), delay_getset, py::constructor_entry<delay_init>)}});
}
