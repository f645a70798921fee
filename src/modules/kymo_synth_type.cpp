// kymo._SynthEngine: the streaming waveform synthesiser as a Python type.
#include <cstring>
#include <type_traits>

#include "binding/method.hpp"
#include "kymo/dsss_burst.hpp"
#include "kymo/synth.hpp"
#include "modules/kymo_types.hpp"

namespace {

using vx::cf32;
namespace py = vx::py;

// Traits that adapt the C synth core to py::Frame. They name the core type and the constructor
// used in the MemoryError text, supply its destructor, and supply the byte-level state hooks that
// the getter and setter of the evolving state rely on.
struct SynthTraits {
    using core_t = vx::kymo_synth_t;
    static constexpr const char* create_name = "kymo_synth_create";
    // Shared usage snippet for the type. Each method docstring below uses the shorter SYN prefix
    // for the same import line.
    static constexpr const char* example =
        ">>> from vexmor.kymo import _SynthEngine\n>>> obj = _SynthEngine(type='qpsk', snr=20.0)\n";
    static void free(core_t* c) { vx::kymo_synth_destroy(c); }
    // Size of the evolving-state blob, which get_state fills. Configuration is not part of it, per
    // the class docstring.
    static size_t state_bytes(const core_t* c) { return vx::kymo_synth_state_bytes(c); }
    static void get_state(const core_t* c, uint8_t* d) { vx::kymo_synth_get_state(c, d); }
    // Returns the core's status unchanged, so a blob of the wrong size or content is reported by
    // the core, not here.
    static int set_state(core_t* c, const uint8_t* s, size_t n) {
        return vx::kymo_synth_set_state(c, s, n);
    }
};
using Synth = py::Frame<SynthTraits>;

// Constructor body. It maps the three string options to integer codes, then creates the core with
// every numeric argument narrowed to the core's types. Returns -1 with a Python error set on any
// bad string. When creation fails, the callback lets install_checked ask the core why.
int synth_init(Synth::Init& init, const char* type, const char* snr_mode, double fs, double freq,
               double snr, py::U32 seed, int sps, int pn_length, py::U64 pn_poly,
               const char* lfsr, double f_end) {
    // form is only assigned in the two accepted lfsr branches; every other path returns before it
    // is read.
    int wtype, mode, form;
    // The enum index is the core's waveform code, so list order matters. For example, "qpsk" is
    // index 4, which is what get_wtype reports in its docstring example. Reordering the list
    // silently changes every waveform.
    if (!py::parse_enum(type, "type",
                        {"tone", "noise", "pn", "bpsk", "qpsk", "chirp", "bits", "symbols", "dsss"},
                        &wtype) ||
        !py::parse_enum(snr_mode, "snr_mode", {"auto", "fs", "ebno", "esno"}, &mode))
        return -1;
    // Exact, case-sensitive match: "Galois" is rejected with the ValueError below.
    if (std::strcmp(lfsr, "galois") == 0) {
        form = vx::PN_GALOIS;
    } else if (std::strcmp(lfsr, "fibonacci") == 0) {
        form = vx::PN_FIBONACCI;
    } else {
        PyErr_Format(PyExc_ValueError, "lfsr must be \"galois\" or \"fibonacci\", got '%s'", lfsr);
        return -1;
    }
    // Computed once so that the create call and the refusal check see the identical register
    // length.
    const auto length = static_cast<uint32_t>(pn_length);
    // install_checked receives the created core and a diagnostic callback. The callback re-runs
    // the core's validation of the waveform type and PN register so the refusal can say what was
    // wrong.
    return init.install_checked(
        vx::kymo_synth_create(static_cast<uint32_t>(wtype), fs, freq, snr, mode, seed,
                              static_cast<uint32_t>(sps), length, pn_poly, form, f_end),
        [&](vx::refusal_t* why) {
            vx::kymo_synth_check(static_cast<uint32_t>(wtype), length, pn_poly, why);
        });
}

// Produces exactly one sample and advances the core by one, keeping per-sample and block output
// identical.
PyObject* synth_step(Synth::Call& call) {
    const cf32 y = vx::kymo_synth_step(call.core());
    // The float32 components widen to a Python complex of doubles.
    return PyComplex_FromDoubles(y.real(), y.imag());
}

// Block generation: allocates a fresh 1-D complex64 array of n elements and has the core write
// straight into its buffer. With n = 0 this returns an empty array.
PyObject* synth_steps(Synth::Call& call, py::Count n) {
    npy_intp dim = static_cast<npy_intp>(n);
    // NPY_COMPLEX64 stores two float32 per element, the same layout as cf32. That is what lets the
    // data pointer be cast and filled directly.
    PyObject* out = PyArray_SimpleNew(1, &dim, NPY_COMPLEX64);
    // Allocation failure leaves NumPy's error set; the core is not advanced.
    if (out == nullptr) return nullptr;
    vx::kymo_synth_steps(call.core(),
                         static_cast<cf32*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out))),
                         static_cast<uint64_t>(n));
    return out;
}

