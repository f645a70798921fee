// Module kymo_reader: Reader, capture reading (BLUE, SigMF, raw, CSV, live follow).
#define VX_BINDING_MAIN
#include "binding/method.hpp"
#include <array>
#include <cstring>
#include <iterator>

#include "interrupt/procglobal.hpp"
#include "reader/reader.hpp"

namespace {

namespace py = vx::py;
using vx::cf32;

// The stop flag every reader polls: this module's own idle record until the
// interrupt module's record is bound at import.
vx::vx_procglobal_t g_own_record{{0}, {vx::VX_DEFAULT_LATENCY_MS}};
// stop_requested reads the flag through this pointer. bind_stop_flag replaces the pointer once,
// during module init, before any Reader can exist.
vx::vx_procglobal_t* g_stop = &g_own_record;

// This is the callback each reader polls while it waits. Any nonzero flag maps to 1. The acquire
// load makes memory written before a releasing store of the flag visible once the flag is seen.
int stop_requested() { return g_stop->flag.load(std::memory_order_acquire) != 0 ? 1 : 0; }

// IMPORT and SETUP are string fragments joined into docstrings by literal concatenation. SETUP
// writes six int16 values, which make three ci16 samples; scaled by 2**-15, (16384, -32768)
// becomes 0.5-1j.
#define IMPORT ">>> from vexmor.kymo_reader import Reader\n"
// Writes a small ci16 raw capture to `path` (doctest setup).
#define SETUP                                                                  \
    ">>> import os, tempfile, numpy as np\n" IMPORT                            \
    ">>> tmp = tempfile.TemporaryDirectory()\n"                                \
    ">>> path = os.path.join(tmp.name, 'capture.ci16')\n"                      \
    ">>> np.array([16384, -32768, 0, 8192, -16384, 16384], np.int16).tofile(path)\n"

// Supplies py::Frame with the core type, the name of the create routine, the docstring example and
// the release routine for a core object.
struct ReaderTraits {
    using core_t = vx::kymo_reader_t;
    static constexpr const char* create_name = "kymo_reader_open";
    static constexpr const char* example = SETUP ">>> obj = Reader(path, sample_type='ci16')\n";
    static void free(core_t* r) { vx::kymo_reader_close(r); }
};
using R = py::Frame<ReaderTraits>;

// The sample types a reader names: "auto" (the constructor's default) and the
// wire types in the core's order.
constexpr auto kStypes = [] {
    // The array is one longer than the core's name table so that "auto" sits at index 0. Every
    // wire type therefore parses to its core index plus one.
    std::array<const char*, 1 + std::size(vx::KYMO_SAMPLE_TYPE_NAMES)> names{"auto"};
    // Runs at compile time, because the lambda is constexpr and invoked immediately, copying the
    // core's names in their order.
    for (size_t i = 0; i < std::size(vx::KYMO_SAMPLE_TYPE_NAMES); ++i)
        names[i + 1] = vx::KYMO_SAMPLE_TYPE_NAMES[i];
    return names;
}();
// The parsed index goes to the core unchanged as its endian code, so the order "le" = 0, "be" = 1
// must match the core.
constexpr const char* kEndians[] = {"le", "be"};

// Validates both strings before the file is touched. It then opens the capture with the
// interpreter lock released and installs the stop query, and only then hands the core to the
// Python object.
int reader_init(R::Init& init, const py::FsPath& path, const char* stype, const char* endian,
                py::U32 channel) {
    int stype_code, endian_code;
    // The && short-circuits, so an unknown sample_type is reported before endian is even parsed.
    const bool ok =
        py::parse_enum(stype, "sample_type", kStypes, &stype_code) &&
        py::parse_enum(endian, "endian", kEndians, &endian_code);
    if (!ok) return -1;
    // Opening can wait on a slow file system; the object stays busy meanwhile.
    vx::kymo_reader_t* r = py::without_lock([&] {
        // The minus one undoes the "auto" slot. "auto" (0) becomes -1 and "cf32" (1) becomes the
        // core's code 0.
        return vx::kymo_reader_open(path.c_str(), stype_code - 1,
                                    static_cast<uint32_t>(endian_code), channel.value);
    });
    // The core returns only null, without a reason, so one message lists every cause.
    if (r == nullptr) {
        PyErr_SetString(PyExc_ValueError,
                        "cannot open capture: no such file, unrecognised file type, or an "
                        "unsupported BLUE format mode (only S and C are supported)");
        return -1;
    }
    // The stop query is set before install. That way the object never exists with a reader that
    // ignores the shared stop flag.
    vx::kymo_reader_set_stop_query(r, stop_requested);
    return init.install(r);
}

// read and read_follow: the count form with an optional out.
template <bool Follow>
PyObject* reader_read_any(R::Call& call, py::Count count, PyObject* out) {
    // Sizes the output by the core's capacity rule and prepares it, either reusing a suitable out
    // or allocating one. It then reads, and finish trims the result to the n samples actually
    // produced.
    vx::kymo_reader_t* r = call.core();
    const size_t want = static_cast<size_t>(count);
    py::Output y;
    const size_t cap = Follow ? vx::kymo_reader_read_follow_max_out(r, want)
                              : vx::kymo_reader_read_max_out(r, want);
    // prepare raises TypeError for an unsuitable out, or ValueError when out is shorter than cap.
    if (!y.prepare(out, NPY_COMPLEX64, cap, {})) return nullptr;
    size_t n;
    // Only the follow form releases the interpreter lock, because it can block until data, a
    // timeout or a stop. A plain read runs with the lock held.
    if constexpr (Follow) {
        // The pointer and length are taken before unlocking, so the unlocked lambda touches no
        // Python object.
        cf32* dst = y.data<cf32>();
        const size_t len = y.capacity();
        n = call.unlocked([&] { return vx::kymo_reader_read_follow(r, want, dst, len); });
    } else {
        n = vx::kymo_reader_read(r, want, y.data<cf32>(), y.capacity());
    }
    // An n of 0 yields an empty array. That is how an exhausted capture, or a follow that ended,
    // shows up to the caller.
    return y.finish(n);
}

// Exposes the same capacity rule that reader_read_any uses, so a caller can size a reusable out
// buffer. The docs state it equals n.
template <bool Follow>
PyObject* reader_max_out(R::Call& call, Py_ssize_t n) {
    vx::kymo_reader_t* r = call.core();
    const size_t want = static_cast<size_t>(n);
    return PyLong_FromSize_t(Follow ? vx::kymo_reader_read_follow_max_out(r, want)
                                    : vx::kymo_reader_read_max_out(r, want));
}

// Example with a three-sample capture: seek(3) lands at the end, while seek(4) gets a nonzero rc.
// refuse then raises a ValueError that carries the message and the rc, and the position is left
// unchanged.
PyObject* reader_seek(R::Call& call, long long index) {
    const int rc = vx::kymo_reader_seek(call.core(), index);
    if (rc != 0)
        return py::refuse(
            "seek: index is negative, or past the end of the capture (0 <= index <= num_samples)",
            rc);
    Py_RETURN_NONE;
}

// The core converts the time with round(fs * seconds). For example, fs 1000 and 0.002 s give
// sample 2. Raw and CSV captures declare no rate, so this always fails for them.
PyObject* reader_seek_time(R::Call& call, double seconds) {
    const int rc = vx::kymo_reader_seek_time(call.core(), seconds);
    if (rc != 0)
        return py::refuse(
            "seek_time: the capture declares no sample rate (fs_source is 'none' -- raw and CSV "
            "always), or the time is negative, not finite, or past the end",
            rc);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------- properties

constexpr const char* kEndings[] = {"none", "eof", "timeout", "interrupted"};
// Each of these tables, kEndings above included, is indexed by the integer code a core getter
// returns. Their order must match the core's values, for example "eof" at 1 and "core:frequency"
// at 5.
constexpr const char* kFileTypes[] = {"raw", "csv", "blue", "sigmf"};
constexpr const char* kModes[] = {"complex", "scalar"};
constexpr const char* kFsSources[] = {"none", "xdelta", "core:sample_rate"};
constexpr const char* kT0Sources[] = {"none", "timecode", "sigmf"};
constexpr const char* kFcSources[] = {"none", "FREQ", "RF_FREQ", "CENTER_FREQ", "F_C",
                                      "core:frequency"};

// Each EnumNames pairs a property name with a second name and a name table. enum_getter turns a
// core code into the table's string.
constexpr py::EnumNames kEnding{"ending", "follow_end", kEndings};
constexpr py::EnumNames kFileType{"file_type", "ftype", kFileTypes};
// subspan(1) drops "auto", so the core's code 0 reads "cf32". This mirrors the minus one at open,
// and means sample_type never reports "auto".
constexpr py::EnumNames kSampleType{"sample_type", "stype", py::Names(kStypes).subspan(1)};
constexpr py::EnumNames kMode{"mode", "sample_mode", kModes};
constexpr py::EnumNames kEndian{"endian", "endian", kEndians};
constexpr py::EnumNames kFsSource{"fs_source", "fs_source", kFsSources};
constexpr py::EnumNames kT0Source{"t0_source", "t0_source", kT0Sources};
constexpr py::EnumNames kFcSource{"fc_source", "fc_source", kFcSources};

// One element of an item as a Python number.
PyObject* element(const vx::kymo_reader_item_t& it, uint64_t i) {
    // Element i starts at i * elem_size bytes into the raw item. memcpy copies the wider types out
    // because p need not be aligned for them, and the bytes are read in host order. 'B' is read as
    // a signed byte.
    const uint8_t* p = it.data.data() + i * it.elem_size;
    switch (it.type) {
        case 'B': return PyLong_FromLong(static_cast<int8_t>(*p));
        case 'I': { int16_t v; std::memcpy(&v, p, 2); return PyLong_FromLong(v); }
        case 'L': case 'T': { int32_t v; std::memcpy(&v, p, 4); return PyLong_FromLong(v); }
        case 'X': { int64_t v; std::memcpy(&v, p, 8); return PyLong_FromLongLong(v); }
        case 'F': { float v; std::memcpy(&v, p, 4); return PyFloat_FromDouble(v); }
        case 'D': { double v; std::memcpy(&v, p, 8); return PyFloat_FromDouble(v); }
        // Returns null without setting an error. item_value admits only the codes handled above,
        // so calls from there do not reach this branch.
        default: return nullptr;
    }
}

// Text ('A') becomes a str built from count bytes. A numeric item becomes a plain number when
// count is 1, and a list otherwise.
PyObject* item_value(const vx::kymo_reader_item_t& it) {
    if (it.type == 'A')  // text that is not UTF-8 decodes with replacement characters
        return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(it.data.data()),
                                    static_cast<Py_ssize_t>(it.count), "replace");
    // strchr also matches the terminating NUL of its set, so a '\0' code has to be rejected
    // separately.
    if (std::strchr("BILTXFD", it.type) == nullptr || it.type == '\0') {
        PyErr_Format(PyExc_ValueError, "unknown code '%c'", it.type);
        return nullptr;
    }
    if (it.count == 1) return element(it, 0);
    // A count of 0 gives an empty list rather than a number.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(it.count));
    if (list == nullptr) return nullptr;
    for (uint64_t i = 0; i < it.count; ++i) {
        PyObject* v = element(it, i);
        if (v == nullptr) {
            // The partly filled list still holds NULL slots, and list deallocation skips them.
            // This drops the elements already stored along with the list.
            Py_DECREF(list);
            return nullptr;
        }
        // PyList_SET_ITEM steals the reference, so v is not released here.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
    }
    return list;
}

// Builds a dict from three index-based core accessors, shared by keywords and header. what and
// tag_fn serve only the error message. A repeated tag overwrites the earlier value, because
// PyDict_SetItem replaces the entry.
PyObject* item_dict(const vx::kymo_reader_t* r, const char* what,
                    size_t (*count)(const vx::kymo_reader_t*),
                    const char* (*tag)(const vx::kymo_reader_t*, size_t),
                    const vx::kymo_reader_item_t* (*item)(const vx::kymo_reader_t*, size_t),
                    const char* tag_fn) {
    PyObject* d = PyDict_New();
    if (d == nullptr) return nullptr;
    const size_t n = count(r);
    for (size_t i = 0; i < n; ++i) {
        const char* t = tag(r, i);
        const vx::kymo_reader_item_t* it = item(r, i);
        // A null from the core at an index in range becomes a RuntimeError naming the accessor and
        // the index. The partial dict is discarded.
        if (t == nullptr || it == nullptr) {
            PyErr_Format(PyExc_RuntimeError, "%s: %s returned NULL at index %zu", what, tag_fn, i);
            Py_DECREF(d);
            return nullptr;
        }
        // Tags decode with replacement characters, so bytes that are not UTF-8 never fail. key is
        // null only when the allocation fails.
        PyObject* key = PyUnicode_DecodeUTF8(t, static_cast<Py_ssize_t>(std::strlen(t)), "replace");
        // Each step runs only if the one before it succeeded. rc is -1 when either failed, and the
        // error is already set by the failing call.
        PyObject* value = key ? item_value(*it) : nullptr;
        const int rc = value ? PyDict_SetItem(d, key, value) : -1;
        // PyDict_SetItem does not steal references, so both are released on every pass, success or
        // failure.
        Py_XDECREF(key);
        Py_XDECREF(value);
        if (rc < 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    return d;
}

// R::Call is false once the reader is closed, and the getter then returns null with the destroyed
// error. Each access builds a new dict, so editing the returned dict never changes the reader.
PyObject* get_keywords(PyObject* self, void*) {
    R::Call call(self);
    if (!call) return nullptr;
    auto* r = call.core();
    return item_dict(r, "keywords", vx::kymo_reader_keyword_count, vx::kymo_reader_keyword_tag,
                         vx::kymo_reader_keyword_item, "kymo_reader_keyword_tag");
}
// Same pattern as get_keywords, over the header accessors. A non-BLUE capture gives an empty dict.
PyObject* get_header(PyObject* self, void*) {
    R::Call call(self);
    if (!call) return nullptr;
    auto* r = call.core();
    return item_dict(r, "header", vx::kymo_reader_header_count, vx::kymo_reader_header_tag,
                         vx::kymo_reader_header_item, "kymo_reader_header_tag");
}

// Docstrings of module kymo_reader (included by kymo_reader.cpp).
#define OPEN SETUP ">>> r = Reader(path, sample_type='ci16')\n"
// Defines name##_doc by concatenating the summary, the type line, a Raises section for use after
// close, and an example that starts from OPEN. For example, PROP(fs, ...) yields fs_doc.
#define PROP(name, summary, type, example_lines)                                          \
    PyDoc_STRVAR(name##_doc, summary "\n\n" type "\n\n" "Raises\n------\n" VX_DESTROYED_AFTER("close") "\n" "Example\n-------\n" \
                 OPEN example_lines)

PyDoc_STRVAR(reader_doc,
"Read an IQ capture as unit-scale complex64, whatever its wire type.\n\n"
"The container is recognised from the file itself: a BLUE header control block\n"
"(attached, or detached with a ``.det`` payload), a SigMF ``.sigmf-data`` file\n"
"with its ``.sigmf-meta``, CSV text (one sample per row), or headerless raw\n"
"samples. Integers are scaled to [-1, 1) (int16 by 2**-15 and so on).\n\n"
"Only regular files open (a FIFO or a device is refused without waiting). A\n"
"``.sigmf-meta`` path opens the recording it describes. A CSV whose first line\n"
"is not numeric skips that header line; a malformed row ends the capture.\n\n"
"Parameters\n----------\n"
"path : str, bytes or os.PathLike\n"
"sample_type : str\n    \"auto\", \"cf32\", \"cf64\", \"ci32\", \"ci16\", \"ci8\", \"f32\", \"f64\", \"i32\",\n"
"    \"i16\" or \"i8\". Used only by raw and CSV captures; \"auto\" takes the type\n"
"    from a ``<path>.sigmf-meta`` sidecar, else cf32.\n"
"endian : str\n    \"le\" or \"be\"; a hint for raw captures only.\n"
"channel : int\n    The channel of a multi-channel SigMF recording (``core:num_channels``)\n"
"    to read; lengths, positions and seeks then count samples of that channel.\n"
"    0 for every other capture.\n\n"
"Raises\n------\nValueError\n    For an unknown ``sample_type`` or ``endian`` (checked before the file is\n"
"    touched), or \"cannot open capture: ...\" when the file is missing, its type\n"
"    is not recognised, it is not a regular file, its BLUE format is\n"
"    unsupported, or it has no such channel.\n\n"
"Example\n-------\n" OPEN
">>> r.file_type, r.sample_type, r.num_samples\n('raw', 'ci16', 3)\n"
">>> r.read(3).tolist()\n[(0.5-1j), 0.25j, (-0.5+0.5j)]\n>>> r.close()\n");

PyDoc_STRVAR(reset_doc,
"Rewind to the first sample.\n\n"
"Returns\n-------\nNone\n\n" "Raises\n------\n" VX_DESTROYED_AFTER("close") "\n"
"Example\n-------\n" OPEN ">>> _ = r.read(2); r.reset()\n>>> r.position, r.read(1).tolist()\n"
"(0, [(0.5-1j)])\n");

PyDoc_STRVAR(read_doc,
"The next up to ``count`` samples; fewer at the end, empty once exhausted.\n\n"
"A declared BLUE payload ends at its declared size even when the file holds\n"
"more; a partial sample at the end of the file is never consumed.\n\n"
"Parameters\n----------\ncount : int\n"
"out : numpy.ndarray of complex64, optional\n    At least ``count`` elements; the result is a view of its start, so a\n"
"    loop with ``out`` allocates no sample buffer.\n\n"
"Returns\n-------\nnumpy.ndarray of complex64\n\n"
"Raises\n------\nTypeError\n    For an unsuitable ``out``.\nValueError\n    \"out has N elements, need >= M\".\n"
VX_DESTROYED_AFTER("close") "\n"
"Example\n-------\n" OPEN ">>> buf = np.empty(2, np.complex64)\n"
">>> while len(block := r.read(2, out=buf)):\n...     print(block.tolist())\n"
"[(0.5-1j), 0.25j]\n[(-0.5+0.5j)]\n");

PyDoc_STRVAR(read_max_out_doc,
"Capacity ``read(n)`` needs: n.\n\n"
"Parameters\n----------\nn : int\n\nReturns\n-------\nint\n\n" "Raises\n------\n" VX_DESTROYED_AFTER("close") "\n"
"Example\n-------\n" OPEN ">>> r.read_max_out(256)\n256\n");

// Worked example with a 100 ms timeout: the first call returns the three stored samples. The
// second waits one 100 ms slice, returns empty, and sets ending to "timeout".
PyDoc_STRVAR(read_follow_doc,
"Read a capture another process is still writing.\n\n"
"Blocks (without the interpreter lock) until at least one whole sample has\n"
"arrived and returns up to ``count`` of them; never a partial sample (a CSV is\n"
"followed row by row, a row once its line has ended). An empty\n"
"result means the capture ended, and ``ending`` says how: \"eof\" (a BLUE\n"
"writer patched ``data_size`` and the payload has been read), \"timeout\"\n"
"(``follow_timeout_ms`` passed without data) or \"interrupted\" (a stop was\n"
"requested through ``vexmor.interrupt`` and ``follow_grace_ms`` passed without\n"
"the writer's end marker). Waits are in 100 ms slices; 0 budgets wait forever.\n\n" VX_LOCK_FREE_DOC
"Parameters\n----------\ncount : int\nout : numpy.ndarray of complex64, optional\n\n"
"Returns\n-------\nnumpy.ndarray of complex64\n\n"
"Raises\n------\nTypeError\n    For an unsuitable ``out``.\nValueError\n    \"out has N elements, need >= M\".\n"
VX_DESTROYED_AFTER("close") "\n"
"Example\n-------\n" OPEN ">>> r.follow_timeout_ms = 100\n>>> r.read_follow(8).tolist()\n"
"[(0.5-1j), 0.25j, (-0.5+0.5j)]\n>>> len(r.read_follow(8)), r.ending\n(0, 'timeout')\n");

PyDoc_STRVAR(read_follow_max_out_doc,
"Capacity ``read_follow(n)`` needs: n.\n\n"
"Parameters\n----------\nn : int\n\nReturns\n-------\nint\n\n" "Raises\n------\n" VX_DESTROYED_AFTER("close") "\n"
"Example\n-------\n" OPEN ">>> r.read_follow_max_out(64)\n64\n");

// The leading "close($self, /)\n--\n\n" is the signature header CPython reads into
// __text_signature__. close is registered directly as METH_NOARGS rather than through py::method.
PyDoc_STRVAR(close_doc,
"close($self, /)\n--\n\nClose the capture (same as ``destroy``). Idempotent.\n\n"
"Returns\n-------\nNone\n\nRaises\n------\nRuntimeError\n"
"    If a ``read_follow`` on another thread is still using the reader.\n\n"
"Example\n-------\n" OPEN ">>> r.close(); r.close()\n>>> r.read()\nTraceback (most recent call last):\n"
"...\nRuntimeError: destroyed\n");

PyDoc_STRVAR(seek_doc,
"Move to sample ``index`` (``num_samples`` lands at the end).\n\n"
"Parameters\n----------\nindex : int\n\nReturns\n-------\nNone\n\n"
"Raises\n------\nValueError\n    \"seek: index is negative, or past the end of the capture\n"
"    (0 <= index <= num_samples) (rc=-4)\"; the position is then unchanged.\n"
VX_DESTROYED_AFTER("close") "\n"
"Example\n-------\n" OPEN ">>> r.seek(2)\n>>> r.read(5).tolist()\n[(-0.5+0.5j)]\n"
">>> r.seek(4)\nTraceback (most recent call last):\n...\nValueError: seek: index is negative, "
"or past the end of the capture (0 <= index <= num_samples) (rc=-4)\n");

PyDoc_STRVAR(seek_time_doc,
"Move to the sample nearest ``seconds`` after the first one (round(fs * seconds)).\n\n"
"Parameters\n----------\nseconds : float\n\nReturns\n-------\nNone\n\n"
"Raises\n------\nValueError\n    \"seek_time: the capture declares no sample rate ... (rc=-4)\" when\n"
"    ``fs_source`` is \"none\", or the time is negative, not finite or past the end.\n"
VX_DESTROYED_AFTER("close") "\n"
"Example\n-------\n" SETUP
">>> import json\n>>> with open(path + '.sigmf-meta', 'w') as f:\n"
"...     json.dump({'global': {'core:datatype': 'ci16_le', 'core:sample_rate': 1000.0}}, f)\n"
">>> r = Reader(path)\n>>> r.seek_time(0.002)\n>>> r.position\n2\n");

// The setter converts to uint32_t, so negative values or values above 4294967295 raise
// OverflowError.
PROP(follow_timeout, "Milliseconds ``read_follow`` waits for data before giving up (0: forever).",
     "int, settable (0..4294967295; OverflowError outside)", ">>> r.follow_timeout_ms = 250\n>>> r.follow_timeout_ms\n250\n");
PROP(follow_grace,
     "Milliseconds ``read_follow`` keeps waiting for the writer's end marker after a\n"
     "stop was requested (0: forever).",
     "int, settable (0..4294967295; OverflowError outside)", ">>> r.follow_grace_ms\n0\n");
PROP(ending, "Why the last ``read_follow`` came back empty: \"none\", \"eof\", \"timeout\" or\n"
     "\"interrupted\".", "str", ">>> r.ending\n'none'\n");
PROP(file_type, "The container: \"raw\", \"csv\", \"blue\" or \"sigmf\".", "str",
     ">>> r.file_type\n'raw'\n");
PROP(sample_type, "The resolved sample type (never \"auto\"), for example \"ci16\".", "str",
     ">>> r.sample_type\n'ci16'\n");
PROP(mode, "\"complex\" (interleaved I, Q) or \"scalar\" (imaginary part 0).", "str",
     ">>> r.mode\n'complex'\n");
PROP(endian, "Byte order of the samples: \"le\" or \"be\".", "str", ">>> r.endian\n'le'\n");
PROP(fs, "Sample rate in Hz, 0.0 when the capture declares none.", "float", ">>> r.fs\n0.0\n");
PROP(fc, "Centre frequency in Hz, 0.0 when the capture declares none.", "float",
     ">>> r.fc\n0.0\n");
PROP(fs_source, "Where ``fs`` came from: \"none\", \"xdelta\" (BLUE) or \"core:sample_rate\"\n"
     "(SigMF or a sidecar).", "str", ">>> r.fs_source\n'none'\n");
PROP(t0, "Start time in seconds since the UNIX epoch, 0.0 when not declared.", "float",
     ">>> r.t0\n0.0\n");
PROP(t0_source, "Where ``t0`` came from: \"none\", \"timecode\" (BLUE) or \"sigmf\".", "str",
     ">>> r.t0_source\n'none'\n");
PROP(num_samples, "Samples in the capture (a CSV counts its rows on first use, without moving).",
     "int", ">>> r.num_samples\n3\n");
PROP(fc_source, "Where ``fc`` came from: \"none\", \"FREQ\", \"RF_FREQ\", \"CENTER_FREQ\", \"F_C\"\n"
     "(BLUE keywords) or \"core:frequency\" (SigMF).", "str", ">>> r.fc_source\n'none'\n");
PROP(trailing_bytes, "Bytes of a partial sample at the end of the payload.", "int",
     ">>> r.trailing_bytes\n0\n");
PROP(keywords,
     "BLUE keywords (ASCII keywords, then the extended header) as a dict: text as\n"
     "str, one number as int or float, several as a list. Empty for other captures.",
     "dict", ">>> r.keywords\n{}\n");
PROP(header, "The BLUE header control block field by field as a dict; empty for other\n"
     "captures.", "dict", ">>> r.header\n{}\n");
PROP(position, "Samples consumed since the first one.", "int",
     ">>> _ = r.read(2)\n>>> r.position\n2\n");

PyDoc_STRVAR(module_doc,
"KymoReader module.\n\n"
"``Reader`` reads BLUE, SigMF, raw and CSV captures as unit-scale complex64,\n"
"with their metadata, random access by sample or time, and a follow mode for\n"
"captures that another process is still writing. A stop requested through\n"
"``vexmor.interrupt.Interrupt`` ends a waiting ``read_follow``.\n\n"
"Example\n-------\n" OPEN ">>> r.read(2).tolist()\n[(0.5-1j), 0.25j]\n");

// Builds the table once in static storage. read and read_follow take count (default 1) and out
// (default None) by keyword. The two max_out forms are positional-only, and close is a bare
// METH_NOARGS entry bound to R::destroy.
PyMethodDef* reader_methods() {
    static PyMethodDef table[] = {
        py::method<R::run<vx::kymo_reader_reset>>("reset", reset_doc),
        py::method<reader_read_any<false>>("read", read_doc, py::Keywords,
                                           py::opt("count", 1), py::opt("out", py::none)),
        py::method<reader_max_out<false>>("read_max_out", read_max_out_doc, py::Positional,
                                          py::arg("n")),
        py::method<reader_read_any<true>>("read_follow", read_follow_doc, py::Keywords,
                                          py::opt("count", 1), py::opt("out", py::none)),
        py::method<reader_max_out<true>>("read_follow_max_out", read_follow_max_out_doc,
                                         py::Positional, py::arg("n")),
        {"close", (PyCFunction)R::destroy, METH_NOARGS, close_doc},
        VX_LIFECYCLE_METHODS(R),
        py::method<reader_seek>("seek", seek_doc, py::Keywords, py::arg("index")),
        py::method<reader_seek_time>("seek_time", seek_time_doc, py::Keywords, py::arg("seconds")),
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

// Only follow_timeout_ms and follow_grace_ms have setters; every other entry has a null setter, so
// CPython raises AttributeError on assignment. keywords and header use hand-written getters
// because they build dicts rather than convert one value.
PyGetSetDef reader_getset[] = {
    {"follow_timeout_ms", R::getter<vx::kymo_reader_follow_timeout_ms, PyLong_FromUnsignedLong>,
     R::setter<vx::kymo_reader_set_follow_timeout_ms, uint32_t>, follow_timeout_doc, nullptr},
    {"follow_grace_ms", R::getter<vx::kymo_reader_follow_grace_ms, PyLong_FromUnsignedLong>,
     R::setter<vx::kymo_reader_set_follow_grace_ms, uint32_t>, follow_grace_doc, nullptr},
    {"ending", R::enum_getter<vx::kymo_reader_get_ending, kEnding>, nullptr, ending_doc, nullptr},
    {"file_type", R::enum_getter<vx::kymo_reader_file_type, kFileType>, nullptr, file_type_doc, nullptr},
    {"sample_type", R::enum_getter<vx::kymo_reader_stype, kSampleType>, nullptr, sample_type_doc,
     nullptr},
    {"mode", R::enum_getter<vx::kymo_reader_mode, kMode>, nullptr, mode_doc, nullptr},
    {"endian", R::enum_getter<vx::kymo_reader_endian, kEndian>, nullptr, endian_doc, nullptr},
    {"fs", R::getter<vx::kymo_reader_fs, PyFloat_FromDouble>, nullptr, fs_doc, nullptr},
    {"fc", R::getter<vx::kymo_reader_fc, PyFloat_FromDouble>, nullptr, fc_doc, nullptr},
    {"fs_source", R::enum_getter<vx::kymo_reader_fs_source, kFsSource>, nullptr, fs_source_doc, nullptr},
    {"t0", R::getter<vx::kymo_reader_t0, PyFloat_FromDouble>, nullptr, t0_doc, nullptr},
    {"t0_source", R::enum_getter<vx::kymo_reader_t0_source, kT0Source>, nullptr, t0_source_doc, nullptr},
    {"num_samples", R::getter<vx::kymo_reader_num_samples, PyLong_FromUnsignedLongLong>, nullptr,
     num_samples_doc, nullptr},
    {"fc_source", R::enum_getter<vx::kymo_reader_fc_source, kFcSource>, nullptr, fc_source_doc, nullptr},
    {"trailing_bytes", R::getter<vx::kymo_reader_get_trailing_bytes, PyLong_FromUnsignedLongLong>,
     nullptr, trailing_bytes_doc, nullptr},
    {"keywords", get_keywords, nullptr, keywords_doc, nullptr},
    {"header", get_header, nullptr, header_doc, nullptr},
    {"position", R::getter<vx::kymo_reader_position, PyLong_FromUnsignedLongLong>, nullptr, position_doc,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// m_size -1 declares a module whose state lives in globals, here g_stop, rather than in per-module
// state.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "kymo_reader", module_doc, -1, nullptr,
                          nullptr, nullptr, nullptr, nullptr};

// Binds the process-wide stop flag published by the interrupt module.
bool bind_stop_flag() {
    // Imports the interrupt module, takes its capsule attribute and extracts the pointer. Each
    // failure returns false with the Python error already set.
    PyObject* mod = PyImport_ImportModule(vx::VX_PROCGLOBAL_MODULE);
    if (mod == nullptr) return false;
    PyObject* cap = PyObject_GetAttrString(mod, vx::VX_PROCGLOBAL_ATTR);
    Py_DECREF(mod);
    if (cap == nullptr) return false;
    // PyCapsule_GetPointer returns null and sets an error when the capsule's name differs from the
    // expected one.
    void* p = PyCapsule_GetPointer(cap, vx::VX_PROCGLOBAL_CAPSULE);
    Py_DECREF(cap);
    if (p == nullptr) return false;
    // The swap happens only after every step has succeeded, so a failed bind never leaves g_stop
    // pointing at a bad record.
    g_stop = static_cast<vx::vx_procglobal_t*>(p);
    return true;
}

}  // namespace

// Creates the module with its one type, Reader, whose constructor takes path, sample_type
// ("auto"), endian ("le") and channel (0). It then binds the shared stop flag.
PyMODINIT_FUNC PyInit_kymo_reader(void) {
    PyObject* m = py::create_module(
        &module_def,
        {{"Reader", R::make("kymo_reader.Reader",
                            py::constructor_doc<reader_init>(
                                "Reader", reader_doc,
                                py::arg("path"), py::opt("sample_type", "auto", "\"auto\""),
                                py::opt("endian", "le", "\"le\""),
                                py::opt("channel", 0)),
                            reader_methods(), reader_getset, py::constructor_entry<reader_init>)}});
    // If binding fails, Py_CLEAR drops the new module and nulls m, so the import raises the bind
    // error instead of yielding readers that cannot be interrupted.
    if (m != nullptr && !bind_stop_flag()) Py_CLEAR(m);
    return m;
}
