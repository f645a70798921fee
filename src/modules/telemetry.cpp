// Module telemetry: Context, a probe registry and record ring that producers
// such as autogain.AutoGain write into and Python reads back.
#define VX_BINDING_MAIN
#include "binding/method.hpp"
#include "core/make_core.hpp"

#include <cstring>

#include "telemetry/tlm_context.hpp"

namespace {

namespace py = vx::py;

// The same string must be given to PyCapsule_New and PyCapsule_GetPointer. A producer that unpacks
// `_capsule` with any other name gets no pointer.
constexpr const char* kCapsuleName = "vexmor.telemetry.vx_tlm";

// The context record is owned by its capsule (freed when the last reference
// to the capsule goes), so a producer that holds the capsule can never write
// into freed memory, even after the Context object was destroyed.
struct ContextHandle {
    // One strong reference held by this handle, dropped in ContextTraits::free; other holders of
    // the capsule keep the record alive after that.
    PyObject* capsule;
    // Borrowed from the capsule and valid only while `capsule` is referenced.
    vx::vx_tlm_t* ctx;
};

// Run by Python when the capsule's last reference goes; this is the only place a successfully
// wrapped context record is freed.
void free_capsule(PyObject* capsule) {
    vx::tlm_free(static_cast<vx::vx_tlm_t*>(PyCapsule_GetPointer(capsule, kCapsuleName)));
}

// The steps run in this order so the record always has exactly one owner. The record is wrapped in
// a capsule at once. If the capsule cannot be made, the pending error is cleared and the record is
// freed directly. If the handle cannot be made, the capsule reference is dropped, which frees the
// record through free_capsule. Every failure returns null and leaks nothing.
ContextHandle* handle_create(uint64_t capacity, const uint8_t* tag, size_t tag_len) {
    vx::vx_tlm_t* ctx = vx::tlm_create(capacity, tag, tag_len);
    if (ctx == nullptr) return nullptr;
    PyObject* capsule = PyCapsule_New(ctx, kCapsuleName, free_capsule);
    if (capsule == nullptr) {
        PyErr_Clear();
        vx::tlm_free(ctx);
        return nullptr;
    }
    auto* h = vx::make_core<ContextHandle>([&](ContextHandle& made) {
        made.capsule = capsule;
        made.ctx = ctx;
    });
    // No tlm_free here: releasing the only capsule reference already runs free_capsule.
    if (h == nullptr) Py_DECREF(capsule);
    return h;
}

struct ContextTraits {
    using core_t = ContextHandle;
    static constexpr const char* create_name = "tlm_create";
    static constexpr const char* example =
        ">>> from vexmor.telemetry import Context\n>>> obj = Context(16)\n";
    // Releases only this handle's capsule reference. A producer still holding the capsule keeps
    // the record valid, which is why destroy() never invalidates a producer's pointer.
    static void free(core_t* h) {
        Py_DECREF(h->capsule);
        delete h;
    }
};
using Ctx = py::Frame<ContextTraits>;

// Created once in PyInit_telemetry and kept for the life of the process. ctx_read lends it to
// every array it makes.
PyArray_Descr* g_record_dtype = nullptr;

vx::vx_tlm_t* context(const Ctx::Call& call) { return call.core()->ctx; }

// Both checks run before anything is allocated. The tag limit of 8 matches the S8 `tag` field of
// each record (see make_record_dtype), and the docstring gives the capacity rule as 0 or a power
// of two up to 2**24.
int ctx_init(Ctx::Init& init, py::U64 capacity, py::Buffer tag) {
    if (!vx::tlm_capacity_ok(capacity)) {
        PyErr_Format(PyExc_ValueError,
                     "capacity must be 0 or a power of two up to %llu, got %llu",
                     static_cast<unsigned long long>(vx::TLM_MAX_CAPACITY),
                     static_cast<unsigned long long>(capacity));
        return -1;
    }
    if (tag.size > 8) {
        PyErr_Format(PyExc_ValueError, "tag must be at most 8 bytes, got %zd", tag.size);
        return -1;
    }
    return init.install(handle_create(capacity, reinterpret_cast<const uint8_t*>(tag.data),
                                      static_cast<size_t>(tag.size)));
}

// Takes a snapshot of the pending count, allocates exactly that many records, and has tlm_read
// copy them into the array's buffer, which must match the 16-byte layout of vx_tlm_record_t.
// Records a producer writes after the snapshot stay in the ring for the next read.
PyObject* ctx_read(Ctx::Call& call) {
    npy_intp n = static_cast<npy_intp>(vx::tlm_pending(context(call)));
    // PyArray_NewFromDescr steals a reference to the descriptor even when it fails, so this
    // increment keeps the global dtype alive.
    Py_INCREF(g_record_dtype);
    PyObject* arr = PyArray_NewFromDescr(&PyArray_Type, g_record_dtype, 1, &n, nullptr, nullptr,
                                         0, nullptr);
    if (arr == nullptr) return nullptr;
    auto* out = static_cast<vx::vx_tlm_record_t*>(
        PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)));
    // The array length is fixed at `n` before this call, and the return value of tlm_read is not
    // consulted.
    vx::tlm_read(context(call), out, static_cast<uint64_t>(n));
    return arr;
}