PyObject* synth_set_rrc(Synth::Call& call, PyObject* taps) {
    py::Array a;
    // Conversion failure already set the Python error. Per the docstring, a float64 array gives
    // TypeError because the cast to float32 is not safe.
    if (!a.convert(taps, NPY_FLOAT32)) return nullptr;
    // The converted buffer in a stays alive until this call returns; the core is handed only a
    // pointer and a count.
    const int rc = vx::kymo_synth_set_rrc(call.core(), a.data<float>(), a.size());
    // refuse turns the non-zero status into a ValueError that carries rc, as in "(rc=-1)" in the
    // docstrings.
    if (rc != 0) return py::refuse("set_rrc: empty taps or alloc failed", rc);
    Py_RETURN_NONE;
}

PyObject* synth_set_symbols(Synth::Call& call, PyObject* symbols) {
    py::Array a;
    // Unlike set_rrc, the extra true is passed here, and the docstring states that complex128
    // input is rounded to complex64 rather than rejected.
    if (!a.convert(symbols, NPY_COMPLEX64, true)) return nullptr;
    const int rc = vx::kymo_synth_set_symbols(call.core(), a.data<cf32>(), a.size());
    if (rc != 0) return py::refuse("set_symbols: empty stream or not a symbols synth", rc);
    Py_RETURN_NONE;
}

// Converts an optional byte-array argument: None is absent (length 0).
bool optional_bits(PyObject* obj, py::Array* a, const uint8_t** data, uint64_t* len) {
    *data = nullptr;
    *len = 0;
    // nullptr arrives when the keyword was not passed at all. It is treated exactly like None:
    // pointer null and length 0.
    if (obj == nullptr || obj == Py_None) return true;
    // On failure the outputs stay null and 0, and the conversion has set the Python error for the
    // caller to return.
    if (!a->convert(obj, NPY_UINT8)) return false;
    *data = a->data<uint8_t>();
    *len = a->size();
    return true;
}

// Builds a burst from up to four optional bit arrays. Each has its own py::Array holder in this
// scope so that every converted buffer outlives the single core call. The conversions
// short-circuit, so the first bad array stops the rest.
PyObject* synth_set_dsss(Synth::Call& call, PyObject* acq_obj, Py_ssize_t acq_reps,
                         PyObject* data_obj, PyObject* payload_obj, PyObject* sync_obj, int crc) {
    py::Array acq, data, payload, sync;
    const uint8_t *acq_p, *data_p, *payload_p, *sync_p;
    uint64_t acq_n, data_n, payload_n, sync_n;
    if (!optional_bits(acq_obj, &acq, &acq_p, &acq_n) ||
        !optional_bits(data_obj, &data, &data_p, &data_n) ||
        !optional_bits(payload_obj, &payload, &payload_p, &payload_n) ||
        !optional_bits(sync_obj, &sync, &sync_p, &sync_n))
        return nullptr;
    // Non-positive repetition counts collapse to 0 instead of wrapping through the unsigned cast.
    // For example, -3 becomes 0 and 3 stays 3.
    const uint64_t reps = acq_reps < 1 ? 0 : static_cast<uint64_t>(acq_reps);
    // The core takes sync before payload, while the Python keywords list payload before sync. Keep
    // this argument order when editing.
    const int rc = vx::kymo_synth_set_dsss(call.core(), acq_p, acq_n, reps, data_p, data_n, sync_p, sync_n,
                                           payload_p, payload_n, crc);
    if (rc != 0)
        return py::refuse("set_dsss: invalid burst geometry (frame bits need a data code; burst "
                          "must be non-empty), or not a dsss synth",
                          rc);
    Py_RETURN_NONE;
}

