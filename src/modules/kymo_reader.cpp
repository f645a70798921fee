// Module kymo_reader: Reader, capture reading (BLUE, SigMF, raw, CSV, live follow).
#define VX_BINDING_MAIN
#include "binding/frame.hpp"
#include <cstring>

#include "interrupt/procglobal.hpp"
#include "reader/reader.hpp"

namespace {

namespace py = vx::py;
using vx::cf32;

// The stop flag every reader polls: this module's own idle record until the
// interrupt module's record is bound at import.
vx::vx_procglobal_t g_own_record{{0}, {vx::VX_DEFAULT_LATENCY_MS}};
vx::vx_procglobal_t* g_stop = &g_own_record;

int stop_requested() { return g_stop->flag.load(std::memory_order_acquire) != 0 ? 1 : 0; }

#define IMPORT ">>> from vexmor.kymo_reader import Reader\n"
// Writes a small ci16 raw capture to `path` (doctest setup).
#define SETUP                                                                  \
    ">>> import os, tempfile, numpy as np\n" IMPORT                            \
    ">>> tmp = tempfile.TemporaryDirectory()\n"                                \
    ">>> path = os.path.join(tmp.name, 'capture.ci16')\n"                      \
    ">>> np.array([16384, -32768, 0, 8192, -16384, 16384], np.int16).tofile(path)\n"

struct ReaderTraits {
    using core_t = vx::kymo_reader_t;
    static constexpr const char* create_name = "kymo_reader_open";
    static constexpr const char* example = SETUP ">>> obj = Reader(path, sample_type='ci16')\n";
    static void free(core_t* r) { vx::kymo_reader_close(r); }
};
using R = py::Frame<ReaderTraits>;

const std::initializer_list<const char*> kSampleTypes = {"cf32", "cf64", "ci32", "ci16", "ci8",
                                                         "f32",  "f64",  "i32",  "i16",  "i8"};

int reader_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"path", "sample_type", "endian", nullptr};
    PyObject* path = nullptr;
    const char* stype = "auto";
    const char* endian = "le";
    R::Init init(self);
    if (!init) return -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O&|ss:Reader", const_cast<char**>(kw),
                                     PyUnicode_FSConverter, &path, &stype, &endian))
        return -1;
    int stype_code, endian_code;
    const bool ok =
        py::parse_enum(stype, "sample_type",
                       {"auto", "cf32", "cf64", "ci32", "ci16", "ci8", "f32", "f64", "i32", "i16",
                        "i8"},
                       &stype_code) &&
        py::parse_enum(endian, "endian", {"le", "be"}, &endian_code);
    if (!ok) {
        Py_DECREF(path);
        return -1;
    }
    vx::kymo_reader_t* r = vx::kymo_reader_open(PyBytes_AS_STRING(path), stype_code - 1,
                                                static_cast<uint32_t>(endian_code));
    Py_DECREF(path);
    if (r == nullptr) {
        PyErr_SetString(PyExc_ValueError,
                        "cannot open capture: no such file, unrecognised file type, or an "
                        "unsupported BLUE format mode (only S and C are supported)");
        return -1;
    }
    vx::kymo_reader_set_stop_query(r, stop_requested);
    return init.install(r);
}

constexpr auto reader_reset = R::call<vx::kymo_reader_reset>;

// read and read_follow: the count form with an optional out.
template <bool Follow>
PyObject* reader_read_any(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"count", "out", nullptr};
    Py_ssize_t count = 1;
    PyObject* out = Py_None;
    R::Call call(self);
    if (!call) return nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, Follow ? "|nO:read_follow" : "|nO:read",
                                     const_cast<char**>(kw), &count, &out))
        return nullptr;
    vx::kymo_reader_t* r = call.core();
    const size_t want = static_cast<size_t>(count);
    py::Output y;
    const size_t cap = Follow ? vx::kymo_reader_read_follow_max_out(r, want)
                              : vx::kymo_reader_read_max_out(r, want);
    if (!y.prepare(out, NPY_COMPLEX64, cap)) return nullptr;
    size_t n;
    if constexpr (Follow) {
        cf32* dst = y.data<cf32>();
        const size_t len = y.capacity();
        n = call.unlocked([&] { return vx::kymo_reader_read_follow(r, want, dst, len); });
    } else {
        n = vx::kymo_reader_read(r, want, y.data<cf32>(), y.capacity());
    }
    return y.finish(n);
}