// Exact-name lookup; an unknown name gives -1 (docstring: "rx.level_db" gives 1, "tx.level_db"
// gives -1).
PyObject* ctx_probe_id(Ctx::Call& call, const char* name) {
    return PyLong_FromLong(vx::tlm_probe_find(context(call), name));
}

// There is no Python-style negative indexing: i = -1 raises IndexError instead of meaning the last
// probe. The bounds check must come before `probes[i]` is read.
PyObject* ctx_probe_emitted(Ctx::Call& call, Py_ssize_t i) {
    const vx::vx_tlm_t* c = context(call);
    if (i < 0 || i >= static_cast<Py_ssize_t>(c->probe_count)) {
        PyErr_Format(PyExc_IndexError, "probe index %zd out of range (%u probes)", i,
                     static_cast<unsigned>(c->probe_count));
        return nullptr;
    }
    return PyLong_FromUnsignedLongLong(c->probes[i].emitted);
}

// A getter must return a new reference, so the capsule is increfed; the handle keeps its own
// reference.
PyObject* ctx_capsule(PyObject* self, void*) {
    Ctx::Call call(self);
    if (!call) return nullptr;
    Py_INCREF(call.core()->capsule);
    return call.core()->capsule;
}

// Like every getter below, this returns null when Call fails, for example after destroy(), leaving
// Call's error in place.
PyObject* ctx_probe_count(PyObject* self, void*) {
    Ctx::Call call(self);
    return call ? PyLong_FromUnsignedLong(context(call)->probe_count) : nullptr;
}

PyObject* ctx_probe_names(PyObject* self, void*) {
    Ctx::Call call(self);
    if (!call) return nullptr;
    const vx::vx_tlm_t* c = context(call);
    // PyList_New leaves the slots NULL, and each one is filled exactly once with SET_ITEM, which
    // steals the string reference.
    PyObject* names = PyList_New(c->probe_count);
    for (uint32_t i = 0; names != nullptr && i < c->probe_count; ++i) {
        const char* name = c->probes[i].name;
        // The length is bounded by VX_TLM_NAME_BYTES because a name may fill its buffer with no
        // terminator. Bad UTF-8 becomes U+FFFD rather than an exception.
        PyObject* s = PyUnicode_DecodeUTF8(name, strnlen(name, vx::VX_TLM_NAME_BYTES), "replace");
        // If decoding fails, the partly filled list is released (list deallocation tolerates the
        // NULL slots) and the loop condition stops, so null is returned with the decode error set.
        if (s == nullptr) Py_CLEAR(names);
        else PyList_SET_ITEM(names, i, s);
    }
    return names;
}

PyObject* ctx_dropped(PyObject* self, void*) {
    Ctx::Call call(self);
    return call ? PyLong_FromUnsignedLongLong(vx::tlm_dropped(context(call))) : nullptr;
}

PyObject* ctx_capacity(PyObject* self, void*) {
    Ctx::Call call(self);
    return call ? PyLong_FromUnsignedLongLong(context(call)->ring->capacity) : nullptr;
}

PyObject* ctx_tag(PyObject* self, void*) {
    Ctx::Call call(self);
    if (!call) return nullptr;
    const vx::vx_tlm_t* c = context(call);
    // Returns the whole fixed array including zero padding, so a tag of b"abc" reads back as 8
    // bytes.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(c->tag), sizeof c->tag);
}

// Docstrings of module telemetry (included by telemetry.cpp).

#define TLM_IMPORT ">>> from vexmor.telemetry import Context\n"

PyDoc_STRVAR(module_doc,
"Telemetry contexts: named probes and a ring of records that producers such as\n"
"``vexmor.autogain.AutoGain`` write and Python reads back.\n\n"
"Example\n-------\n>>> import numpy as np\n>>> from vexmor.telemetry import Context\n"
">>> from vexmor.autogain import AutoGain\n>>> ctx = Context(capacity=256, tag=b\"rx0\")\n"
">>> agc = AutoGain()\n>>> agc.set_telemetry(ctx, \"agc\")\n"
">>> _ = agc.steps(np.full(800, 0.5 + 0j, np.complex64))\n"
">>> rec = ctx.read()\n>>> len(rec), bytes(rec[-2][\"tag\"]), round(float(rec[-2][\"value\"]), 1)\n"
"(200, b'rx0', 6.0)\n");