// Configures continuous spreading. The data source code is resolved from the payload and data
// arguments before any array is converted, so a bad data string fails without touching the arrays.
PyObject* synth_set_dsss_cont(Synth::Call& call, PyObject* code_obj, double cps, const char* data,
                              PyObject* payload_obj) {
    int source;
    // A payload overrides the data string. For example, data='none' with payload=[1] still selects
    // bits, and the string is not even checked.
    if (payload_obj != Py_None) {
        source = vx::KYMO_DSSS_DATA_BITS;
    } else if (std::strcmp(data, "none") == 0) {
        source = vx::KYMO_DSSS_DATA_NONE;
    } else if (std::strcmp(data, "prbs") == 0) {
        source = vx::KYMO_DSSS_DATA_PRBS;
    } else if (std::strcmp(data, "bits") == 0) {
        // data='bits' without a payload reaches the core with a null payload of length 0, which it
        // refuses, per the refusal message.
        source = vx::KYMO_DSSS_DATA_BITS;
    } else {
        PyErr_SetString(PyExc_ValueError,
                        "set_dsss_cont: data must be 'none', 'prbs', or 'bits'");
        return nullptr;
    }
    py::Array code, payload;
    const uint8_t *code_p, *payload_p;
    uint64_t code_n, payload_n;
    // code is a required keyword, but None still passes through as an empty code; the core then
    // refuses it for lacking a code.
    if (!optional_bits(code_obj, &code, &code_p, &code_n) ||
        !optional_bits(payload_obj, &payload, &payload_p, &payload_n))
        return nullptr;
    const int rc =
        vx::kymo_synth_set_dsss_cont(call.core(), code_p, code_n, cps, source, payload_p, payload_n);
    if (rc != 0)
        return py::refuse(
            "set_dsss_cont: invalid geometry (need a code, chips_per_symbol >= 1, a payload for "
            "data='bits', a valid pn_length for data='prbs'), or not a dsss synth",
            rc);
    Py_RETURN_NONE;
}

PyObject* synth_set_dsss_window(Synth::Call& call, Py_ssize_t q, Py_ssize_t w) {
    // Checked before the unsigned casts, where a negative count would otherwise wrap to a huge
    // value.
    if (q < 0 || w < 0) {
        PyErr_SetString(PyExc_ValueError, "set_dsss_window: symbol counts must be >= 0");
        return nullptr;
    }
    const int rc =
        vx::kymo_synth_set_dsss_window(call.core(), static_cast<uint64_t>(q), static_cast<uint64_t>(w));
    if (rc != 0)
        return py::refuse("set_dsss_window: code_only_symbols must not exceed a non-zero "
                          "frame_symbols",
                          rc);
    Py_RETURN_NONE;
}

PyObject* synth_set_bits(Synth::Call& call, PyObject* pattern, int modulation) {
    py::Array a;
    if (!a.convert(pattern, NPY_UINT8)) return nullptr;
    // modulation is forwarded unchecked; the core decides what range to accept.
    const int rc = vx::kymo_synth_set_bits(call.core(), a.data<uint8_t>(), a.size(), modulation);
    if (rc != 0)
        return py::refuse("set_bits: empty pattern, modulation not in 0..2, or not a bits synth",
                          rc);
    Py_RETURN_NONE;
}