template <bool Follow>
PyObject* reader_max_out(PyObject* self, PyObject* args) {
    Py_ssize_t n;
    R::Call call(self);
    if (!call) return nullptr;
    if (!PyArg_ParseTuple(args, Follow ? "n:read_follow_max_out" : "n:read_max_out", &n))
        return nullptr;
    vx::kymo_reader_t* r = call.core();
    const size_t want = static_cast<size_t>(n);
    return PyLong_FromSize_t(Follow ? vx::kymo_reader_read_follow_max_out(r, want)
                                    : vx::kymo_reader_read_max_out(r, want));
}

PyObject* reader_seek(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"index", nullptr};
    long long index;
    R::Call call(self);
    if (!call) return nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "L:seek", const_cast<char**>(kw), &index))
        return nullptr;
    const int rc = vx::kymo_reader_seek(call.core(), index);
    if (rc != 0)
        return py::refuse(
            "seek: index is negative, or past the end of the capture (0 <= index <= num_samples)",
            rc);
    Py_RETURN_NONE;
}

PyObject* reader_seek_time(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"seconds", nullptr};
    double seconds;
    R::Call call(self);
    if (!call) return nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "d:seek_time", const_cast<char**>(kw), &seconds))
        return nullptr;
    const int rc = vx::kymo_reader_seek_time(call.core(), seconds);
    if (rc != 0)
        return py::refuse(
            "seek_time: the capture declares no sample rate (fs_source is 'none' -- raw and CSV "
            "always), or the time is negative, not finite, or past the end",
            rc);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------- properties

PyObject* get_follow_timeout(PyObject* self, void*) {
    R::Call call(self);
    if (!call) return nullptr;
    auto* r = call.core();
    return PyLong_FromUnsignedLong(r->follow_timeout_ms);
}
int set_follow_timeout(PyObject* self, PyObject* value, void*) {
    R::Call call(self);
    uint32_t v;
    if (!call || !py::parse_setter_u32(value, &v)) return -1;
    call.core()->follow_timeout_ms = v;
    return 0;
}
PyObject* get_follow_grace(PyObject* self, void*) {
    R::Call call(self);
    if (!call) return nullptr;
    auto* r = call.core();
    return PyLong_FromUnsignedLong(r->follow_grace_ms);
}
int set_follow_grace(PyObject* self, PyObject* value, void*) {
    R::Call call(self);
    uint32_t v;
    if (!call || !py::parse_setter_u32(value, &v)) return -1;
    call.core()->follow_grace_ms = v;
    return 0;
}

