// Module autogain: AutoGain and settling_samples.
#define VX_BINDING_MAIN
#include "autogain/autogain_core.hpp"
#include "binding/method.hpp"
#include "core/make_core.hpp"


namespace {

using vx::cf32;
namespace py = vx::py;

constexpr const char* kTlmCapsule = "vexmor.telemetry.vx_tlm";

// What an AutoGain object owns: its core, and while attached to a telemetry
// context the object it was given and the capsule it took the pointer from.
// Holding them keeps the context alive for as long as the core may write to it.
struct AutoGainHandle {
    // Owned pointer to the loop. AutoGainTraits::free releases it with autogain_free and then
    // nulls it.
    vx::autogain_t* core;
    // Strong reference to the object passed as tlm, or null while detached. When tlm was itself
    // the capsule, this field and tlm_capsule point at the same object, which then holds two
    // references.
    PyObject* tlm_owner;
    // Strong reference to the capsule that ctx was read from, or null while detached.
    PyObject* tlm_capsule;

    // The new references are taken before release() drops the old ones. Attaching again with the
    // same objects would otherwise drop their counts, possibly to zero, before they are stored.
    void hold(PyObject* owner, PyObject* capsule) {
        Py_XINCREF(owner);
        Py_XINCREF(capsule);
        release();
        tlm_owner = owner;
        tlm_capsule = capsule;
    }
    // Both fields are cleared before either decrement. Any code a decrement runs then finds the
    // handle already detached, never holding a pointer to an object being torn down.
    void release() {
        PyObject* owner = tlm_owner;
        PyObject* capsule = tlm_capsule;
        tlm_owner = tlm_capsule = nullptr;
        Py_XDECREF(owner);
        Py_XDECREF(capsule);
    }
};

// The core is created first, so a failed allocation returns null before any handle exists. If the
// handle then cannot be made, the fresh core is freed here, because nothing else owns it yet.
AutoGainHandle* handle_create(double ref_db, double loop_bw, double alpha) {
    vx::autogain_t* core = vx::autogain_create(ref_db, loop_bw, alpha);
    if (core == nullptr) return nullptr;
    auto* h = vx::make_core<AutoGainHandle>([&](AutoGainHandle& made) { made.core = core; });
    if (h == nullptr) vx::autogain_free(core);
    return h;
}

struct AutoGainTraits {
    using core_t = AutoGainHandle;
    static constexpr const char* create_name = "autogain_create";
    static constexpr const char* example =
        ">>> from vexmor.autogain import AutoGain\n>>> obj = AutoGain()\n";
    // The core is freed before the telemetry references are dropped. Nothing can write into the
    // context after the reference that keeps it alive is gone.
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

// install receives null whenever handle_create failed, whether in the core or in the handle.
int ag_init(AG::Init& init, double ref_db, double loop_bw, double alpha) {
    return init.install(handle_create(ref_db, loop_bw, alpha));
}

// parse_complex yields two doubles. Each part is narrowed to float on its own, so a large or NaN
// real part does not affect the imaginary part. The float result is widened back to double for the
// Python complex.
PyObject* ag_step(AG::Call& call, PyObject* xo) {
    double re, im;
    if (!py::parse_complex(xo, &re, &im)) return nullptr;
    const cf32 y = vx::autogain_step(call.core()->core,
                                     cf32{static_cast<float>(re), static_cast<float>(im)});
    return PyComplex_FromDoubles(y.real(), y.imag());
}

// same_length_cf32 handles converting x, checking or allocating out and matching lengths. The
// lambda only sees n-sample float buffers and forwards them to the decimated block path.
PyObject* ag_steps(AG::Call& call, PyObject* xo, PyObject* out) {
    return py::same_length_cf32(call, xo, out,
                                [](AutoGainHandle* h, const cf32* x, cf32* y, size_t n) {
                                    vx::autogain_steps(h->core, x, y, n);
                                });
}

// Adapts the core's reset to the handle type that AG::run passes. Telemetry references are not
// touched, so an attachment survives reset.
void reset_core(AutoGainHandle* h) { vx::autogain_reset(h->core); }

// Control flow: resolve tlm to an owned capsule reference, read the context pointer, then either
// detach (tlm None) or attach. The handle's references change only after the core has accepted the
// new setting.
PyObject* ag_set_telemetry(AG::Call& call, PyObject* tlm, const char* prefix, py::U32 decim_arg) {
    const uint32_t decim = decim_arg.value;
    PyObject* capsule = nullptr;
    vx::vx_tlm_t* ctx = nullptr;
    // Both branches leave capsule holding one owned reference. A single Py_DECREF on every exit
    // path then balances it.
    if (tlm != Py_None) {
        if (PyCapsule_CheckExact(tlm)) {
            capsule = tlm;
            Py_INCREF(capsule);
        } else {
            // A missing attribute returns null with AttributeError already set, so it is passed
            // straight up.
            capsule = PyObject_GetAttrString(tlm, "_capsule");
            if (capsule == nullptr) return nullptr;
        }
        // PyCapsule_GetPointer returns null with an exception set for a non-capsule or a capsule
        // of another name. A capsule cannot store a null pointer, so null here always means
        // failure.
        ctx = static_cast<vx::vx_tlm_t*>(PyCapsule_GetPointer(capsule, kTlmCapsule));
        if (ctx == nullptr) {
            Py_DECREF(capsule);
            return nullptr;
        }
    }
    AutoGainHandle* h = call.core();
    // Detach order matters. The core is told to stop writing before release() drops the
    // references, so the context cannot be freed while the core still points into it.
    if (ctx == nullptr) {
        vx::autogain_set_telemetry(h->core, nullptr, nullptr, decim);
        h->release();
        Py_RETURN_NONE;
    }
    // On a nonzero rc the handle's existing references are left as they were; only the local
    // capsule reference is dropped. Example: decim 0 gives rc -4, reported as "set_telemetry
    // failed (rc=-4)".
    const int rc = vx::autogain_set_telemetry(h->core, ctx, prefix, decim);
    if (rc != 0) {
        Py_DECREF(capsule);
        return py::refuse("set_telemetry failed", rc);
    }
    // hold takes its own references to tlm and capsule. The local capsule reference is then
    // dropped, leaving exactly the handle's references.
    h->hold(tlm, capsule);
    Py_DECREF(capsule);
    Py_RETURN_NONE;
}

// Properties: the loop's values through the core's read-outs and setters.
template <auto Get>
auto loop_read(AutoGainHandle* h) {
    // Adapts a core read-out taking the core pointer into a function of the handle, as AG::getter
    // expects.
    return Get(h->core);
}

template <auto Set, class V>
void loop_write(AutoGainHandle* h, V v) {
    // Same adaptation for a core setter; the value reaches the core unchecked.
    Set(h->core, v);
}

// Builds a read-write float property. Python float in and out goes through AG::setter's double
// conversion and PyFloat_FromDouble.
template <auto Get, auto Set>
constexpr PyGetSetDef loop_double(const char* name, const char* doc) {
    return {name, AG::getter<loop_read<Get>, PyFloat_FromDouble>,
            AG::setter<loop_write<Set, double>, double>, doc, nullptr};
}

template <auto Get, auto Set>
constexpr PyGetSetDef loop_count(const char* name, const char* doc) {
    // Same shape for counts, carried as unsigned long long. A negative or too-large Python int is
    // rejected by that conversion rather than wrapped.
    return {name, AG::getter<loop_read<Get>, PyLong_FromUnsignedLongLong>,
            AG::setter<loop_write<Set, unsigned long long>, unsigned long long>, doc, nullptr};
}

PyObject* py_settling_samples(py::Free&, double loop_bw, double alpha, double gain_err_db,
                              double tol_db) {
    // Module-level function with no object. The core's unsigned count, including its 0 for invalid
    // arguments or no settling, becomes a Python int unchanged.
    return PyLong_FromUnsignedLongLong(
        vx::autogain_settling_samples(loop_bw, alpha, gain_err_db, tol_db));
}

// Docstrings of module autogain (included by autogain.cpp).

#define AG_IMPORT ">>> from vexmor.autogain import AutoGain\n"

PyDoc_STRVAR(module_doc,
"Automatic gain control for complex64 streams: ``AutoGain`` and ``settling_samples``.\n\n"
"Example\n-------\n>>> import numpy as np\n>>> from vexmor.autogain import AutoGain\n"
">>> y = AutoGain(ref_db=0.0).steps(np.full(2000, 0.1 + 0j, np.complex64))\n"
">>> round(float(abs(y[-1])), 2)\n1.0\n");

PyDoc_STRVAR(ag_doc,
"Log-domain feedback automatic gain control.\n\n"
"Each sample is multiplied by the current gain; an exponential moving average\n"
"of the output power (the detector) feeds a dB integrator (the loop filter)\n"
"that moves the gain by the dB error between ``ref_db`` and the measured level.\n"
"``step`` runs the loop per sample (every ``gain_update_period`` samples);\n"
"``steps`` runs it once per chunk of ``decim`` samples and ramps the gain\n"
"linearly inside each chunk. Choose ``decim`` with 4 * decim * loop_bw <= 0.05.\n"
"Outputs are clipped to +-10^(clip_db/20) per component after the detector has\n"
"measured them, so clipping never disturbs convergence.\n\n"
"The loop time constant is 1 / (4 * loop_bw) samples; ``settling_samples``\n"
"gives the real settling time, which is longer on quiet inputs.\n\n"
"Parameters\n----------\nref_db : float\n    Target output power in dB (0 dB is power 1).\n"
"loop_bw : float\n    Loop noise bandwidth in cycles per sample.\n"
"alpha : float\n    Detector EMA coefficient in (0, 1]; 1 makes the detector a pass-through.\n"
"    None of the three is range-checked.\n\n"
"Raises\n------\nMemoryError\n    \"autogain_create returned NULL\" when memory runs out.\n\n"
"Example\n-------\n>>> import numpy as np\n" AG_IMPORT
">>> agc = AutoGain(ref_db=0.0)\n>>> y = agc.steps(np.full(1000, 4 + 0j, np.complex64))\n"
">>> round(agc.gain_db, 1)\n-12.0\n"
">>> out = agc.steps(np.full(8, 4 + 0j, np.complex64))\n"
">>> np.round(np.abs(out) ** 2, 2)\narray([1., 1., 1., 1., 1., 1., 1., 1.], dtype=float32)\n");

PyDoc_STRVAR(ag_reset_doc,
"Re-seed the loop: gain 0 dB, detector at ``ref_db``. Configuration and the\n"
"telemetry attachment stay.\n\n"
"Returns\n-------\nNone\n\nRaises\n------\n" VX_DESTROYED "\n"
"Example\n-------\n" AG_IMPORT ">>> agc = AutoGain()\n>>> _ = agc.steps([4 + 0j] * 100)\n"
">>> agc.reset()\n>>> agc.gain_db, agc.applied_gain_db\n(0.0, 0.0)\n");

PyDoc_STRVAR(ag_step_doc,
"Process one sample on the per-sample path.\n\n"
"The gain is held between loop updates (every ``gain_update_period`` samples);\n"
"the detector runs on every sample.\n\n"
"Parameters\n----------\nx : complex\n    Its parts are rounded to float32 independently.\n\n"
"Returns\n-------\ncomplex\n    The gained and clipped sample.\n\n"
"Raises\n------\nTypeError\n    If x is not a number.\n" VX_DESTROYED "\n"
"Example\n-------\n" AG_IMPORT ">>> agc = AutoGain()\n>>> agc.step(4 + 0j)\n(4+0j)\n"
">>> round(agc.gain_db, 6)\n-0.024276\n");

PyDoc_STRVAR(ag_steps_doc,
"Process a block on the decimated path; the output has exactly len(x) samples.\n\n"
"The loop runs once per chunk of ``decim`` samples (the last chunk may be\n"
"shorter); inside a chunk the gain ramps linearly from the previous chunk's\n"
"end gain to the newly commanded one.\n\n"
"Parameters\n----------\nx : array_like\n    Converted to complex64 (safe casting), processed as one flat run.\n"
"out : numpy.ndarray of complex64, optional\n"
"    Exactly len(x) elements; returned itself. May be ``x`` (in place).\n\n"
"Returns\n-------\nnumpy.ndarray of complex64\n\n"
"Raises\n------\nTypeError\n    For an unsuitable ``out`` or uncastable ``x``.\n"
"ValueError\n    \"out length N != input length M\".\n" VX_DESTROYED "\n"
"Example\n-------\n>>> import numpy as np\n" AG_IMPORT
">>> x = np.full(4000, 0.5 + 0.5j, np.complex64)\n>>> y = AutoGain().steps(x, out=x)\n"
">>> y is x, round(float(np.abs(x[-1]) ** 2), 2)\n(True, 1.0)\n");

PyDoc_STRVAR(ag_set_telemetry_doc,
"Report the loop to a telemetry context, or detach with ``tlm=None``.\n\n"
"At every loop update two probes, ``<prefix>.gain_db`` (the new integrator\n"
"value) and ``<prefix>.level_db`` (the level the update measured), are\n"
"written to the context's ring; each emits every ``decim``-th update,\n"
"starting with the first. Names are cut to 31 characters. Attaching again\n"
"with the same prefix reuses the same probes.\n\n"
"While attached, the object keeps a reference to ``tlm`` (and to its capsule),\n"
"so the context stays alive as long as it can be written; detaching or\n"
"destroying this object releases it. Objects attached to one context must be\n"
"stepped from one thread.\n\n"
"Parameters\n----------\ntlm : vexmor.telemetry.Context, capsule or None\n"
"    A capsule named \"vexmor.telemetry.vx_tlm\", or an object whose\n"
"    ``_capsule`` attribute is one.\n"
"prefix : str\n    Probe name prefix.\n"
"decim : int\n    Emit every decim-th update (unsigned 32-bit, at least 1).\n\n"
"Returns\n-------\nNone\n\n"
"Raises\n------\nValueError\n"
"    \"set_telemetry failed (rc=-4)\" for decim 0 or a context that already\n"
"    holds 64 probes; the capsule's own error for a capsule of another name.\n"
"OverflowError\n    For a ``decim`` outside 0..4294967295 (never wrapped).\n"
"AttributeError\n    When ``tlm`` is neither a capsule nor has ``_capsule``.\n" VX_DESTROYED "\n"
"Example\n-------\n>>> import numpy as np\n" AG_IMPORT
">>> from vexmor.telemetry import Context\n>>> ctx = Context(capacity=64)\n"
">>> agc = AutoGain()\n>>> agc.set_telemetry(ctx, \"rx\")\n"
">>> _ = agc.steps(np.ones(16, np.complex64))   # two chunks of 8\n"
">>> [ctx.probe_names[i] for i in ctx.read()[\"probe\"]]\n"
"['rx.gain_db', 'rx.level_db', 'rx.gain_db', 'rx.level_db']\n"
">>> agc.set_telemetry(None, \"rx\")\n");

// Every property docstring gets the same Raises section for a destroyed object, plus an import
// line ahead of its example.
#define AG_PROP(name, summary, example_lines)                                  \
    PyDoc_STRVAR(name, summary "\n\nRaises\n------\n" VX_DESTROYED              \
                 "\nExample\n-------\n" AG_IMPORT example_lines)
// Pasted after a summary sentence inside AG_PROP. It only makes sense for properties built by
// loop_double or loop_count, which have setters.
#define AG_SETTABLE "\n\nSettable; the value is stored unchecked. Setting a non-number or\n" \
                    "deleting raises TypeError."

AG_PROP(ag_gain_db_doc,
        "Loop integrator: the gain the latest update commands, in dB (float, read-only).",
        ">>> agc = AutoGain()\n>>> _ = agc.steps([2 + 0j] * 2000)\n>>> round(agc.gain_db, 1)\n-6.0\n");
AG_PROP(ag_applied_gain_db_doc,
        "Gain applied to the most recent sample, in dB (float, read-only).\n\n"
        "Lags ``gain_db`` by up to one update.",
        ">>> agc = AutoGain()\n>>> _ = agc.step(2 + 0j); _ = agc.step(2 + 0j)\n"
        ">>> agc.applied_gain_db == 0.0, agc.applied_gain_db > agc.gain_db\n(False, True)\n");
AG_PROP(ag_ref_db_doc,
        "Target output power in dB (float)." AG_SETTABLE "\n"
        "The detector is re-seeded from it only by ``reset``.",
        ">>> agc = AutoGain()\n>>> agc.ref_db = -6.0\n"
        ">>> _ = agc.steps([1 + 0j] * 4000)\n>>> round(agc.gain_db, 1)\n-6.0\n");
AG_PROP(ag_loop_bw_doc,
        "Loop noise bandwidth in cycles per sample (float)." AG_SETTABLE,
        ">>> agc = AutoGain(loop_bw=0.01)\n>>> agc.loop_bw\n0.01\n");
AG_PROP(ag_alpha_doc,
        "Detector EMA coefficient (float); 1 or more makes it a pass-through." AG_SETTABLE,
        ">>> agc = AutoGain()\n>>> agc.alpha = 0.2\n>>> agc.alpha\n0.2\n");
AG_PROP(ag_decim_doc,
        "Chunk length of ``steps`` (int, unsigned 64-bit; 0 acts as 1)." AG_SETTABLE "\n"
        "Keep 4 * decim * loop_bw <= 0.05.",
        ">>> agc = AutoGain()\n>>> agc.decim\n8\n>>> agc.decim = 4\n>>> agc.decim\n4\n");
AG_PROP(ag_clip_db_doc,
        "Output clip level in dB (float): each output component is limited to\n"
        "+-10^(clip_db/20)." AG_SETTABLE "\n"
        "``steps`` uses a new value at its next call; ``step`` at its next loop update.",
        ">>> agc = AutoGain()\n>>> agc.clip_db = 0.0\n>>> agc.step(3 - 2j)\n(1-1j)\n");
AG_PROP(ag_gain_update_period_doc,
        "Samples per loop update on the ``step`` path (int, unsigned 64-bit; 0 acts\n"
        "as 1)." AG_SETTABLE,
        ">>> agc = AutoGain()\n>>> agc.gain_update_period = 4\n"
        ">>> _ = [agc.step(2 + 0j) for _ in range(3)]\n>>> agc.gain_db\n0.0\n");

PyDoc_STRVAR(settling_samples_doc,
"Samples the per-sample loop needs to apply ``gain_err_db`` dB of gain to\n"
"within ``tol_db``, found by running it on a constant input.\n\n"
"Positive ``gain_err_db`` is a quiet input (the slow direction). The count is\n"
"at most floor(16 / loop_bw) + 1.\n\n"
"Parameters\n----------\nloop_bw, alpha : float\n    As for ``AutoGain``.\n"
"gain_err_db : float\n    The gain the loop must reach, in dB.\n"
"tol_db : float\n    Tolerance in dB.\n\n"
"Returns\n-------\nint\n"
"    1 when |gain_err_db| <= tol_db; 0 for invalid arguments (loop_bw <= 0,\n"
"    alpha outside (0, 1], tol_db <= 0, a non-finite gain_err_db, or a loop_bw\n"
"    so small the count does not fit 64 bits) or when the loop does not settle.\n\n"
"Raises\n------\nTypeError\n    For non-numbers.\n\n"
"Example\n-------\n>>> from vexmor.autogain import settling_samples\n"
">>> settling_samples(0.0025, 0.05, 0.0, 0.5)\n1\n"
">>> settling_samples(0.0025, 0.05, 6.0, 0.5) > 1 / (4 * 0.0025)\nTrue\n"
">>> settling_samples(0.0, 0.05, 6.0, 0.5)\n0\n");

PyMethodDef* ag_methods() {
    // Static so the table outlives this call; the type object keeps pointing at it. The all-null
    // entry ends the table.
    static PyMethodDef table[] = {
        py::method<AG::run<reset_core>>("reset", ag_reset_doc),
        py::method<ag_step>("step", ag_step_doc, py::Positional, py::arg("x")),
        py::method<ag_steps>("steps", ag_steps_doc, py::Keywords, py::arg("x"),
                                                                  py::opt("out", py::none)),
        py::method<ag_set_telemetry>("set_telemetry", ag_set_telemetry_doc, py::Keywords,
                                     py::arg("tlm"), py::arg("prefix"), py::opt("decim", 1)),
        VX_STATE_METHODS(AG),
        VX_LIFECYCLE_METHODS(AG),
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

// gain_db and applied_gain_db have a null setter, which makes them read-only: CPython refuses
// assignment to them. Every other entry comes from loop_double or loop_count and is settable.
PyGetSetDef ag_getset[] = {
    {"gain_db", AG::getter<loop_read<vx::autogain_gain_db>, PyFloat_FromDouble>, nullptr,
     ag_gain_db_doc, nullptr},
    {"applied_gain_db", AG::getter<loop_read<vx::autogain_applied_gain_db>, PyFloat_FromDouble>,
     nullptr, ag_applied_gain_db_doc, nullptr},
    loop_double<vx::autogain_ref_db, vx::autogain_set_ref_db>("ref_db", ag_ref_db_doc),
    loop_double<vx::autogain_loop_bw, vx::autogain_set_loop_bw>("loop_bw", ag_loop_bw_doc),
    loop_double<vx::autogain_alpha, vx::autogain_set_alpha>("alpha", ag_alpha_doc),
    loop_count<vx::autogain_decim, vx::autogain_set_decim>("decim", ag_decim_doc),
    loop_double<vx::autogain_clip_db, vx::autogain_set_clip_db>("clip_db", ag_clip_db_doc),
    loop_count<vx::autogain_gain_update_period, vx::autogain_set_gain_update_period>(
        "gain_update_period", ag_gain_update_period_doc),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef* functions() {
    // Static for the same reason as ag_methods. It is installed in module_def by PyInit_autogain
    // before the module is created.
    static PyMethodDef table[] = {
        py::function<py_settling_samples>(
            "settling_samples", settling_samples_doc, py::Keywords,
            py::arg("loop_bw"), py::arg("alpha"), py::arg("gain_err_db"), py::arg("tol_db")),
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

// m_size -1 gives the module no per-module state. m_methods is left null here and filled in at
// init.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "autogain", module_doc, -1, nullptr,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_autogain(void) {
    // m_methods must be set before create_module reads module_def. The constructor defaults given
    // here (0.0, 0.0025, 0.05) are the ones both the signature and the generated doc show.
    module_def.m_methods = functions();
    const char* doc = py::constructor_doc<ag_init>(
        "AutoGain", ag_doc, py::opt("ref_db", 0.0), py::opt("loop_bw", 0.0025),
                            py::opt("alpha", 0.05));
    return py::create_module(
        &module_def, {{"AutoGain", AG::make("autogain.AutoGain", doc, ag_methods(), ag_getset,
                                            py::constructor_entry<ag_init>)}});
}
