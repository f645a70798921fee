// Module analyzer: the software spectrum analyzer Specan.
#define VX_BINDING_MAIN
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "binding/method.hpp"
#include "core/numerics.hpp"
#include "spectrum/psd_core.hpp"
#include "spectrum/specan_core.hpp"

namespace {

using vx::cf32;
namespace py = vx::py;

// The traits let Specan save and restore the analyzer's state and release it with specan_free.
struct SpecanTraits {
    using core_t = vx::specan_t;
    static constexpr const char* create_name = "specan_create";
    static constexpr const char* example =
        ">>> from vexmor.analyzer import Specan\n"
        ">>> obj = Specan(fs=2.048e6, span=200e3, rbw=500.0)\n";
    static void free(core_t* c) { vx::specan_free(c); }
    static size_t state_bytes(const core_t* c) { return vx::specan_state_bytes(c); }
    static void get_state(const core_t* c, uint8_t* d) { vx::specan_get_state(c, d); }
    static int set_state(core_t* c, const uint8_t* s, size_t n) {
        return vx::specan_set_state(c, s, n);
    }
};
using Specan = py::Frame<SpecanTraits>;

// Builds the analyzer from the settings. When specan_create_ex returns NULL, the same settings are
// passed to specan_check to say why.
int specan_init(Specan::Init& init, double fs, double span, double rbw, double src_center,
                double center, double offset_db, double full_scale, py::U64 bits,
                const char* window, py::U64 navg, py::Flag bench, py::Flag flatten) {
    int code;
    if (!py::parse_enum(window, "window", vx::SPECAN_WINDOW_NAMES, &code)) return -1;
    // A depth beyond any converter only makes the reference overflow, which
    // the core refuses; saturating keeps the conversion defined.
    const int depth = bits > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : static_cast<int>(bits);
    // The options are listed in their declared order: bench first, then flatten.
    const vx::specan_options options{bench.value != 0, flatten.value != 0};
    vx::specan_t* core = vx::specan_create_ex(fs, span, rbw, src_center, center, offset_db,
                                              full_scale, depth, static_cast<unsigned>(code), navg,
                                              options);
    // The check is given everything except offset_db, since an added offset in dB cannot make the
    // settings invalid.
    return init.install_checked(core, [&](vx::refusal_t* why) {
        vx::specan_check(fs, span, rbw, src_center, center, full_scale, depth,
                         static_cast<unsigned>(code), navg, options, why);
    });
}

// Feeds one block and returns a frame or None. The core runs without the GIL, writing into y with
// the capacity prepare gave it.
PyObject* specan_execute(Specan::Call& call, PyObject* xo, PyObject* out) {
    py::Array x;
    if (!x.convert(xo, NPY_COMPLEX64)) return nullptr;
    vx::specan_t* c = call.core();
    const size_t disp = vx::specan_display_size(c);
    py::Output y;
    // The output is sized to max(len(x), display_size). With the example analyzer, 64 samples get
    // 801 slots and 65536 samples get 65536. x is passed so prepare can check out against it.
    if (!y.prepare(out, NPY_FLOAT32, x.size() > disp ? x.size() : disp, {&x})) return nullptr;
    const uint64_t n = call.unlocked([&] {
        return vx::specan_execute(c, x.data<cf32>(), x.size(), y.data<float>(), y.capacity());
    });
    // A return of 0 means no frame was completed, and no array is returned.
    if (n == 0) Py_RETURN_NONE;
    // finish is given the frame length the core reports.
    return y.finish(n);
}

// This returns only the frame length. An out buffer passed to execute must still hold len(x)
// elements when x is longer.
PyObject* specan_execute_max_out(Specan::Call& call) {
    return PyLong_FromUnsignedLongLong(vx::specan_display_size(call.core()));
}

PyObject* specan_retune(Specan::Call& call, double center) {
    // Retuning runs while holding the GIL.
    vx::specan_retune(call.core(), center);
    Py_RETURN_NONE;
}


// These adapt accessor functions that take the core pointer, rather than struct members, into
// getters. There is one adapter for doubles and one for counts.
template <double (*F)(const vx::specan_t*)>
constexpr auto get_double = Specan::getter<F, PyFloat_FromDouble>;

template <uint64_t (*F)(const vx::specan_t*)>
constexpr auto get_count = Specan::getter<F, PyLong_FromUnsignedLongLong>;

#define VX_EX ">>> from vexmor.analyzer import Specan\n>>> sa = Specan(fs=2.048e6, span=200e3, rbw=500.0)\n"

// Worked example: fs 2.048e6 and span 200e3 give fs_out = min(2.048e6, 256e3) = 256000. With n
// 512, nfft is 1024, so the bin spacing is 256000 / 1024 = 250 Hz. With display_size 801, bin 400
// is the centre, so a 2.5 kHz tone lands 10 bins above it.
PyDoc_STRVAR(specan_doc,
"Software spectrum analyzer with the controls of a bench instrument.\n\n"
"The input (complex64 at ``fs``, centred on ``src_center``) is mixed so that\n"
"``center`` lands at DC, decimated to ``fs_out`` = min(fs, 1.28 * span), cut\n"
"into segments of ``n`` samples sized from the resolution bandwidth, windowed,\n"
"zero-padded to ``nfft`` = 2 * n and averaged ``navg`` at a time. Each frame\n"
"holds ``display_size`` float32 values in dB relative to full scale plus\n"
"``offset_db``; display bin i shows the frequency\n"
"``center + (i - (display_size - 1) / 2) * fs_out / nfft``. A full-scale\n"
"complex tone on a bin reads 0 dB there; silence reads -200 dB.\n\n"
"Parameters\n----------\nfs : float\n    Input sample rate in Hz, > 0.\n"
"span : float\n    Display span in Hz, > 0.\nrbw : float\n    Resolution bandwidth in Hz, > 0.\n"
"src_center : float\n    Centre frequency of the input band in Hz.\n"
"center : float\n    Display centre frequency in Hz.\n"
"offset_db : float\n    Added to every display value (a calibration, say).\n"
"full_scale : float\n    Amplitude that reads 0 dBFS; ignored when ``bits`` > 0.\n"
"bits : int\n    Converter depth; > 0 makes the reference 2**(bits - 1).\n"
"window : str\n    \"hann\" or \"kaiser\" (the Kaiser shape is trimmed so the\n"
"    window realises ``rbw`` exactly).\n"
"navg : int\n    Segments averaged per frame, >= 1.\n"
"bench : bool\n    Build a bench-quality chain: decimation by a power of two to at least\n"
"    1.28 * span through a sharp final filter, so nothing outside the span folds\n"
"    into the display (images below -100 dB), and for \"kaiser\" a segment of at\n"
"    least 2 * fs_out / rbw samples so the window's skirt falls below -80 dBc\n"
"    within 10 RBW. Frames then have their own size and bin spacing (read\n"
"    them from the properties).\n"
"flatten : bool\n    Divide each display bin by the decimation chain's power response there,\n"
"    so a tone or a noise floor reads its true level across the whole span\n"
"    (default; segments shorter than 16 samples are left as they are). False\n"
"    gives the uncorrected frames, which fall off toward the span's edges by\n"
"    up to about 9 dB.\n\n"
"Raises\n------\nMemoryError\n    \"specan_create returned NULL\" when a rate, span or rbw is not\n"
"    positive, a frequency is not finite, navg is 0 or the sizes are too large.\n"
"ValueError\n    For a window other than \"hann\" or \"kaiser\".\n\n"
"Example\n-------\n>>> import numpy as np\n" VX_EX
">>> sa.n, sa.nfft, sa.display_size, sa.fs_out\n(512, 1024, 801, 256000.0)\n"
">>> frame = sa.execute(np.zeros(65536, np.complex64))\n"
">>> frame.shape, float(frame.max())\n((801,), -200.0)\n");

PyDoc_STRVAR(specan_execute_doc,
"Feed a block of samples; return a display frame when one is complete.\n\n"
"A frame needs ``n * navg`` decimated samples since the last frame, retune or\n"
"reset; when one call brings several frames' worth, only the newest complete\n"
"group is transformed.\n\n" VX_LOCK_FREE_DOC
"Parameters\n----------\nx : array_like\n    Converted to complex64 (safe casting), processed as one flat run.\n"
"out : numpy.ndarray of float32, optional\n"
"    Writable C-contiguous buffer of at least max(display_size, len(x)) elements.\n\n"
"Returns\n-------\nnumpy.ndarray of float32 or None\n"
"    ``display_size`` dB values (a view of ``out`` when given), or None when\n"
"    no frame is ready.\n\n"
"Raises\n------\nTypeError\n    For an unsuitable ``out`` or uncastable ``x``.\n"
"ValueError\n    \"out has N elements, need >= M\".\n"
VX_DESTROYED "\n"
"Example\n-------\n>>> import numpy as np\n" VX_EX
">>> sa.execute(np.zeros(64, np.complex64)) is None\nTrue\n"
">>> t = np.arange(65536)\n"
">>> x = np.exp(2j * np.pi * 2500.0 / 2.048e6 * t).astype(np.complex64)\n"
">>> frame = sa.execute(x)\n"
">>> int(np.argmax(frame)) - 400, abs(float(frame.max())) < 0.05  # 2.5 kHz = 10 bins, 0 dBFS\n"
"(10, True)\n");

PyDoc_STRVAR(specan_execute_max_out_doc,
"Number of values in a frame (``display_size``).\n\n"
"Returns\n-------\nint\n\n" VX_RAISES_DESTROYED
"Example\n-------\n" VX_EX ">>> sa.execute_max_out()\n801\n");

PyDoc_STRVAR(specan_retune_doc,
"Move the display centre without rebuilding the analyzer.\n\n"
"The mixing oscillator changes frequency with a continuous phase; samples\n"
"waiting for a frame are dropped, so the next frame holds only samples mixed\n"
"with the new tuning. Span, rbw and filters stay.\n\n"
"Parameters\n----------\ncenter : float\n    New display centre in Hz.\n\n"
"Returns\n-------\nNone\n\n" VX_RAISES_DESTROYED
"Example\n-------\n" VX_EX ">>> sa.retune(50e3)\n>>> sa.center\n50000.0\n");

PyDoc_STRVAR(specan_reset_doc,
"Return to the just-built state (oscillator phase, filter histories, pending\n"
"samples), keeping the current (possibly retuned) centre.\n\n"
"Returns\n-------\nNone\n\n" VX_RAISES_DESTROYED
"Example\n-------\n" VX_EX ">>> sa.retune(1e3)\n>>> sa.reset()\n>>> sa.center\n1000.0\n");

PyDoc_STRVAR(fs_out_doc,
"Decimated analysis rate in Hz, min(fs, 1.28 * span) (float, read-only).\n\n" VX_RAISES_DESTROYED
"Example\n-------\n" VX_EX ">>> sa.fs_out\n256000.0\n");
PyDoc_STRVAR(span_doc,
"Display span in Hz as built (float, read-only).\n\n" VX_RAISES_DESTROYED
"Example\n-------\n" VX_EX ">>> sa.span\n200000.0\n");
PyDoc_STRVAR(rbw_doc,
"Effective resolution bandwidth in Hz, fs_out * ENBW / n (float, read-only).\n\n"
"Equals the requested rbw whenever the Kaiser trim can realise it.\n\n" VX_RAISES_DESTROYED
"Example\n-------\n>>> from vexmor.analyzer import Specan\n"
">>> round(Specan(fs=2.048e6, span=200e3, rbw=600.0).rbw, 3)\n600.0\n");
PyDoc_STRVAR(center_doc,
"Current display centre in Hz, after retunes (float, read-only).\n\n" VX_RAISES_DESTROYED
"Example\n-------\n>>> from vexmor.analyzer import Specan\n"
">>> Specan(fs=1e6, span=100e3, rbw=1e3, center=5e3).center\n5000.0\n");
PyDoc_STRVAR(beta_doc,
"Kaiser shape realising the rbw; 0 for \"hann\" (float, read-only).\n\n" VX_RAISES_DESTROYED
"Example\n-------\n>>> from vexmor.analyzer import Specan\n"
">>> round(Specan(fs=2.048e6, span=200e3, rbw=600.0).beta, 3)\n3.571\n");
PyDoc_STRVAR(n_doc,
"Segment (window) length in samples (int, read-only).\n\n" VX_RAISES_DESTROYED
"Example\n-------\n" VX_EX ">>> sa.n\n512\n");
PyDoc_STRVAR(nfft_doc,
"Zero-padded transform length, always 2 * n (int, read-only).\n\n" VX_RAISES_DESTROYED
"Example\n-------\n" VX_EX ">>> sa.nfft\n1024\n");
PyDoc_STRVAR(navg_doc,
"Segments averaged per frame (int, read-only).\n\n" VX_RAISES_DESTROYED
"Example\n-------\n>>> from vexmor.analyzer import Specan\n"
">>> Specan(fs=1e6, span=100e3, rbw=1e3, navg=4).navg\n4\n");
PyDoc_STRVAR(display_size_doc,
"Values per display frame (int, read-only).\n\n" VX_RAISES_DESTROYED
"Example\n-------\n" VX_EX ">>> sa.display_size\n801\n");

PyMethodDef* specan_methods() {
    static PyMethodDef table[] = {
        py::method<specan_execute>("execute", specan_execute_doc, py::Keywords,
                                   py::arg("x"), py::opt("out", py::none)),
        py::method<specan_execute_max_out>("execute_max_out", specan_execute_max_out_doc),
        py::method<specan_retune>("retune", specan_retune_doc, py::Keywords, py::arg("center")),
        py::method<Specan::run<vx::specan_reset>>("reset", specan_reset_doc),
        VX_STATE_METHODS(Specan),
        VX_LIFECYCLE_METHODS(Specan),
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

// Each setter is null, so the analyzer's properties are read-only. Settings change only through
// retune or by building a new analyzer.
PyGetSetDef specan_getset[] = {
    {"fs_out", get_double<vx::specan_fs_out>, nullptr, fs_out_doc, nullptr},
    {"span", get_double<vx::specan_span>, nullptr, span_doc, nullptr},
    {"rbw", get_double<vx::specan_rbw>, nullptr, rbw_doc, nullptr},
    {"center", get_double<vx::specan_center>, nullptr, center_doc, nullptr},
    {"beta", get_double<vx::specan_beta>, nullptr, beta_doc, nullptr},
    {"n", get_count<vx::specan_n>, nullptr, n_doc, nullptr},
    {"nfft", get_count<vx::specan_nfft>, nullptr, nfft_doc, nullptr},
    {"navg", get_count<vx::specan_navg>, nullptr, navg_doc, nullptr},
    {"display_size", get_count<vx::specan_display_size>, nullptr, display_size_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyDoc_STRVAR(module_doc,
"Spectrum analysis of complex64 streams: ``Specan``.\n\n"
"Example\n-------\n>>> import numpy as np\n>>> from vexmor.analyzer import Specan\n"
">>> sa = Specan(fs=1.024e6, span=200e3, rbw=2e3)\n"
">>> sa.execute(np.zeros(8192, np.complex64)).shape\n(201,)\n");

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "analyzer", module_doc, -1, nullptr,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_analyzer(void) {
    // The defaults here are a Kaiser window, bench off and flatten on. The _facts geometry
    // function instead defaults bench to true.
    return py::create_module(
        &module_def,
        {{"Specan",
          Specan::make("analyzer.Specan",
                       py::constructor_doc<specan_init>(
                           "Specan", specan_doc,
                           py::arg("fs"), py::arg("span"), py::arg("rbw"),
                           py::opt("src_center", 0.0), py::opt("center", 0.0),
                            py::opt("offset_db", 0.0), py::opt("full_scale", 1.0),
                            py::opt("bits", 0),
                            py::opt("window", "kaiser"), py::opt("navg", 1),
                            py::opt("bench", false), py::opt("flatten", true)),
                       specan_methods(), specan_getset, py::constructor_entry<specan_init>)}});
}
