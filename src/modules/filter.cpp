// Module filter: FIR, MovingAverage and design_lowpass.
#define VX_BINDING_MAIN
#include "binding/method.hpp"
#include "filter/boxcar.hpp"
#include "filter/fir.hpp"
#include "filter/kaiser.hpp"

namespace {

using vx::cf32;
namespace py = vx::py;

// ------------------------------------------------------------------ FIR

struct FirTraits {
    using core_t = vx::fir_t;
    // The name given here is the one the Frame machinery uses when it reports a failed create, as
    // the docstring's "fir_create returned NULL" message shows, even when the real-tap constructor
    // was the one called.
    static constexpr const char* create_name = "fir_create";
    static constexpr const char* example =
        ">>> from vexmor.filter import FIR\n>>> obj = FIR([0.25, 0.5, 0.25])\n";
    // Each traits hook forwards to the matching core call; the three state hooks are what
    // VX_STATE_METHODS(Fir) builds its state methods from.
    static void free(core_t* c) { vx::fir_free(c); }
    static size_t state_bytes(const core_t* c) { return vx::fir_state_bytes(c); }
    static void get_state(const core_t* c, uint8_t* d) { vx::fir_get_state(c, d); }
    static int set_state(core_t* c, const uint8_t* s, size_t n) { return vx::fir_set_state(c, s, n); }
};
using Fir = py::Frame<FirTraits>;

// Converts the taps twice: first only to learn their dtype, then to the dtype that dtype selects,
// so one Python argument can reach either core constructor.
int fir_init(Fir::Init& init, PyObject* taps) {
    // Only a float32 array selects the real-tap path; anything else is taken
    // as complex64 (so a list of floats builds a complex-tap filter).
    PyObject* look = PyArray_FromAny(taps, nullptr, 1, 1, NPY_ARRAY_C_CONTIGUOUS, nullptr);
    // The probe conversion asks for exactly one dimension (both depth limits are 1), so a scalar
    // or a 2-D taps object fails here with NumPy's error already set.
    if (look == nullptr) return -1;
    // Only an exact float32 dtype counts as real; float64, integers and complex inputs all fall
    // through to the complex64 conversion below.
    const bool real = PyArray_TYPE(reinterpret_cast<PyArrayObject*>(look)) == NPY_FLOAT32;
    // The probe array is released before the real conversion, which starts again from the original
    // taps object, not from this array.
    Py_DECREF(look);
    py::Array a;
    // With the three-tap example from the class docstring, np.float32 taps take the float path,
    // while the plain list [0.25, 0.5, 0.25] is converted to complex64.
    if (!a.convert(taps, real ? NPY_FLOAT32 : NPY_COMPLEX64)) return -1;
    // The lambda hands install_checked a way to fill a refusal through fir_check, using the same
    // tap count that was given to the constructor.
    return init.install_checked(real ? vx::fir_create_real(a.data<float>(), a.size())
                                     : vx::fir_create(a.data<cf32>(), a.size()),
                                [&](vx::refusal_t* why) { vx::fir_check(a.size(), why); });
}

// The output capacity is exactly x.size(), since this filter emits one sample per input sample and
// keeps its delay line between calls.
PyObject* fir_execute(Fir::Call& call, PyObject* xo, PyObject* out) {
    py::Array x;
    // Any input is first converted to complex64, so a list of Python ints or floats is accepted as
    // well as a complex64 array.
    if (!x.convert(xo, NPY_COMPLEX64)) return nullptr;
    py::Output y;
    // x is passed to prepare as well as out, so the output buffer is checked against the converted
    // input.
    if (!y.prepare(out, NPY_COMPLEX64, x.size(), {&x})) return nullptr;
    // The core returns how many samples it wrote, and finish builds the result from that count, a
    // view of out when a buffer was supplied.
    const uint64_t n = vx::fir_execute(call.core(), x.data<cf32>(), x.size(), y.data<cf32>());
    return y.finish(n);
}

// Returns 0 rather than a size: the required capacity depends only on len(x), as the docstring
// below explains.
PyObject* fir_execute_max_out(Fir::Call&) { return PyLong_FromLong(0); }

// Both getters are built by Frame::getter from a core query and a converter, so is_real comes back
// as a Python bool and num_taps as an int.
constexpr auto fir_num_taps = Fir::getter<vx::fir_taps_len, PyLong_FromUnsignedLongLong>;
constexpr auto fir_is_real = Fir::getter<vx::fir_is_real, PyBool_FromLong>;

// In the example the impulse [1, 0, 0] passes through tap k at delay k, so the output repeats the
// taps: 0.25, 0.5, 0.25.
PyDoc_STRVAR(fir_doc,
"Streaming direct-form FIR filter over complex64 samples.\n\n"
"The delay line is kept between calls, so any split of a stream into blocks\n"
"gives the same output as one call. Tap k multiplies the input delayed by k.\n\n"
"Parameters\n----------\ntaps : array_like\n"
"    A float32 array builds the cheaper real-tap path; anything else is\n"
"    converted to complex64 (a list of floats builds complex taps).\n\n"
"Raises\n------\nMemoryError\n    \"fir_create returned NULL\" for empty taps.\n"
"TypeError\n    For taps NumPy cannot cast safely (for example a float64 array).\n\n"
"Example\n-------\n>>> import numpy as np\n>>> from vexmor.filter import FIR\n"
">>> f = FIR(np.array([0.25, 0.5, 0.25], np.float32))\n"
">>> f.execute(np.array([1, 0, 0], np.complex64))\n"
"array([0.25+0.j, 0.5 +0.j, 0.25+0.j], dtype=complex64)\n");

PyDoc_STRVAR(fir_reset_doc,
"Zero the delay line; the filter then behaves like a fresh one.\n\n"
"Returns\n-------\nNone\n\n" VX_RAISES_DESTROYED
"Example\n-------\n>>> from vexmor.filter import FIR\n>>> f = FIR([1.0, 1.0])\n"
">>> _ = f.execute([1.0]); f.reset()\n>>> f.execute([0.0])\narray([0.+0.j], dtype=complex64)\n");

// In the example out holds 4 elements but only 2 inputs are given, so the result is a 2-element
// view whose values are 2 times 1j and 2 times 2.
PyDoc_STRVAR(fir_execute_doc,
"Filter a block of samples, continuing the stream.\n\n"
"Parameters\n----------\nx : array_like\n    Converted to complex64 (safe casting), processed as one flat run.\n"
"out : numpy.ndarray of complex64, optional\n    Writable C-contiguous buffer of at least len(x) elements.\n\n"
"Returns\n-------\nnumpy.ndarray of complex64\n    len(x) outputs (a view of ``out`` when given).\n\n"
"Raises\n------\nTypeError\n    For an unsuitable ``out`` or uncastable ``x``.\n"
"ValueError\n    \"out has N elements, need >= M\".\n" VX_DESTROYED "\n"
"Example\n-------\n>>> import numpy as np\n>>> from vexmor.filter import FIR\n"
">>> buf = np.zeros(4, np.complex64)\n>>> FIR([2.0]).execute([1j, 2], out=buf)\n"
"array([0.+2.j, 4.+0.j], dtype=complex64)\n");

PyDoc_STRVAR(fir_execute_max_out_doc,
"Always 0: the filter is 1:1, so ``out`` must hold len(x) samples.\n\n"
"Returns\n-------\nint\n\n" VX_RAISES_DESTROYED
"Example\n-------\n>>> from vexmor.filter import FIR\n>>> FIR([1.0]).execute_max_out()\n0\n");

PyDoc_STRVAR(fir_num_taps_doc,
"Number of taps (int, read-only).\n\n" VX_RAISES_DESTROYED
"Example\n-------\n>>> from vexmor.filter import FIR\n>>> FIR([1.0, 2.0, 3.0]).num_taps\n3\n");

PyDoc_STRVAR(fir_is_real_doc,
"True when built with real (float32) taps (bool, read-only).\n\n"
VX_RAISES_DESTROYED
"Example\n-------\n>>> import numpy as np\n>>> from vexmor.filter import FIR\n"
">>> FIR(np.ones(3, np.float32)).is_real, FIR([1.0, 1.0]).is_real\n(True, False)\n");

// The table is static, so it is built on the first call and the same pointer stays valid for the
// type's lifetime; the all-null entry ends it.
PyMethodDef* fir_methods() {
    static PyMethodDef table[] = {
        py::method<Fir::run<vx::fir_reset>>("reset", fir_reset_doc),
        py::method<fir_execute>("execute", fir_execute_doc, py::Keywords, py::arg("x"),
                                                                          py::opt("out", py::none)),
        py::method<fir_execute_max_out>("execute_max_out", fir_execute_max_out_doc),
        VX_STATE_METHODS(Fir),
        VX_LIFECYCLE_METHODS(Fir),
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

// Neither entry has a setter, so both attributes are read-only.
PyGetSetDef fir_getset[] = {
    {"num_taps", fir_num_taps, nullptr, fir_num_taps_doc, nullptr},
    {"is_real", fir_is_real, nullptr, fir_is_real_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ------------------------------------------------------------------ MovingAverage

struct BoxcarTraits {
    using core_t = vx::boxcar_t;
    // The creation name is what a NULL from boxcar_create is reported under, for example for a
    // window length outside 1..64.
    static constexpr const char* create_name = "boxcar_create";
    static constexpr const char* example =
        ">>> from vexmor.filter import MovingAverage\n>>> obj = MovingAverage(4)\n";
    static void free(core_t* c) { vx::boxcar_free(c); }
    static size_t state_bytes(const core_t* c) { return vx::boxcar_state_bytes(c); }
    static void get_state(const core_t* c, uint8_t* d) { vx::boxcar_get_state(c, d); }
    // Returns the core's status unchanged; the state wrapper decides how a failure is reported.
    static int set_state(core_t* c, const uint8_t* s, size_t n) {
        return vx::boxcar_set_state(c, s, n);
    }
};
using Boxcar = py::Frame<BoxcarTraits>;

// Only the length is passed to boxcar_check when the core refuses; gain has no bearing on that
// refusal reason.
int boxcar_init(Boxcar::Init& init, py::U64 len, double gain) {
    return init.install_checked(vx::boxcar_create(len, gain),
                                [&](vx::refusal_t* why) { vx::boxcar_check(len, why); });
}

// Takes one Python complex and returns one Python complex, so no array is built on this per-sample
// path.
PyObject* boxcar_step(Boxcar::Call& call, Py_complex x) {
    // Each double part is narrowed to float on its own before the step, and the float result is
    // widened back to doubles for Python.
    const cf32 y =
        vx::boxcar_step(call.core(), cf32{static_cast<float>(x.real), static_cast<float>(x.imag)});
    return PyComplex_FromDoubles(y.real(), y.imag());
}

PyObject* boxcar_steps(Boxcar::Call& call, PyObject* x, PyObject* out) {
    // same_length_cf32 requires out to hold exactly len(x) samples and lets boxcar_steps do the
    // block work.
    return py::same_length_cf32(call, x, out, vx::boxcar_steps);
}

// Window length comes back as an int and gain as a float.
constexpr auto boxcar_len = Boxcar::getter<vx::boxcar_len, PyLong_FromUnsignedLongLong>;
constexpr auto boxcar_gain = Boxcar::getter<vx::boxcar_gain, PyFloat_FromDouble>;

// The setter converts the new value as a double, so a non-number raises TypeError, as the gain
// docstring says.
constexpr auto boxcar_set_gain = Boxcar::setter<vx::boxcar_set_gain, double>;

// In the example, window 2 over 1, 3, 3 gives (0 + 1) / 2 = 0.5 while the window fills, then (1 +
// 3) / 2 = 2, then (3 + 3) / 2 = 3.
PyDoc_STRVAR(boxcar_doc,
"Boxcar moving average over complex64 samples with an output gain, O(1) per sample.\n\n"
"The first len - 1 outputs ramp in (missing samples count as zeros).\n\n"
"Parameters\n----------\nlen : int\n    Window length, 1 to 64.\ngain : float\n    Output gain.\n\n"
"Raises\n------\nMemoryError\n    \"boxcar_create returned NULL\" for a length outside 1..64.\n\n"
"Example\n-------\n>>> from vexmor.filter import MovingAverage\n>>> m = MovingAverage(2)\n"
">>> [m.step(v) for v in (1, 3, 3)]\n[(0.5+0j), (2+0j), (3+0j)]\n");

PyDoc_STRVAR(boxcar_step_doc,
"Average one sample (its parts rounded to float32 independently).\n\n"
"Parameters\n----------\nx : complex\n\nReturns\n-------\ncomplex\n\n"
"Raises\n------\nTypeError\n    If x is not a number.\n" VX_DESTROYED "\n"
"Example\n-------\n>>> from vexmor.filter import MovingAverage\n>>> MovingAverage(1, gain=2.0).step(1+1j)\n(2+2j)\n");

// In the example, window 3 over ones ramps as 1/3, 2/3, then 1 once the window is full.
PyDoc_STRVAR(boxcar_steps_doc,
"Average a block; the output has exactly len(x) samples.\n\n"
"Parameters\n----------\nx : array_like\n    Converted to complex64.\n"
"out : numpy.ndarray of complex64, optional\n    Exactly len(x) elements; returned itself (may be ``x``).\n\n"
"Returns\n-------\nnumpy.ndarray of complex64\n\n"
"Raises\n------\nTypeError\n    For an unsuitable ``out``.\nValueError\n    \"out length N != input length M\".\n"
VX_DESTROYED "\n"
"Example\n-------\n>>> import numpy as np\n>>> from vexmor.filter import MovingAverage\n"
">>> MovingAverage(3).steps(np.ones(4, np.complex64)).real.round(4)\n"
"array([0.3333, 0.6667, 1.    , 1.    ], dtype=float32)\n");

// After reset the window is empty again, so a 1 into a length-2 window gives 0.5, just as it would
// for a new object.
PyDoc_STRVAR(boxcar_reset_doc,
"Empty the window; length and gain stay.\n\n"
"Returns\n-------\nNone\n\n" VX_RAISES_DESTROYED
"Example\n-------\n>>> from vexmor.filter import MovingAverage\n>>> m = MovingAverage(2)\n"
">>> _ = m.steps([1, 1, 1, 1]); m.reset()\n>>> m.step(1)\n(0.5+0j)\n");

PyDoc_STRVAR(boxcar_len_doc,
"Window length (int, read-only).\n\n" VX_RAISES_DESTROYED
"Example\n-------\n>>> from vexmor.filter import MovingAverage\n>>> MovingAverage(8).len\n8\n");

PyDoc_STRVAR(boxcar_gain_doc,
"Output gain (float, settable; takes effect on the next output).\n\n"
"Raises\n------\nTypeError\n    When set to a non-number or deleted.\n" VX_DESTROYED "\n"
"Example\n-------\n>>> from vexmor.filter import MovingAverage\n>>> m = MovingAverage(1)\n"
">>> m.gain = 3.0\n>>> m.step(1)\n(3+0j)\n");

// step takes its single argument only by position, while steps accepts x and out as keywords.
PyMethodDef* boxcar_methods() {
    static PyMethodDef table[] = {
        py::method<boxcar_step>("step", boxcar_step_doc, py::Positional, py::arg("x")),
        py::method<boxcar_steps>("steps", boxcar_steps_doc, py::Keywords, py::arg("x"),
                                                                          py::opt("out", py::none)),
        py::method<Boxcar::run<vx::boxcar_reset>>("reset", boxcar_reset_doc),
        VX_STATE_METHODS(Boxcar),
        VX_LIFECYCLE_METHODS(Boxcar),
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

// Unlike len, gain has a setter here, so it can be changed between calls without rebuilding the
// object.
PyGetSetDef boxcar_getset[] = {
    {"len", boxcar_len, nullptr, boxcar_len_doc, nullptr},
    {"gain", boxcar_gain, boxcar_set_gain, boxcar_gain_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ------------------------------------------------------------------ design_lowpass

PyObject* py_design_lowpass(py::Free&, double fpass, double fstop, double atten_db) {
    // Rejecting bad arguments first keeps lowpass_num_taps and the design from ever seeing a
    // non-finite value or an inverted band.
    if (!vx::lowpass_args_ok(fpass, fstop, atten_db)) {
        PyErr_SetString(PyExc_ValueError,
                        "design_lowpass needs finite arguments with fstop > fpass and "
                        "atten_db > 8");
        return nullptr;
    }
    // The tap count is worked out before anything is allocated, so an oversized design is refused
    // without allocating memory.
    const uint64_t taps = vx::lowpass_num_taps(fpass, fstop, atten_db);
    // Above the cap the error reports both the required count and the limit, so the caller can see
    // how far over the design is.
    if (taps > vx::LOWPASS_MAX_TAPS) {
        PyErr_Format(PyExc_ValueError,
                     "design_lowpass would need %llu taps, more than the maximum of %llu: "
                     "widen the transition or lower atten_db",
                     static_cast<unsigned long long>(taps),
                     static_cast<unsigned long long>(vx::LOWPASS_MAX_TAPS));
        return nullptr;
    }
    // The cast cannot overflow, because taps has already been checked against LOWPASS_MAX_TAPS.
    npy_intp n = static_cast<npy_intp>(taps);
    // PyArray_SimpleNew leaves the float32 buffer uninitialised; design_lowpass_core writes the
    // taps straight into it.
    PyObject* h = PyArray_SimpleNew(1, &n, NPY_FLOAT32);
    if (h == nullptr) return nullptr;
    // If the core design fails, the new array is dropped and MemoryError is raised, so no
    // half-filled array escapes.
    if (!vx::design_lowpass_core(fpass, fstop, atten_db,
                                 static_cast<float*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(h))))) {
        Py_DECREF(h);
        return PyErr_NoMemory();
    }
    return h;
}

// With the defaults the cutoff is (0.4 + 0.6) / 2 = 0.5 of Nyquist, and the example's centre tap
// h[19] of 39 equals 0.5.
PyDoc_STRVAR(design_lowpass_doc,
"Kaiser-windowed-sinc lowpass taps, ready for ``FIR``.\n\n"
"The cutoff lies halfway between the edges; the taps are not renormalised, so\n"
"their sum is close to, not exactly, 1.\n\n"
"Parameters\n----------\nfpass, fstop : float\n"
"    Band edges normalised to Nyquist (1.0 is half the sample rate).\n"
"atten_db : float\n    Stopband attenuation in dB.\n\n"
"Returns\n-------\nnumpy.ndarray of float32\n    An odd number of symmetric taps.\n\n"
"Raises\n------\nValueError\n    When fstop <= fpass, atten_db <= 8 or an argument is not finite, or\n"
"    when the design would need more than 1048575 taps (the longest it gives).\n\n"
"Example\n-------\n>>> from vexmor.filter import design_lowpass\n>>> h = design_lowpass()\n"
">>> len(h), float(h[19])\n(39, 0.5)\n");

PyMethodDef* functions() {
    static PyMethodDef table[] = {
        py::function<py_design_lowpass>("design_lowpass", design_lowpass_doc, py::Keywords,
                                        py::opt("fpass", 0.4), py::opt("fstop", 0.6),
                                        py::opt("atten_db", 60.0)),
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

PyDoc_STRVAR(module_doc,
"Filters for complex64 streams: ``FIR``, ``MovingAverage`` and ``design_lowpass``.\n\n"
"Example\n-------\n>>> import numpy as np\n>>> from vexmor.filter import FIR, design_lowpass\n"
">>> FIR(design_lowpass()).execute(np.ones(64, np.complex64)).shape\n(64,)\n");

// An m_size of -1 declares a module with no per-module state block.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "filter", module_doc, -1, nullptr,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

// m_methods must be filled in before create_module, since that is when the module's functions are
// read from the definition.
PyMODINIT_FUNC PyInit_filter(void) {
    module_def.m_methods = functions();
    return py::create_module(
        &module_def,
        {{"FIR", Fir::make("filter.FIR",
                           py::constructor_doc<fir_init>("FIR", fir_doc, py::arg("taps")),
                           fir_methods(), fir_getset, py::constructor_entry<fir_init>)},
         {"MovingAverage",
          Boxcar::make("filter.MovingAverage",
                       py::constructor_doc<boxcar_init>("MovingAverage", boxcar_doc,
                                                        py::opt("len", 4), py::opt("gain", 1.0)),
                       boxcar_methods(), boxcar_getset, py::constructor_entry<boxcar_init>)}});
}
