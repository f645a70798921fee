// Module autogain: AutoGain and settling_samples.
#define VX_BINDING_MAIN
#include "autogain/autogain_core.hpp"
#include "binding/frame.hpp"

#include <new>

namespace {

using vx::cf32;
namespace py = vx::py;

constexpr const char* kTlmCapsule = "vexmor.telemetry.vx_tlm";

// What an AutoGain object owns: its core, and while attached to a telemetry
// context the object it was given and the capsule it took the pointer from.
// Holding them keeps the context alive for as long as the core may write to it.
struct AutoGainHandle {
    vx::autogain_t* core;
    PyObject* tlm_owner;
    PyObject* tlm_capsule;

    void hold(PyObject* owner, PyObject* capsule) {
        Py_XINCREF(owner);
        Py_XINCREF(capsule);
        release();
        tlm_owner = owner;
        tlm_capsule = capsule;
    }
    void release() {
        PyObject* owner = tlm_owner;
        PyObject* capsule = tlm_capsule;
        tlm_owner = tlm_capsule = nullptr;
        Py_XDECREF(owner);
        Py_XDECREF(capsule);
    }
};

AutoGainHandle* handle_create(double ref_db, double loop_bw, double alpha) {
    vx::autogain_t* core = vx::autogain_create(ref_db, loop_bw, alpha);
    if (core == nullptr) return nullptr;
    auto* h = new (std::nothrow) AutoGainHandle{core, nullptr, nullptr};
    if (h == nullptr) vx::autogain_free(core);
    return h;
}

struct AutoGainTraits {
    using core_t = AutoGainHandle;
    static constexpr const char* create_name = "autogain_create";
    static constexpr const char* example =
        ">>> from vexmor.autogain import AutoGain\n>>> obj = AutoGain()\n";
    static void free(core_t* h) {
        vx::autogain_free(h->core);
        h->core = nullptr;
        h->release();
        delete h;
    }
    static size_t state_bytes(const core_t* h) { return vx::autogain_state_bytes(h->core); }
    static void get_state(const core_t* h, uint8_t* d) { vx::autogain_get_state(h->core, d); }
    static int set_state(core_t* h, const uint8_t* s, size_t n) {
        return vx::autogain_set_state(h->core, s, n);
    }
};
using AG = py::Frame<AutoGainTraits>;

int ag_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"ref_db", "loop_bw", "alpha", nullptr};
    double ref_db = 0.0, loop_bw = 0.0025, alpha = 0.05;
    AG::Init init(self);
    if (!init) return -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|ddd:AutoGain", const_cast<char**>(kw), &ref_db,
                                     &loop_bw, &alpha))
        return -1;
    return init.install(handle_create(ref_db, loop_bw, alpha));
}

PyObject* ag_reset(PyObject* self, PyObject*) {
    AG::Call call(self);
    if (!call) return nullptr;
    vx::autogain_reset(call.core()->core);
    Py_RETURN_NONE;
}

PyObject* ag_step(PyObject* self, PyObject* args) {
    double re, im;
    PyObject* xo;
    AG::Call call(self);
    if (!call) return nullptr;
    if (!PyArg_ParseTuple(args, "O:step", &xo) || !py::parse_complex(xo, &re, &im))
        return nullptr;
    const cf32 y = vx::autogain_step(call.core()->core,
                                     cf32{static_cast<float>(re), static_cast<float>(im)});
    return PyComplex_FromDoubles(y.real(), y.imag());
}

PyObject* ag_steps(PyObject* self, PyObject* args, PyObject* kwds) {
    AG::Call call(self);
    if (!call) return nullptr;
    static const char* kw[] = {"x", "out", nullptr};
    PyObject* xo;
    PyObject* out = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O:steps", const_cast<char**>(kw), &xo, &out))
        return nullptr;
    return py::same_length_cf32(call, xo, out,
                                [](AutoGainHandle* h, const cf32* x, cf32* y, size_t n) {
                                    vx::autogain_steps(h->core, x, y, n);
                                });
}

PyObject* ag_set_telemetry(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"tlm", "prefix", "decim", nullptr};
    PyObject* tlm;
    const char* prefix;
    uint32_t decim = 1;
    AG::Call call(self);
    if (!call) return nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "Os|O&:set_telemetry", const_cast<char**>(kw),
                                     &tlm, &prefix, py::to_u32, &decim))
        return nullptr;
    PyObject* capsule = nullptr;
    vx::vx_tlm_t* ctx = nullptr;
    if (tlm != Py_None) {
        if (PyCapsule_CheckExact(tlm)) {
            capsule = tlm;
            Py_INCREF(capsule);
        } else {
            capsule = PyObject_GetAttrString(tlm, "_capsule");
            if (capsule == nullptr) return nullptr;
        }
        ctx = static_cast<vx::vx_tlm_t*>(PyCapsule_GetPointer(capsule, kTlmCapsule));
        if (ctx == nullptr) {
            Py_DECREF(capsule);
            return nullptr;
        }
    }
    AutoGainHandle* h = call.core();
    if (ctx == nullptr) {
        vx::autogain_set_telemetry(h->core, nullptr, nullptr, decim);
        h->release();
        Py_RETURN_NONE;
    }
    const int rc = vx::autogain_set_telemetry(h->core, ctx, prefix, decim);
    if (rc != 0) {
        Py_DECREF(capsule);
        return py::refuse("set_telemetry failed", rc);
    }
    h->hold(tlm, capsule);
    Py_DECREF(capsule);
    Py_RETURN_NONE;
}