PyObject* synth_set_chirp_span(Synth::Call& call, py::U64 span) {
    // The core call returns nothing to check. Per the docstring, repeat pins after the first
    // non-zero one are ignored by the core.
    vx::kymo_synth_set_chirp_span(call.core(), span);
    Py_RETURN_NONE;
}

// Direct field access: get_<field>() and set_<field>(v), no validation.
template <class Field, Field vx::kymo_synth_t::*M>
PyObject* get_field(Synth::Call& call) {
    // The converter is chosen at compile time from the field type. uint32_t goes through the
    // unsigned path, so values above INT32_MAX do not read back negative; the remaining case is
    // the int32_t fields.
    if constexpr (std::is_same_v<Field, float>) return PyFloat_FromDouble(call.core()->*M);
    else if constexpr (std::is_same_v<Field, uint32_t>) return PyLong_FromUnsignedLong(call.core()->*M);
    else return PyLong_FromLong(call.core()->*M);
}

// Floats store as given; integer fields take an int ("i") and cast.
template <class Field, Field vx::kymo_synth_t::*M>
PyObject* set_field(Synth::Call& call, std::conditional_t<std::is_same_v<Field, float>, float, int> v) {
    // Integer fields arrive as int and convert by plain cast. For the uint32_t field that
    // conversion is modular, so -1 is stored as 4294967295.
    call.core()->*M = static_cast<Field>(v);
    Py_RETURN_NONE;
}

// Expands to both template arguments at once. The type must equal the member's declared type, or
// the pointer-to-member will not convert and the build fails.
#define FIELD(type, name) type, &vx::kymo_synth_t::name

// ------------------------------------------------------------------ docstrings

#define SYN ">>> from vexmor.kymo import _SynthEngine\n"

// Class docstring, passed to constructor_doc in synth_type together with the default row.
PyDoc_STRVAR(synth_doc,
"Streaming test-waveform synthesiser: a held or pulse-shaped symbol stream\n"
"times a carrier, plus white Gaussian noise at a target SNR.\n\n"
"Per-sample and block generation give the same samples, and ``get_state``\n"
"captures everything that evolves (not the configuration).\n\n"
"Parameters\n----------\ntype : str\n"
"    \"tone\", \"noise\", \"pn\", \"bpsk\", \"qpsk\", \"chirp\", \"bits\", \"symbols\" or \"dsss\".\n"
"snr_mode : str\n"
"    Reference of ``snr``: \"fs\" (full band), \"esno\", \"ebno\", or \"auto\" (esno for\n"
"    bpsk/qpsk, fs otherwise).\n"
"fs : float\n    Sample rate in Hz.\nfreq : float\n    Carrier offset in Hz (chirp start).\n"
"snr : float\n    Target SNR in dB; 100 or more (or NaN) adds no noise.\n"
"seed : int\n    Noise seed; also the PN seed (0 read as 1).\n"
"sps : int\n    Samples per symbol (values below 2 mean 1).\n"
"pn_length, pn_poly, lfsr\n    The PN register (``pn_poly`` 0: ``mls_poly(pn_length)``).\n"
"f_end : float\n    Chirp end frequency in Hz (see ``set_chirp_span``).\n\n"
"Raises\n------\nValueError\n    For an unknown ``type``, ``snr_mode`` or ``lfsr``.\n"
"MemoryError\n    \"kymo_synth_create returned NULL\", for example a PN type without a\n"
"    usable register width.\n\n"
"Example\n-------\n" SYN ">>> _SynthEngine(type='bpsk', sps=8, seed=1).steps(64)[54:58].real\n"
"array([-1., -1.,  1.,  1.], dtype=float32)\n");

PyDoc_STRVAR(reset_doc,
"Return to sample 0 (noise re-seeded, PN reloaded, shaping cleared);\n"
"configuration and attached data stay.\n\nReturns\n-------\nNone\n\n" VX_RAISES_DESTROYED
"Example\n-------\n" SYN ">>> s = _SynthEngine(type='qpsk', sps=4, seed=1, snr=10.0)\n"
">>> a = s.steps(16); s.reset()\n>>> bool((s.steps(16) == a).all())\nTrue\n");