PyObject* get_ending(PyObject* self, void*) {
    R::Call call(self);
    if (!call) return nullptr;
    auto* r = call.core();
    return py::enum_string(vx::kymo_reader_get_ending(r), "ending", "follow_end",
                               {"none", "eof", "timeout", "interrupted"});
}
PyObject* get_file_type(PyObject* self, void*) {
    R::Call call(self);
    if (!call) return nullptr;
    auto* r = call.core();
    return py::enum_string(r->file_type, "file_type", "ftype", {"raw", "csv", "blue", "sigmf"});
}
PyObject* get_sample_type(PyObject* self, void*) {
    R::Call call(self);
    if (!call) return nullptr;
    auto* r = call.core();
    return py::enum_string(vx::kymo_reader_stype(r), "sample_type", "stype", kSampleTypes);
}
PyObject* get_mode(PyObject* self, void*) {
    R::Call call(self);
    if (!call) return nullptr;
    auto* r = call.core();
    return py::enum_string(r->mode, "mode", "sample_mode", {"complex", "scalar"});
}
PyObject* get_endian(PyObject* self, void*) {
    R::Call call(self);
    if (!call) return nullptr;
    auto* r = call.core();
    return py::enum_string(r->endian, "endian", "endian", {"le", "be"});
}
PyObject* get_fs(PyObject* self, void*) {
    R::Call call(self);
    if (!call) return nullptr;
    auto* r = call.core();
    return PyFloat_FromDouble(r->fs);
}
PyObject* get_fc(PyObject* self, void*) {
    R::Call call(self);
    if (!call) return nullptr;
    auto* r = call.core();
    return PyFloat_FromDouble(r->fc);
}
PyObject* get_fs_source(PyObject* self, void*) {
    R::Call call(self);
    if (!call) return nullptr;
    auto* r = call.core();
    return py::enum_string(r->fs_source, "fs_source", "fs_source",
                               {"none", "xdelta", "core:sample_rate"});
}
PyObject* get_t0(PyObject* self, void*) {
    R::Call call(self);
    if (!call) return nullptr;
    auto* r = call.core();
    return PyFloat_FromDouble(r->t0);
}
PyObject* get_t0_source(PyObject* self, void*) {
    R::Call call(self);
    if (!call) return nullptr;
    auto* r = call.core();
    return py::enum_string(r->t0_source, "t0_source", "t0_source",
                               {"none", "timecode", "sigmf"});
}
PyObject* get_num_samples(PyObject* self, void*) {
    R::Call call(self);
    if (!call) return nullptr;
    auto* r = call.core();
    return PyLong_FromUnsignedLongLong(vx::kymo_reader_num_samples(r));
}
PyObject* get_fc_source(PyObject* self, void*) {
    R::Call call(self);
    if (!call) return nullptr;
    auto* r = call.core();
    return py::enum_string(r->fc_source, "fc_source", "fc_source",
                               {"none", "FREQ", "RF_FREQ", "CENTER_FREQ", "F_C", "core:frequency"});
}
PyObject* get_trailing_bytes(PyObject* self, void*) {
    R::Call call(self);
    if (!call) return nullptr;
    auto* r = call.core();
    return PyLong_FromUnsignedLongLong(vx::kymo_reader_get_trailing_bytes(r));
}
PyObject* get_position(PyObject* self, void*) {
    R::Call call(self);
    if (!call) return nullptr;
    auto* r = call.core();
    return PyLong_FromUnsignedLongLong(r->position);
}

// One element of an item as a Python number.
PyObject* element(const vx::kymo_reader_item_t& it, uint64_t i) {
    const uint8_t* p = it.data.data() + i * it.elem_size;
    switch (it.type) {
        case 'B': return PyLong_FromLong(static_cast<int8_t>(*p));
        case 'I': { int16_t v; std::memcpy(&v, p, 2); return PyLong_FromLong(v); }
        case 'L': case 'T': { int32_t v; std::memcpy(&v, p, 4); return PyLong_FromLong(v); }
        case 'X': { int64_t v; std::memcpy(&v, p, 8); return PyLong_FromLongLong(v); }
        case 'F': { float v; std::memcpy(&v, p, 4); return PyFloat_FromDouble(v); }
        case 'D': { double v; std::memcpy(&v, p, 8); return PyFloat_FromDouble(v); }
        default: return nullptr;
    }
}

PyObject* item_value(const vx::kymo_reader_item_t& it) {
    if (it.type == 'A')  // text that is not UTF-8 decodes with replacement characters
        return PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(it.data.data()),
                                    static_cast<Py_ssize_t>(it.count), "replace");
    if (std::strchr("BILTXFD", it.type) == nullptr || it.type == '\0') {
        PyErr_Format(PyExc_ValueError, "unknown code '%c'", it.type);
        return nullptr;
    }
    if (it.count == 1) return element(it, 0);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(it.count));
    if (list == nullptr) return nullptr;
    for (uint64_t i = 0; i < it.count; ++i) {
        PyObject* v = element(it, i);
        if (v == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
    }
    return list;
}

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
        if (t == nullptr || it == nullptr) {
            PyErr_Format(PyExc_RuntimeError, "%s: %s returned NULL at index %zu", what, tag_fn, i);
            Py_DECREF(d);
            return nullptr;
        }
        PyObject* key = PyUnicode_DecodeUTF8(t, static_cast<Py_ssize_t>(std::strlen(t)), "replace");
        PyObject* value = key ? item_value(*it) : nullptr;
        const int rc = value ? PyDict_SetItem(d, key, value) : -1;
        Py_XDECREF(key);
        Py_XDECREF(value);
        if (rc < 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    return d;
}

