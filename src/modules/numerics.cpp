// Module numerics: the shared numeric rules, exposed unchanged.
#define VX_BINDING_MAIN
#include "binding/method.hpp"
#include "core/numerics.hpp"

namespace {

namespace py = vx::py;

// Each double part of `y` is narrowed to float on its own before clipping, and the float results
// are widened back, so the returned value carries single-precision rounding: 0.1 + 0j comes back
// as the float32 nearest 0.1, not as 0.1.
PyObject* py_square_clip(py::Free&, Py_complex y, float lin) {
    const vx::cf32 r = vx::square_clip(
        vx::cf32{static_cast<float>(y.real), static_cast<float>(y.imag)}, lin);
    return PyComplex_FromDoubles(r.real(), r.imag());
}

// The result goes out as an unsigned 64-bit Python int, so the saturated case (inputs above 2**63,
// per the docstring) returns 0 rather than raising an overflow error.
PyObject* py_next_pow_two(py::Free&, py::Modulo64 n) {
    return PyLong_FromUnsignedLongLong(vx::next_pow_two(n));
}

// All four arguments are forwarded unchanged; the NaN handling the docstring describes (`nan_to`
// when no comparison holds) is done entirely by vx::saturate.
PyObject* py_saturate(py::Free&, double v, double lo, double hi, double nan_to) {
    return PyFloat_FromDouble(vx::saturate(v, lo, hi, nan_to));
}

// The alpha >= 1 shortcut and the unfused multiply-add are properties of vx::ema_step; this
// wrapper only converts doubles in and out.
PyObject* py_ema_step(py::Free&, double state, double x, double alpha) {
    return PyFloat_FromDouble(vx::ema_step(state, x, alpha));
}

// The decimation `d` arrives as an unsigned 64-bit value. With d = 1 the result equals alpha
// exactly, as the docstring example shows (0.05 stays 0.05).
PyObject* py_ema_alpha_decim(py::Free&, double alpha, py::U64 d) {
    return PyFloat_FromDouble(vx::ema_alpha_decim(alpha, d));
}

PyDoc_STRVAR(square_clip_doc,
"Clip each component of a sample into [-lin, lin] in single precision.\n\n"
"Both parts of ``y`` are rounded to float32 independently (a non-finite\n"
"imaginary part never affects the real part); a NaN component becomes -lin;\n"
"a NaN ``lin`` passes both components through.\n\n"
"Parameters\n----------\ny : complex\nlin : float\n    Clip level (float32).\n\n"
"Returns\n-------\ncomplex\n    The float32 results widened to double.\n\n"
"Raises\n------\nTypeError\n    For non-numeric or missing arguments.\n\n"
"Example\n-------\n>>> from vexmor.numerics import square_clip\n"
">>> square_clip(3.0 - 4.0j, 1.0)\n(1-1j)\n"
">>> square_clip(0.1 + 0j, 1.0).real == float(__import__('numpy').float32(0.1))\nTrue\n");

PyDoc_STRVAR(next_pow_two_doc,
"Smallest power of two greater than or equal to ``n`` over unsigned 64 bits.\n\n"
"0 and 1 give 1; anything above 2**63 saturates to 0 instead of wrapping.\n\n"
"Parameters\n----------\nn : int\n    Taken modulo 2**64 (so -1 wraps to 2**64 - 1).\n\n"
"Returns\n-------\nint\n\nRaises\n------\nTypeError\n    For a non-integer argument.\n\n"
"Example\n-------\n>>> from vexmor.numerics import next_pow_two\n"
">>> next_pow_two(1000), next_pow_two(2**63 + 1)\n(1024, 0)\n");

PyDoc_STRVAR(saturate_doc,
"Clamp ``v`` into [lo, hi]; ``nan_to`` when no comparison holds.\n\n"
"Parameters\n----------\nv, lo, hi : float\nnan_to : float\n"
"    Returned for a NaN ``v`` (or a NaN bound that defeats every test).\n\n"
"Returns\n-------\nfloat\n\nRaises\n------\nTypeError\n    For non-numeric arguments.\n\n"
"Example\n-------\n>>> from vexmor.numerics import saturate\n"
">>> saturate(2.0, 0.0, 1.0, 0.5), saturate(float('nan'), 0.0, 1.0, 0.5)\n(1.0, 0.5)\n");

PyDoc_STRVAR(ema_step_doc,
"One step of a first-order exponential moving average.\n\n"
"Returns ``x`` when alpha >= 1, else ``(x - state) * alpha + state`` in double\n"
"precision (no fused multiply-add).\n\n"
"Parameters\n----------\nstate, x, alpha : float\n\n"
"Returns\n-------\nfloat\n\nRaises\n------\nTypeError\n    For non-numeric arguments.\n\n"
"Example\n-------\n>>> from vexmor.numerics import ema_step\n"
">>> ema_step(0.0, 1.0, 0.5), ema_step(1.0, 7.0, 3.0)\n(0.5, 7.0)\n");

PyDoc_STRVAR(ema_alpha_decim_doc,
"Coefficient advancing an EMA by ``d`` samples in one step: 1 - (1 - alpha)**d.\n\n"
"Computed as -expm1(log1p(-alpha) * d), exact for d < 2, clamped for alpha\n"
"outside (0, 1).\n\n"
"Parameters\n----------\nalpha : float\nd : int\n    Unsigned 64-bit decimation.\n\n"
"Returns\n-------\nfloat\n\nRaises\n------\nTypeError\n    For non-numeric arguments.\n\n"
"Example\n-------\n>>> from vexmor.numerics import ema_alpha_decim\n"
">>> round(ema_alpha_decim(0.05, 8), 12), ema_alpha_decim(0.05, 1)\n(0.336579568711, 0.05)\n");

// The table is static so the pointer stays valid after return; PyInit_numerics stores it in
// module_def.m_methods. Each entry names its C function as a template argument and lists the
// keyword names in parameter order, and the all-null row ends the table.
PyMethodDef* functions() {
    static PyMethodDef table[] = {
        py::function<py_square_clip>("square_clip", square_clip_doc, py::Keywords,
                                     py::arg("y"), py::arg("lin")),
        py::function<py_next_pow_two>("next_pow_two", next_pow_two_doc, py::Keywords, py::arg("n")),
        py::function<py_saturate>("saturate", saturate_doc, py::Keywords,
                                  py::arg("v"), py::arg("lo"), py::arg("hi"), py::arg("nan_to")),
        py::function<py_ema_step>("ema_step", ema_step_doc, py::Keywords,
                                  py::arg("state"), py::arg("x"), py::arg("alpha")),
        py::function<py_ema_alpha_decim>("ema_alpha_decim", ema_alpha_decim_doc, py::Keywords,
                                         py::arg("alpha"), py::arg("d")),
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

PyDoc_STRVAR(module_doc,
"The numeric toolbox shared by all vexmor modules.\n\n"
"Five scalar rules that every core uses the same way: ``next_pow_two``,\n"
"``ema_step``, ``saturate``, ``ema_alpha_decim`` and ``square_clip``.\n\n"
"Example\n-------\n>>> from vexmor import numerics\n>>> numerics.next_pow_two(5)\n8\n");

// m_size -1 gives the module no per-module state. m_methods starts null and is filled in
// PyInit_numerics before the module is created.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "numerics", module_doc, -1, nullptr,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The method table must be attached before create_module, which reads the definition when it
// builds the module.
PyMODINIT_FUNC PyInit_numerics(void) {
    module_def.m_methods = functions();
    return vx::py::create_module(&module_def, {});
}