PyDoc_STRVAR(ctx_doc,
"A telemetry context: up to 64 named probes and a single-producer,\n"
"single-consumer ring of ``capacity`` records.\n\n"
"Each record holds the context tag, a float32 value and the probe id. When the\n"
"ring is full, new records are dropped and counted (``dropped``); the producer\n"
"never waits. Producers attach through ``_capsule``. The context's memory lives\n"
"as long as any producer still holds it, even after ``destroy()``.\n\n"
"Parameters\n----------\ncapacity : int\n"
"    Ring size in records: 0 (no ring, every record dropped) or a power of two\n"
"    up to 2**24.\ntag : bytes\n    Up to 8 bytes copied into every record (zero-padded).\n\n"
"Raises\n------\nValueError\n    For another capacity or a longer tag.\n"
"MemoryError\n    \"tlm_create returned NULL\" when memory runs out.\n\n"
"Example\n-------\n" TLM_IMPORT ">>> ctx = Context(16, tag=b\"T1\")\n"
">>> ctx.capacity, ctx.tag, ctx.probe_count, len(ctx.read())\n"
"(16, b'T1\\x00\\x00\\x00\\x00\\x00\\x00', 0, 0)\n");

PyDoc_STRVAR(ctx_read_doc,
"Take every record written and not yet read, oldest first.\n\n"
"Returns\n-------\nnumpy.ndarray\n"
"    Structured, with fields ``tag`` (S8), ``value`` (float32) and ``probe``\n"
"    (uint16, an index into ``probe_names``); 16 bytes per record.\n\n"
"Raises\n------\n" VX_DESTROYED "\n"
"Example\n-------\n" TLM_IMPORT ">>> from vexmor.autogain import AutoGain\n"
">>> ctx = Context(8)\n>>> agc = AutoGain()\n>>> agc.set_telemetry(ctx, \"a\")\n"
">>> _ = agc.step(2 + 0j)\n>>> rec = ctx.read()\n>>> rec[\"probe\"], rec.dtype.itemsize\n"
"(array([0, 1], dtype=uint16), 16)\n>>> len(ctx.read())\n0\n");

PyDoc_STRVAR(ctx_probe_id_doc,
"Index of the probe named exactly ``name``, or -1.\n\n"
"Parameters\n----------\nname : str\n\nReturns\n-------\nint\n\n"
"Raises\n------\n" VX_DESTROYED "\n"
"Example\n-------\n" TLM_IMPORT ">>> from vexmor.autogain import AutoGain\n"
">>> ctx = Context()\n>>> AutoGain().set_telemetry(ctx, \"rx\")\n"
">>> ctx.probe_id(\"rx.level_db\"), ctx.probe_id(\"tx.level_db\")\n(1, -1)\n");

PyDoc_STRVAR(ctx_probe_emitted_doc,
"Records written to the ring for probe ``i`` (dropped records not counted).\n\n"
"Parameters\n----------\ni : int\n    Probe index, 0 to ``probe_count`` - 1.\n\n"
"Returns\n-------\nint\n\n"
"Raises\n------\nIndexError\n    For an index outside the registered probes.\n" VX_DESTROYED "\n"
"Example\n-------\n" TLM_IMPORT ">>> from vexmor.autogain import AutoGain\n"
">>> ctx = Context()\n>>> agc = AutoGain()\n>>> agc.set_telemetry(ctx, \"rx\", decim=2)\n"
">>> _ = agc.steps([1 + 0j] * 40)   # 5 updates\n>>> ctx.probe_emitted(0)\n3\n");

// Builds each property docstring by literal concatenation: the summary, then a Raises section
// carrying VX_DESTROYED, then an Example that already starts with the Context import line.
#define TLM_PROP(name, summary, example_lines)                                 \
    PyDoc_STRVAR(name, summary "\n\nRaises\n------\n" VX_DESTROYED              \
                 "\nExample\n-------\n" TLM_IMPORT example_lines)

TLM_PROP(ctx_capsule_doc,
         "The capsule \"vexmor.telemetry.vx_tlm\" that producers attach to (read-only).\n\n"
         "It owns the context record: the record is freed when the last reference to\n"
         "the capsule goes.",
         ">>> type(Context()._capsule).__name__\n'PyCapsule'\n");
