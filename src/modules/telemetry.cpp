// Module telemetry: Context, a probe registry and record ring that producers
// such as autogain.AutoGain write into and Python reads back.
#define VX_BINDING_MAIN
#include "binding/frame.hpp"

#include <cstring>
#include <new>

#include "telemetry/tlm_context.hpp"

namespace {

namespace py = vx::py;

constexpr const char* kCapsuleName = "vexmor.telemetry.vx_tlm";

// The context record is owned by its capsule (freed when the last reference
// to the capsule goes), so a producer that holds the capsule can never write
// into freed memory, even after the Context object was destroyed.
struct ContextHandle {
    PyObject* capsule;
    vx::vx_tlm_t* ctx;
};

void free_capsule(PyObject* capsule) {
    vx::tlm_free(static_cast<vx::vx_tlm_t*>(PyCapsule_GetPointer(capsule, kCapsuleName)));
}

ContextHandle* handle_create(uint64_t capacity, const uint8_t* tag, size_t tag_len) {
    vx::vx_tlm_t* ctx = vx::tlm_create(capacity, tag, tag_len);
    if (ctx == nullptr) return nullptr;
    PyObject* capsule = PyCapsule_New(ctx, kCapsuleName, free_capsule);
    if (capsule == nullptr) {
        PyErr_Clear();
        vx::tlm_free(ctx);
        return nullptr;
    }
    auto* h = new (std::nothrow) ContextHandle{capsule, ctx};
    if (h == nullptr) Py_DECREF(capsule);
    return h;
}

struct ContextTraits {
    using core_t = ContextHandle;
    static constexpr const char* create_name = "tlm_create";
    static constexpr const char* example =
        ">>> from vexmor.telemetry import Context\n>>> obj = Context(16)\n";
    static void free(core_t* h) {
        Py_DECREF(h->capsule);
        delete h;
    }
};
using Ctx = py::Frame<ContextTraits>;

PyArray_Descr* g_record_dtype = nullptr;

vx::vx_tlm_t* context(const Ctx::Call& call) { return call.core()->ctx; }

int ctx_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"capacity", "tag", nullptr};
    unsigned long long capacity = 1024;
    const char* tag = "";
    Py_ssize_t tag_len = 0;
    Ctx::Init init(self);
    if (!init) return -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|Ky#:Context", const_cast<char**>(kw),
                                     &capacity, &tag, &tag_len))
        return -1;
    if (!vx::tlm_capacity_ok(capacity)) {
        PyErr_Format(PyExc_ValueError,
                     "capacity must be 0 or a power of two up to %llu, got %llu",
                     static_cast<unsigned long long>(vx::TLM_MAX_CAPACITY), capacity);
        return -1;
    }
    if (tag_len > 8) {
        PyErr_Format(PyExc_ValueError, "tag must be at most 8 bytes, got %zd", tag_len);
        return -1;
    }
    return init.install(handle_create(capacity, reinterpret_cast<const uint8_t*>(tag),
                                      static_cast<size_t>(tag_len)));
}

PyObject* ctx_read(PyObject* self, PyObject*) {
    Ctx::Call call(self);
    if (!call) return nullptr;
    npy_intp n = static_cast<npy_intp>(vx::tlm_pending(context(call)));
    Py_INCREF(g_record_dtype);
    PyObject* arr = PyArray_NewFromDescr(&PyArray_Type, g_record_dtype, 1, &n, nullptr, nullptr,
                                         0, nullptr);
    if (arr == nullptr) return nullptr;
    auto* out = static_cast<vx::vx_tlm_record_t*>(
        PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)));
    vx::tlm_read(context(call), out, static_cast<uint64_t>(n));
    return arr;
}

PyObject* ctx_probe_id(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"name", nullptr};
    const char* name;
    Ctx::Call call(self);
    if (!call) return nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "s:probe_id", const_cast<char**>(kw), &name))
        return nullptr;
    return PyLong_FromLong(vx::tlm_probe_find(context(call), name));
}

PyObject* ctx_probe_emitted(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"i", nullptr};
    Py_ssize_t i;
    Ctx::Call call(self);
    if (!call) return nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "n:probe_emitted", const_cast<char**>(kw), &i))
        return nullptr;
    const vx::vx_tlm_t* c = context(call);
    if (i < 0 || i >= static_cast<Py_ssize_t>(c->probe_count)) {
        PyErr_Format(PyExc_IndexError, "probe index %zd out of range (%u probes)", i,
                     static_cast<unsigned>(c->probe_count));
        return nullptr;
    }
    return PyLong_FromUnsignedLongLong(c->probes[i].emitted);
}

PyObject* ctx_capsule(PyObject* self, void*) {
    Ctx::Call call(self);
    if (!call) return nullptr;
    Py_INCREF(call.core()->capsule);
    return call.core()->capsule;
}

PyObject* ctx_probe_count(PyObject* self, void*) {
    Ctx::Call call(self);
    return call ? PyLong_FromUnsignedLong(context(call)->probe_count) : nullptr;
}

PyObject* ctx_probe_names(PyObject* self, void*) {
    Ctx::Call call(self);
    if (!call) return nullptr;
    const vx::vx_tlm_t* c = context(call);
    PyObject* names = PyList_New(c->probe_count);
    for (uint32_t i = 0; names != nullptr && i < c->probe_count; ++i) {
        const char* name = c->probes[i].name;
        PyObject* s = PyUnicode_DecodeUTF8(name, strnlen(name, vx::VX_TLM_NAME_BYTES), "replace");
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
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(c->tag), sizeof c->tag);
}

#include "modules/telemetry_docs.inc"

PyMethodDef ctx_methods[] = {
    {"read", (PyCFunction)ctx_read, METH_NOARGS, ctx_read_doc},
    {"probe_id", (PyCFunction)(void (*)(void))ctx_probe_id, METH_VARARGS | METH_KEYWORDS,
     ctx_probe_id_doc},
    {"probe_emitted", (PyCFunction)(void (*)(void))ctx_probe_emitted,
     METH_VARARGS | METH_KEYWORDS, ctx_probe_emitted_doc},
    VX_LIFECYCLE_METHODS(Ctx),
    {nullptr, nullptr, 0, nullptr},
};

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
    PyObject* fields = Py_BuildValue("{s:[sss],s:[sss],s:[iii],s:i}", "names", "tag", "value",
                                   "probe", "formats", "S8", "<f4", "<u2", "offsets", 0, 8, 12,
                                   "itemsize", 16);
    if (fields == nullptr) return nullptr;
    PyArray_Descr* d = nullptr;
    const int ok = PyArray_DescrConverter(fields, &d);
    Py_DECREF(fields);
    return ok ? d : nullptr;
}

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "telemetry", module_doc, -1, nullptr,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_telemetry(void) {
    PyObject* m = py::create_module(
        &module_def,
        {{"Context", Ctx::make("telemetry.Context", ctx_doc, ctx_methods, ctx_getset, ctx_init)}});
    if (m == nullptr) return nullptr;
    if (g_record_dtype == nullptr) g_record_dtype = make_record_dtype();
    if (g_record_dtype == nullptr) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