PyDoc_STRVAR(step_doc,
"One sample.\n\nReturns\n-------\ncomplex\n\n" VX_RAISES_DESTROYED
"Example\n-------\n" SYN ">>> _SynthEngine(type='tone', fs=1.0).step()\n(1+0j)\n");

PyDoc_STRVAR(steps_doc,
"The next n samples (exactly those of n ``step()`` calls).\n\n"
"Parameters\n----------\nn : int\n    Sample count (positional only).\n\n"
"Returns\n-------\nnumpy.ndarray of complex64\n\n"
"Raises\n------\nValueError\n    \"n must be >= 0, got N\" for a negative n.\n" VX_DESTROYED "\n"
"Example\n-------\n" SYN ">>> _SynthEngine(type='tone', fs=4.0, freq=1.0).steps(4).round(3) + 0\n"
"array([ 1.+0.j,  0.+1.j, -1.+0.j,  0.-1.j], dtype=complex64)\n");

PyDoc_STRVAR(set_rrc_doc,
"Pulse-shape the symbol stream with real taps (scaled by sqrt(sps)); a power-of-two\n"
"sps uses a polyphase interpolator, any other an FIR on the zero-stuffed stream.\n"
"No effect on tone, noise and chirp.\n\n"
"Parameters\n----------\ntaps : array_like of float32\n    For example ``rrc_taps(0.35, sps, span)``.\n\n"
"Returns\n-------\nNone\n\n"
"Raises\n------\nValueError\n    \"set_rrc: empty taps or alloc failed (rc=-1)\".\n"
"TypeError\n    For taps NumPy cannot cast safely to float32 (a float64 array).\n"
VX_DESTROYED "\n"
"Example\n-------\n" SYN ">>> from vexmor.kymo import rrc_taps\n"
">>> s = _SynthEngine(type='bpsk', sps=8, seed=3)\n>>> s.set_rrc(rrc_taps(0.35, 8, 4))\n"
">>> 0.8 < float((abs(s.steps(8000)) ** 2).mean()) < 1.2\nTrue\n");

PyDoc_STRVAR(set_symbols_doc,
"Attach a complex stream (\"symbols\" type), played cyclically, one element per symbol.\n\n"
"Parameters\n----------\nsymbols : array_like\n    Cast to complex64 (complex128 is rounded).\n\n"
"Returns\n-------\nNone\n\n"
"Raises\n------\nValueError\n    \"set_symbols: empty stream or not a symbols synth (rc=-1)\".\n"
VX_DESTROYED "\n"
"Example\n-------\n" SYN ">>> s = _SynthEngine(type='symbols', sps=2)\n>>> s.set_symbols([1j, -1])\n"
">>> s.steps(4)\narray([ 0.+1.j,  0.+1.j, -1.+0.j, -1.+0.j], dtype=complex64)\n");

// Trace of the example. acq_code [1,0] three times gives chips 1,0,1,0,1,0, which map to
// -1,1,-1,1,-1,1. The sync bit 1 XORed with data_code [0,1,1,0] gives 1,0,0,1, which map to
// -1,1,1,-1. Together these are the ten samples shown.
PyDoc_STRVAR(set_dsss_doc,
"DSSS burst (\"dsss\" type): ``acq_code`` repeated ``acq_reps`` times, unmodulated,\n"
"then every bit of the frame (sync, payload, CRC-16 of the payload when ``crc``)\n"
"spread by ``data_code`` (chip = code bit XOR frame bit). The burst plays\n"
"cyclically, one chip per symbol; chip 0 is +1 and chip 1 is -1. Does nothing on\n"
"another type.\n\n"
"Parameters\n----------\nacq_code, data_code, payload, sync : array_like of uint8 or None\n"
"    None is absent; only the lowest bit of each element counts.\nacq_reps : int\n"
"    Repetitions of ``acq_code`` (below 1: none).\ncrc : int\n    Non-zero appends the CRC-16 (none over an empty payload).\n\n"
"Returns\n-------\nNone\n\n"
"Raises\n------\nValueError\n    \"set_dsss: invalid burst geometry (frame bits need a data code; burst must\n"
"    be non-empty), or not a dsss synth (rc=-1)\".\n" VX_DESTROYED "\n"
"Example\n-------\n" SYN ">>> s = _SynthEngine(type='dsss', sps=1)\n"
">>> s.set_dsss(acq_code=[1, 0], acq_reps=3, data_code=[0, 1, 1, 0], sync=[1])\n"
">>> s.steps(10).real\narray([-1.,  1., -1.,  1., -1.,  1., -1.,  1.,  1., -1.], dtype=float32)\n");