TLM_PROP(ctx_probe_count_doc, "Number of registered probes, 0 to 64 (int, read-only).",
         ">>> Context().probe_count\n0\n");
TLM_PROP(ctx_probe_names_doc, "Names of the registered probes, by index (list of str, read-only).",
         ">>> from vexmor.autogain import AutoGain\n>>> ctx = Context()\n"
         ">>> AutoGain().set_telemetry(ctx, \"rx\")\n>>> ctx.probe_names\n"
         "['rx.gain_db', 'rx.level_db']\n");
TLM_PROP(ctx_dropped_doc, "Records dropped because the ring was full (int, read-only).",
         ">>> from vexmor.autogain import AutoGain\n>>> ctx = Context(2)\n>>> agc = AutoGain()\n"
         ">>> agc.set_telemetry(ctx, \"rx\")\n>>> _ = agc.steps([1 + 0j] * 16)   # 2 updates, 4 records\n"
         ">>> ctx.dropped\n2\n");
TLM_PROP(ctx_capacity_doc, "Ring size in records (int, read-only).",
         ">>> Context(64).capacity\n64\n");
TLM_PROP(ctx_tag_doc, "The 8-byte tag written into every record (bytes, read-only).",
         ">>> Context(tag=b\"abc\").tag\nb'abc\\x00\\x00\\x00\\x00\\x00'\n");

// Static so the returned pointer outlives the call. The sentinel row ends the table.
PyMethodDef* ctx_methods() {
    static PyMethodDef table[] = {
        py::method<ctx_read>("read", ctx_read_doc),
        py::method<ctx_probe_id>("probe_id", ctx_probe_id_doc, py::Keywords, py::arg("name")),
        py::method<ctx_probe_emitted>("probe_emitted", ctx_probe_emitted_doc, py::Keywords,
                                      py::arg("i")),
        VX_LIFECYCLE_METHODS(Ctx),
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

// Every entry has a null setter, so all six attributes are read-only and assigning to one raises
// AttributeError.
PyGetSetDef ctx_getset[] = {
    {"_capsule", ctx_capsule, nullptr, ctx_capsule_doc, nullptr},
    {"probe_count", ctx_probe_count, nullptr, ctx_probe_count_doc, nullptr},
    {"probe_names", ctx_probe_names, nullptr, ctx_probe_names_doc, nullptr},
    {"dropped", ctx_dropped, nullptr, ctx_dropped_doc, nullptr},
    {"capacity", ctx_capacity, nullptr, ctx_capacity_doc, nullptr},
    {"tag", ctx_tag, nullptr, ctx_tag_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The record layout as a NumPy dtype: tag S8 at 0, value float32 at 8, probe
// uint16 at 12, 16 bytes in all.
PyArray_Descr* make_record_dtype() {
    // The dict form of a NumPy dtype spec. The offsets 0, 8 and 12 with itemsize 16 leave bytes 14
    // to 15 as padding after the uint16 probe field. The fields are explicitly little-endian so
    // they match the in-memory records on a little-endian host.
    PyObject* fields = Py_BuildValue("{s:[sss],s:[sss],s:[iii],s:i}", "names", "tag", "value",
                                   "probe", "formats", "S8", "<f4", "<u2", "offsets", 0, 8, 12,
                                   "itemsize", 16);
    if (fields == nullptr) return nullptr;
    PyArray_Descr* d = nullptr;
    // Returns 1 on success with `d` holding a new reference, or 0 with an error set; the spec dict
    // is released either way.
    const int ok = PyArray_DescrConverter(fields, &d);
    Py_DECREF(fields);
    return ok ? d : nullptr;
}

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "telemetry", module_doc, -1, nullptr,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The module is built first and the dtype afterwards. The null check creates the dtype only once
// per process, so a second initialisation reuses it. If the dtype cannot be built, the new module
// is dropped and the import fails, so ctx_read never runs with a null dtype.
PyMODINIT_FUNC PyInit_telemetry(void) {
    PyObject* m = py::create_module(
        &module_def,
        {{"Context",
          Ctx::make("telemetry.Context",
                    py::constructor_doc<ctx_init>("Context", ctx_doc,
                                                  py::opt("capacity", 1024),
                                                  py::opt("tag", py::BytesDefault{""})),
                    ctx_methods(), ctx_getset, py::constructor_entry<ctx_init>)}});
    if (m == nullptr) return nullptr;
    if (g_record_dtype == nullptr) g_record_dtype = make_record_dtype();
    if (g_record_dtype == nullptr) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