PyObject* get_keywords(PyObject* self, void*) {
    R::Call call(self);
    if (!call) return nullptr;
    auto* r = call.core();
    return item_dict(r, "keywords", vx::kymo_reader_keyword_count, vx::kymo_reader_keyword_tag,
                         vx::kymo_reader_keyword_item, "kymo_reader_keyword_tag");
}
PyObject* get_header(PyObject* self, void*) {
    R::Call call(self);
    if (!call) return nullptr;
    auto* r = call.core();
    return item_dict(r, "header", vx::kymo_reader_header_count, vx::kymo_reader_header_tag,
                         vx::kymo_reader_header_item, "kymo_reader_header_tag");
}

#include "modules/kymo_reader_docs.inc"

PyMethodDef reader_methods[] = {
    {"reset", (PyCFunction)reader_reset, METH_NOARGS, reset_doc},
    {"read", (PyCFunction)(void (*)(void))reader_read_any<false>, METH_VARARGS | METH_KEYWORDS,
     read_doc},
    {"read_max_out", (PyCFunction)reader_max_out<false>, METH_VARARGS, read_max_out_doc},
    {"read_follow", (PyCFunction)(void (*)(void))reader_read_any<true>,
     METH_VARARGS | METH_KEYWORDS, read_follow_doc},
    {"read_follow_max_out", (PyCFunction)reader_max_out<true>, METH_VARARGS,
     read_follow_max_out_doc},
    {"close", (PyCFunction)R::destroy, METH_NOARGS, close_doc},
    VX_LIFECYCLE_METHODS(R),
    {"seek", (PyCFunction)(void (*)(void))reader_seek, METH_VARARGS | METH_KEYWORDS, seek_doc},
    {"seek_time", (PyCFunction)(void (*)(void))reader_seek_time, METH_VARARGS | METH_KEYWORDS,
     seek_time_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef reader_getset[] = {
    {"follow_timeout_ms", get_follow_timeout, set_follow_timeout, follow_timeout_doc, nullptr},
    {"follow_grace_ms", get_follow_grace, set_follow_grace, follow_grace_doc, nullptr},
    {"ending", get_ending, nullptr, ending_doc, nullptr},
    {"file_type", get_file_type, nullptr, file_type_doc, nullptr},
    {"sample_type", get_sample_type, nullptr, sample_type_doc, nullptr},
    {"mode", get_mode, nullptr, mode_doc, nullptr},
    {"endian", get_endian, nullptr, endian_doc, nullptr},
    {"fs", get_fs, nullptr, fs_doc, nullptr},
    {"fc", get_fc, nullptr, fc_doc, nullptr},
    {"fs_source", get_fs_source, nullptr, fs_source_doc, nullptr},
    {"t0", get_t0, nullptr, t0_doc, nullptr},
    {"t0_source", get_t0_source, nullptr, t0_source_doc, nullptr},
    {"num_samples", get_num_samples, nullptr, num_samples_doc, nullptr},
    {"fc_source", get_fc_source, nullptr, fc_source_doc, nullptr},
    {"trailing_bytes", get_trailing_bytes, nullptr, trailing_bytes_doc, nullptr},
    {"keywords", get_keywords, nullptr, keywords_doc, nullptr},
    {"header", get_header, nullptr, header_doc, nullptr},
    {"position", get_position, nullptr, position_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "kymo_reader", module_doc, -1, nullptr,
                          nullptr, nullptr, nullptr, nullptr};

// Binds the process-wide stop flag published by the interrupt module.
bool bind_stop_flag() {
    PyObject* mod = PyImport_ImportModule(vx::VX_PROCGLOBAL_MODULE);
    if (mod == nullptr) return false;
    PyObject* cap = PyObject_GetAttrString(mod, vx::VX_PROCGLOBAL_ATTR);
    Py_DECREF(mod);
    if (cap == nullptr) return false;
    void* p = PyCapsule_GetPointer(cap, vx::VX_PROCGLOBAL_CAPSULE);
    Py_DECREF(cap);
    if (p == nullptr) return false;
    g_stop = static_cast<vx::vx_procglobal_t*>(p);
    return true;
}

}  // namespace

PyMODINIT_FUNC PyInit_kymo_reader(void) {
    PyObject* m = py::create_module(
        &module_def, {{"Reader", R::make("kymo_reader.Reader", reader_doc, reader_methods,
                                         reader_getset, reader_init)}});
    if (m != nullptr && !bind_stop_flag()) Py_CLEAR(m);
    return m;
}
