// Module acquire: CarrierAcquisition, the cold-start carrier frequency search.
#define VX_BINDING_MAIN
#include "binding/method.hpp"
#include "detector/carrier_acq_core.hpp"

namespace {

using vx::cf32;
namespace py = vx::py;

// Besides creation and release, these traits expose the core's state size, save and restore.
// VX_STATE_METHODS builds the state methods from these hooks.
struct AcqTraits {
    using core_t = vx::carrier_acq_t;
    static constexpr const char* create_name = "carrier_acq_create";
    static constexpr const char* example =
        ">>> from vexmor.acquire import CarrierAcquisition\n"
        ">>> obj = CarrierAcquisition(8000.0, 1000.0)\n";
    static void free(core_t* c) { vx::carrier_acq_free(c); }
    static size_t state_bytes(const core_t* c) { return vx::carrier_acq_state_bytes(c); }
    static void get_state(const core_t* c, uint8_t* d) { vx::carrier_acq_get_state(c, d); }
    static int set_state(core_t* c, const uint8_t* s, size_t n) {
        return vx::carrier_acq_set_state(c, s, n);
    }
};
using Acq = py::Frame<AcqTraits>;

// Builds the core from the settings, converting the optional template to float32 first. A NULL
// core is reported with a reason from carrier_acq_check.
int acq_init(Acq::Init& init, double sample_rate_hz, double symbol_rate_hz, double resolution_hz,
             py::U64 zero_pad, const char* window, float beta, PyObject* tmpl,
             double pfa, double pd, double design_snr, py::Flag sequential,
             py::U64 max_n_blocks) {
    int code;
    // The window list is given inline. Its order is the order the core numbers the windows in.
    if (!py::parse_enum(window, "window", {"hann", "kaiser", "blackman-harris"}, &code)) return -1;
    // t holds the converted array until the core has been created, so tmpl_data stays valid
    // through carrier_acq_create.
    py::Array t;
    const float* tmpl_data = nullptr;
    uint64_t tmpl_len = 0;
    // None and an empty array both pass a null pointer with length 0, which selects the default
    // template.
    if (tmpl != Py_None) {
        if (!t.convert(tmpl, NPY_FLOAT32)) return -1;
        tmpl_len = t.size();
        if (tmpl_len) tmpl_data = t.data<float>();
    }
    // install_checked calls the lambda only when creation returns NULL, so the lambda can fill the
    // refusal with a reason.
    return init.install_checked(
        vx::carrier_acq_create(sample_rate_hz, symbol_rate_hz, resolution_hz, zero_pad,
                               static_cast<uint32_t>(code), beta, tmpl_data, tmpl_len, pfa, pd,
                               design_snr, sequential.value != 0, max_n_blocks),
        [&](vx::refusal_t* why) {
            // The check is given only the numeric settings and the template length. It never sees
            // the window, beta, sequential or max_n_blocks.
            vx::carrier_acq_check(sample_rate_hz, symbol_rate_hz, resolution_hz, zero_pad,
                                  tmpl_len, pfa, pd, design_snr, why);
        });
}

// Folds the samples into the search. This runs while holding the GIL, unlike Specan's execute.
PyObject* acq_steps(Acq::Call& call, PyObject* xo) {
    py::Array x;
    // The conversion uses safe casting, so input that NumPy cannot cast to complex64 raises
    // instead of being truncated.
    if (!x.convert(xo, NPY_COMPLEX64)) return nullptr;
    vx::carrier_acq_steps(call.core(), x.data<cf32>(), x.size());
    Py_RETURN_NONE;
}

using core_t = vx::carrier_acq_t;
// Each getter reads one member of the core struct and turns it into a Python object with the given
// converter.
constexpr auto get_ready = Acq::getter<&core_t::ready, PyBool_FromLong>;
constexpr auto get_residual_hz = Acq::getter<&core_t::residual_hz, PyFloat_FromDouble>;
constexpr auto get_n_blocks = Acq::getter<&core_t::n_blocks, PyLong_FromUnsignedLongLong>;
constexpr auto get_dwell_target = Acq::getter<&core_t::dwell_target, PyLong_FromUnsignedLongLong>;
constexpr auto get_max_n_blocks = Acq::getter<&core_t::max_n_blocks, PyLong_FromUnsignedLongLong>;
constexpr auto get_nfft = Acq::getter<&core_t::nfft, PyLong_FromUnsignedLongLong>;

#define IMPORT ">>> from vexmor.acquire import CarrierAcquisition\n"
#define MAKE IMPORT ">>> acq = CarrierAcquisition(8000.0, 1000.0)\n"
// 4000 random +-1 symbols at 8 samples per symbol on a 123 Hz carrier at 8 kHz.
#define SIGNAL                                                                        \
    ">>> import numpy as np\n"                                                        \
    ">>> rng = np.random.default_rng(1)\n"                                            \
    ">>> sym = np.repeat(rng.choice([-1.0, 1.0], 4000), 8)\n"                         \
    ">>> n = np.arange(sym.size)\n"                                                   \
    ">>> x = (sym * np.exp(2j * np.pi * 123.0 * n / 8000.0)).astype(np.complex64)\n"

PyDoc_STRVAR(acq_doc,
"Cold-start search for the residual carrier frequency of a modulated signal.\n\n"
"Samples are cut into blocks of round(sample_rate_hz / resolution) samples whose\n"
"windowed, zero-padded power spectra are averaged. The average is circularly\n"
"correlated with the expected spectral shape (the template); when the\n"
"correlation peak stands far enough above the median of the correlation, the\n"
"search fires and the peak lag, refined between bins by a parabola, is the\n"
"carrier offset. In sequential mode the test runs after every block until\n"
"``max_n_blocks``; otherwise it runs once, after ``dwell_target`` blocks (the\n"
"number of looks that reach ``pd`` at ``pfa`` for ``design_snr``).\n\n"
"Parameters\n----------\n"
"sample_rate_hz : float\n    Input sample rate, > 0.\n"
"symbol_rate_hz : float\n    Symbol rate, > 0: shapes the default sinc^2 template of rectangular\n"
"    pulses and sets the default resolution.\n"
"resolution_hz : float\n    Frequency resolution per block; <= 0 means symbol_rate_hz / 10.\n"
"zero_pad : int\n    Zero-padding factor of the transform, >= 1.\n"
"window : str\n    \"hann\", \"kaiser\" or \"blackman-harris\".\n"
"beta : float\n    Kaiser shape, used only with \"kaiser\".\n"
"psd_template : array_like or None\n    Template override, converted to float32 (safe casting); DC-centred,\n"
"    ``nfft`` values. None or an empty array selects the default.\n"
"pfa : float\n    False-alarm probability per test, in (0, 1).\n"
"pd : float\n    Target detection probability, in (0, 1).\n"
"design_snr : float\n    Assumed per-sample amplitude SNR (linear), >= 0; sets dwell_target.\n"
"sequential : bool\n    Test after every block (True) or once at dwell_target (False).\n"
"max_n_blocks : int\n    Sequential mode's block budget (0 counts as 1).\n\n"
"Raises\n------\nMemoryError\n"
"    \"carrier_acq_create returned NULL\" for an invalid or non-finite number, a\n"
"    template of the wrong length, or when memory runs out.\n"
"ValueError\n    For an unknown window name.\n"
"TypeError\n    For a template NumPy cannot cast safely to float32 (e.g. float64).\n\n"
"Example\n-------\n" SIGNAL IMPORT
">>> acq = CarrierAcquisition(8000.0, 1000.0)\n>>> acq.steps(x)\n"
">>> acq.ready, round(acq.residual_hz)\n(True, 123)\n");

PyDoc_STRVAR(acq_steps_doc,
"Fold samples into the search; test as the mode prescribes.\n\n"
"An incomplete block is kept for the next call. Once the search has fired or\n"
"used up its blocks, calls change nothing, and the samples of the call that\n"
"follow the deciding block are discarded.\n\n"
"Parameters\n----------\nx : array_like\n    Converted to complex64 (safe casting), processed as one flat run.\n\n"
"Returns\n-------\nNone\n\n"
"Raises\n------\nTypeError\n    For input NumPy cannot cast safely to complex64.\n"
VX_DESTROYED "\n"
"Example\n-------\n" MAKE ">>> import numpy as np\n"
">>> acq.steps(np.zeros(79, np.complex64)); acq.n_blocks\n0\n"
">>> acq.steps(np.zeros(1, np.complex64)); acq.n_blocks\n1\n");

PyDoc_STRVAR(acq_reset_doc,
"Start the search again: empty the average, the detector and the partial block.\n\n"
"Returns\n-------\nNone\n\n" VX_RAISES_DESTROYED
"Example\n-------\n" MAKE ">>> import numpy as np\n"
">>> acq.steps(np.zeros(2048, np.complex64)); acq.n_blocks > 0\nTrue\n"
">>> acq.reset(); acq.n_blocks, acq.ready\n(0, False)\n");

PyDoc_STRVAR(ready_doc,
"True once a detection has fired (bool, read-only). Running out of blocks\n"
"without one leaves it False.\n\n" VX_RAISES_DESTROYED
"Example\n-------\n" MAKE ">>> acq.ready\nFalse\n");

PyDoc_STRVAR(residual_hz_doc,
"Residual carrier frequency in Hz, meaningful once ``ready`` (float, read-only).\n\n"
VX_RAISES_DESTROYED
"Example\n-------\n" SIGNAL MAKE ">>> acq.steps(np.conj(x))\n>>> round(acq.residual_hz)\n-123\n");

PyDoc_STRVAR(n_blocks_doc,
"Blocks folded since construction or reset (int, read-only).\n\n" VX_RAISES_DESTROYED
"Example\n-------\n" MAKE ">>> acq.steps([0j] * 160); acq.n_blocks\n2\n");

// With the defaults, resolution 0 means 1000 / 10 = 100 Hz, so a block is round(8000 / 100) = 80
// samples. That is why 79 samples fold no block, one more folds the first, and 160 fold two.
PyDoc_STRVAR(dwell_target_doc,
"Blocks the non-sequential mode waits before its one test (int, read-only).\n\n"
VX_RAISES_DESTROYED
"Example\n-------\n" IMPORT ">>> CarrierAcquisition(8000.0, 1000.0, design_snr=0.1).dwell_target\n48\n");

PyDoc_STRVAR(max_n_blocks_doc,
"Sequential mode's block budget (int, read-only).\n\n" VX_RAISES_DESTROYED
"Example\n-------\n" IMPORT ">>> CarrierAcquisition(8000.0, 1000.0, max_n_blocks=0).max_n_blocks\n1\n");

// For the same settings, 80 samples times zero_pad 4 is 320, and the next power of two is 512.
PyDoc_STRVAR(nfft_doc,
"Transform length: the power of two at or above block length times zero_pad\n"
"(int, read-only). A ``psd_template`` must have this many values.\n\n" VX_RAISES_DESTROYED
"Example\n-------\n" MAKE ">>> acq.nfft\n512\n");

// The reset entry runs carrier_acq_reset directly on the core through Acq::run.
PyMethodDef* acq_methods() {
    static PyMethodDef table[] = {
        py::method<acq_steps>("steps", acq_steps_doc, py::Keywords, py::arg("x")),
        py::method<Acq::run<vx::carrier_acq_reset>>("reset", acq_reset_doc),
        VX_STATE_METHODS(Acq),
        VX_LIFECYCLE_METHODS(Acq),
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

// Each setter is null, so every attribute is read-only.
PyGetSetDef acq_getset[] = {
    {"ready", get_ready, nullptr, ready_doc, nullptr},
    {"residual_hz", get_residual_hz, nullptr, residual_hz_doc, nullptr},
    {"n_blocks", get_n_blocks, nullptr, n_blocks_doc, nullptr},
    {"dwell_target", get_dwell_target, nullptr, dwell_target_doc, nullptr},
    {"max_n_blocks", get_max_n_blocks, nullptr, max_n_blocks_doc, nullptr},
    {"nfft", get_nfft, nullptr, nfft_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyDoc_STRVAR(module_doc,
"Carrier acquisition: ``CarrierAcquisition`` finds the residual carrier offset\n"
"of a modulated signal by correlating its averaged power spectrum with the\n"
"expected spectral shape.\n\n"
"Example\n-------\n" SIGNAL IMPORT
">>> acq = CarrierAcquisition(8000.0, 1000.0)\n>>> acq.steps(x)\n"
">>> acq.ready, round(acq.residual_hz), acq.n_blocks <= 400\n(True, 123, True)\n");

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "acquire", module_doc, -1, nullptr,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_acquire(void) {
    // The defaults shown here must match the ones the docstrings describe. For example, resolution
    // 0.0 means symbol_rate_hz / 10. The text "1e-3" is how pfa's default is shown.
    const char* doc = py::constructor_doc<acq_init>(
        "CarrierAcquisition", acq_doc,
        py::row(py::arg("sample_rate_hz"), py::arg("symbol_rate_hz"), py::opt("resolution_hz", 0.0),
                py::opt("zero_pad", 4), py::opt("window", "hann"), py::opt("beta", 0.0),
                py::opt("psd_template", py::none), py::opt("pfa", 1e-3, "1e-3"), py::opt("pd", 0.9),
                py::opt("design_snr", 2.0), py::opt("sequential", true),
                py::opt("max_n_blocks", 100000)),
        88);
    return py::create_module(
        &module_def, {{"CarrierAcquisition",
                       Acq::make("acquire.CarrierAcquisition", doc, acq_methods(), acq_getset,
                                 py::constructor_entry<acq_init>)}});
}