// Properties: read-only loop values and the settable configuration.
PyObject* ag_gain_db(PyObject* self, void*) {
    AG::Call call(self);
    return call ? PyFloat_FromDouble(call.core()->core->gain_db) : nullptr;
}

PyObject* ag_applied_gain_db(PyObject* self, void*) {
    AG::Call call(self);
    return call ? PyFloat_FromDouble(vx::autogain_applied_gain_db(call.core()->core)) : nullptr;
}

template <double vx::autogain_t::*Field>
PyObject* get_double(PyObject* self, void*) {
    AG::Call call(self);
    return call ? PyFloat_FromDouble(call.core()->core->*Field) : nullptr;
}

template <double vx::autogain_t::*Field>
int set_double(PyObject* self, PyObject* value, void*) {
    AG::Call call(self);
    double v;
    if (!call || !py::parse_setter(value, "d", &v)) return -1;
    call.core()->core->*Field = v;
    return 0;
}

template <uint64_t vx::autogain_t::*Field>
PyObject* get_count(PyObject* self, void*) {
    AG::Call call(self);
    return call ? PyLong_FromUnsignedLongLong(call.core()->core->*Field) : nullptr;
}

template <uint64_t vx::autogain_t::*Field>
int set_count(PyObject* self, PyObject* value, void*) {
    AG::Call call(self);
    unsigned long long v;
    if (!call || !py::parse_setter(value, "K", &v)) return -1;
    call.core()->core->*Field = v;
    return 0;
}

PyObject* py_settling_samples(PyObject*, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"loop_bw", "alpha", "gain_err_db", "tol_db", nullptr};
    double loop_bw, alpha, gain_err_db, tol_db;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "dddd:settling_samples", const_cast<char**>(kw),
                                     &loop_bw, &alpha, &gain_err_db, &tol_db))
        return nullptr;
    return PyLong_FromUnsignedLongLong(
        vx::autogain_settling_samples(loop_bw, alpha, gain_err_db, tol_db));
}

#include "modules/autogain_docs.inc"

PyMethodDef ag_methods[] = {
    {"reset", (PyCFunction)ag_reset, METH_NOARGS, ag_reset_doc},
    {"step", (PyCFunction)ag_step, METH_VARARGS, ag_step_doc},
    {"steps", (PyCFunction)(void (*)(void))ag_steps, METH_VARARGS | METH_KEYWORDS, ag_steps_doc},
    {"set_telemetry", (PyCFunction)(void (*)(void))ag_set_telemetry, METH_VARARGS | METH_KEYWORDS,
     ag_set_telemetry_doc},
    VX_STATE_METHODS(AG),
    VX_LIFECYCLE_METHODS(AG),
    {nullptr, nullptr, 0, nullptr},
};

using A = vx::autogain_t;
PyGetSetDef ag_getset[] = {
    {"gain_db", ag_gain_db, nullptr, ag_gain_db_doc, nullptr},
    {"applied_gain_db", ag_applied_gain_db, nullptr, ag_applied_gain_db_doc, nullptr},
    {"ref_db", get_double<&A::ref_db>, set_double<&A::ref_db>, ag_ref_db_doc, nullptr},
    {"loop_bw", get_double<&A::loop_bw>, set_double<&A::loop_bw>, ag_loop_bw_doc, nullptr},
    {"alpha", get_double<&A::alpha>, set_double<&A::alpha>, ag_alpha_doc, nullptr},
    {"decim", get_count<&A::decim>, set_count<&A::decim>, ag_decim_doc, nullptr},
    {"clip_db", get_double<&A::clip_db>, set_double<&A::clip_db>, ag_clip_db_doc, nullptr},
    {"gain_update_period", get_count<&A::gain_update_period>, set_count<&A::gain_update_period>,
     ag_gain_update_period_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef functions[] = {
    {"settling_samples", (PyCFunction)(void (*)(void))py_settling_samples,
     METH_VARARGS | METH_KEYWORDS, settling_samples_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "autogain", module_doc, -1, functions,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_autogain(void) {
    return py::create_module(
        &module_def,
        {{"AutoGain", AG::make("autogain.AutoGain", ag_doc, ag_methods, ag_getset, ag_init)}});
}