PyDoc_STRVAR(set_dsss_cont_doc,
"Continuous DSSS (\"dsss\" type): the code repeats endlessly while data bits ride\n"
"on it, one per chips_per_symbol chips (which may be fractional).\n\n"
"Parameters\n----------\ncode : array_like of uint8\n    Spreading code (lowest bits).\n"
"chips_per_symbol : float\n    At least 1.\n"
"data : str\n    \"none\", \"prbs\" (the PN register) or \"bits\"; ignored when a payload is given.\n"
"payload : array_like of uint8, optional\n    Data bits, cycled; forces data \"bits\".\n\n"
"Returns\n-------\nNone\n\n"
"Raises\n------\nValueError\n    \"set_dsss_cont: data must be 'none', 'prbs', or 'bits'\", or the\n"
"    core's refusal \"set_dsss_cont: invalid geometry (...), or not a dsss synth (rc=-1)\".\n"
VX_DESTROYED "\n"
"Example\n-------\n" SYN ">>> s = _SynthEngine(type='dsss', sps=1)\n"
">>> s.set_dsss_cont([0, 1, 1], 1.5, data='none')\n>>> s.steps(6).real\n"
"array([ 1., -1., -1.,  1., -1., -1.], dtype=float32)\n");

// Trace of the example. With code [0] and payload [1], symbols 1 and 2 of each frame of 3 are
// code-only chip 0, giving +1. Symbol 3 carries 1 XOR 0, giving -1, so the output repeats 1,1,-1.
PyDoc_STRVAR(set_dsss_window_doc,
"Continuous DSSS window: of every frame_symbols data symbols the first\n"
"code_only_symbols carry no data (pure code). frame_symbols 0 means no window.\n\n"
"Parameters\n----------\ncode_only_symbols : int\nframe_symbols : int\n\n"
"Returns\n-------\nNone\n\n"
"Raises\n------\nValueError\n    \"set_dsss_window: symbol counts must be >= 0\", or\n"
"    \"set_dsss_window: code_only_symbols must not exceed a non-zero frame_symbols (rc=-1)\".\n"
VX_DESTROYED "\n"
"Example\n-------\n" SYN ">>> s = _SynthEngine(type='dsss', sps=1)\n"
">>> s.set_dsss_cont([0], 1.0, payload=[1])\n>>> s.set_dsss_window(2, 3)\n"
">>> s.steps(6).real\narray([ 1.,  1., -1.,  1.,  1., -1.], dtype=float32)\n");

PyDoc_STRVAR(set_bits_doc,
"Attach a bit pattern (\"bits\" type), played cyclically. modulation 0 is on/off\n"
"keying; k = 1, 2, 3 bits per symbol give Gray-coded BPSK, QPSK (45 degree\n"
"offset, the ``qpsk_map`` constellation) and 8-PSK.\n\n"
"Parameters\n----------\npattern : array_like of uint8\n    Non-zero bytes count as 1.\n"
"modulation : int\n    0 to 3.\n\n"
"Returns\n-------\nNone\n\n"
"Raises\n------\nValueError\n"
"    \"set_bits: empty pattern, modulation not in 0..2, or not a bits synth (rc=-1)\"\n"
"    (modulation 3, 8-PSK, is accepted).\n" VX_DESTROYED "\n"
"Example\n-------\n" SYN ">>> s = _SynthEngine(type='bits', sps=1)\n>>> s.set_bits([0, 1, 1], 0)\n"
">>> s.steps(3).real\narray([0., 1., 1.], dtype=float32)\n");

PyDoc_STRVAR(set_chirp_span_doc,
"Pin the chirp: the frequency sweeps linearly from freq to f_end over span samples,\n"
"then holds. Only the first non-zero pin counts; no effect on other types.\n\n"
"Parameters\n----------\nspan : int\n    Sweep length in samples.\n\n"
"Returns\n-------\nNone\n\n" VX_RAISES_DESTROYED
"Example\n-------\n" SYN ">>> s = _SynthEngine(type='chirp', fs=8.0, freq=0.0, f_end=2.0)\n"
">>> s.set_chirp_span(4)\n>>> s.steps(6).round(3)\n"
"array([ 1.   +0.j   ,  1.   +0.j   ,  0.924+0.383j,  0.383+0.924j,\n"
"       -0.707+0.707j, -0.707-0.707j], dtype=complex64)\n");

// Generates get_<field>_doc and set_<field>_doc by token pasting. ACCESSOR_ROWS refers to those
// exact names, so every field listed in the table needs a matching ACCESSOR_DOCS line.
#define ACCESSOR_DOCS(field, what, pyt, example_set, example_get)                          \
    PyDoc_STRVAR(get_##field##_doc,                                                      \
        "Read " what ".\n\nReturns\n-------\n" pyt "\n\n"                               \
        VX_RAISES_DESTROYED "Example\n-------\n" SYN example_get);                      \
    PyDoc_STRVAR(set_##field##_doc,                                                      \
        "Overwrite " what " (no validation).\n\n"                                        \
        "Parameters\n----------\nv : " pyt "\n\nReturns\n-------\nNone\n\n"              \
        "Raises\n------\nTypeError\n    For a value of the wrong kind.\n"                \
        VX_DESTROYED "\nExample\n-------\n" SYN example_set)

// In the setter example, code 3 is "bpsk" in the constructor's list. The tone was built without a
// PN register, so the step yields 0j.
ACCESSOR_DOCS(wtype, "the waveform type code (0 tone ... 8 dsss); components are not\n"
              "created or removed, a PN type without a register yields zeros", "int",
              ">>> s = _SynthEngine(type='tone')\n>>> s.set_wtype(3)\n>>> s.step()\n0j\n",
              ">>> _SynthEngine(type='qpsk').get_wtype()\n4\n");
ACCESSOR_DOCS(nsps, "the samples per symbol (hold length and zero-insertion period)", "int",
              ">>> s = _SynthEngine(type='bpsk', sps=8, seed=1)\n>>> s.set_nsps(2)\n"
              ">>> s.steps(4).real\narray([-1., -1., -1., -1.], dtype=float32)\n",
              ">>> _SynthEngine(sps=0).get_nsps()\n1\n");
ACCESSOR_DOCS(sym_pos, "the position within the current symbol hold (0 latches a new symbol)",
              "int",
              ">>> s = _SynthEngine(type='bpsk', sps=8, seed=1)\n>>> _ = s.step()\n>>> s.set_sym_pos(0)\n",
              ">>> s = _SynthEngine(type='bpsk', sps=8)\n>>> _ = s.steps(3)\n>>> s.get_sym_pos()\n3\n");
ACCESSOR_DOCS(cur_re, "the real part of the held symbol (a tone's amplitude)", "float",
              ">>> s = _SynthEngine(type='tone', fs=1.0)\n>>> s.set_cur_re(0.5)\n>>> s.step()\n(0.5+0j)\n",
              ">>> _SynthEngine(type='tone').get_cur_re()\n1.0\n");
ACCESSOR_DOCS(cur_im, "the imaginary part of the held symbol", "float",
              ">>> s = _SynthEngine(type='tone', fs=1.0)\n>>> s.set_cur_im(2.0)\n>>> s.step()\n(1+2j)\n",
              ">>> _SynthEngine(type='tone').get_cur_im()\n0.0\n");

// Expands to two comma-separated table rows: an argument-less getter, and a setter taking one
// positional v.
#define ACCESSOR_ROWS(type, field)                                                          \
    py::method<get_field<FIELD(type, field)>>("get_" #field, get_##field##_doc),            \
        py::method<set_field<FIELD(type, field)>>("set_" #field, set_##field##_doc,         \
                                                  py::Positional, py::arg("v"))

// The method table is a function-local static. It is built once, and the returned pointer stays
// valid for the type's lifetime. CPython requires the all-null sentinel row at the end.
PyMethodDef* synth_methods() {
    static PyMethodDef table[] = {
        py::method<Synth::run<vx::kymo_synth_reset>>("reset", reset_doc),
        py::method<synth_step>("step", step_doc),
        py::method<synth_steps>("steps", steps_doc, py::Positional, py::opt("n", 1)),
        py::method<synth_set_rrc>("set_rrc", set_rrc_doc, py::Positional, py::arg("taps")),
        py::method<synth_set_symbols>("set_symbols", set_symbols_doc, py::Positional,
                                      py::arg("symbols")),
        py::method<synth_set_dsss>("set_dsss", set_dsss_doc, py::Keywords,
                                   py::opt("acq_code", py::none), py::opt("acq_reps", 1),
                                   py::opt("data_code", py::none),
                                    py::opt("payload", py::none), py::opt("sync", py::none),
                                    py::opt("crc", 1)),
        py::method<synth_set_dsss_cont>("set_dsss_cont", set_dsss_cont_doc, py::Keywords,
                                        py::arg("code"), py::arg("chips_per_symbol"),
                                        py::opt("data", "prbs"),
                                         py::opt("payload", py::none)),
        py::method<synth_set_dsss_window>("set_dsss_window", set_dsss_window_doc, py::Keywords,
                                          py::arg("code_only_symbols"), py::arg("frame_symbols")),
        py::method<synth_set_bits>("set_bits", set_bits_doc, py::Positional,
                                   py::arg("pattern"), py::opt("modulation", 1)),
        ACCESSOR_ROWS(uint32_t, wtype),
        ACCESSOR_ROWS(int32_t, nsps),
        ACCESSOR_ROWS(int32_t, sym_pos),
        ACCESSOR_ROWS(float, cur_re),
        ACCESSOR_ROWS(float, cur_im),
        VX_LIFECYCLE_METHODS(Synth),
        VX_STATE_METHODS(Synth),
        py::method<synth_set_chirp_span>("set_chirp_span", set_chirp_span_doc, py::Keywords,
                                         py::arg("span")),
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

}  // namespace

namespace kymo_py {

// Builds the type. The default row must list the keywords in synth_init's parameter order after
// Init&: type, snr_mode, fs, freq, snr, seed, sps, pn_length, pn_poly, lfsr, f_end. The default
// snr of 100 dB means no noise, per the class docstring.
PyTypeObject* synth_type() {
    const char* doc = py::constructor_doc<synth_init>(
        "_SynthEngine", synth_doc,
        py::row(py::opt("type", "tone"), py::opt("snr_mode", "auto"), py::opt("fs", 1000000.0),
                py::opt("freq", 0.0), py::opt("snr", 100.0), py::opt("seed", 0), py::opt("sps", 8),
                py::opt("pn_length", 7), py::opt("pn_poly", 0), py::opt("lfsr", "galois"),
                py::opt("f_end", 0.0)),
        95);
    // constructor_entry<synth_init> adapts synth_init, with the keyword row above, into the type's
    // initialiser.
    return Synth::make("kymogen._SynthEngine", doc, synth_methods(), nullptr,
                       py::constructor_entry<synth_init>);
}

}  // namespace kymo_py
