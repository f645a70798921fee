// Module interrupt: the process-wide stop flag, its capsule and Interrupt,
// the scoped guard that arms console signals.
#define VX_BINDING_MAIN
#include "binding/method.hpp"
#include "interrupt/interrupt_core.hpp"

namespace {

namespace py = vx::py;

// Unlike the filter traits there are no state hooks here, which is why guard_methods lists only
// the lifecycle methods and no state methods.
struct GuardTraits {
    using core_t = vx::vx_guard_t;
    // Interrupt([]) is enough to build one, since an empty signal list arms nothing.
    static constexpr const char* create_name = "vx_guard_create";
    static constexpr const char* example =
        ">>> from vexmor.interrupt import Interrupt\n>>> obj = Interrupt([])\n";
    // Destroying the guard is what disarms its signals and restores the wait slice it replaced, as
    // the class docstring describes.
    static void free(core_t* g) { vx::vx_guard_destroy(g); }
};
using Guard = py::Frame<GuardTraits>;

// latency arrives as U32, so a value outside 0..4294967295 is refused during argument parsing
// instead of being wrapped.
int guard_init(Guard::Init& init, PyObject* signals_obj, py::U32 latency) {
    py::Array signals;
    // The signal numbers are converted to int32 so the core receives a plain int32_t array and a
    // count.
    if (!signals.convert(signals_obj, NPY_INT32)) return -1;
    vx::vx_guard_t* g = vx::vx_guard_create(signals.data<int32_t>(), signals.size(), latency.value);
    // A NULL here becomes OSError directly rather than going through install_checked, so no
    // refusal reason is requested from the core.
    if (g == nullptr) {
        PyErr_SetString(PyExc_OSError, "cannot install a handler for one of the signals requested");
        return -1;
    }
    // install takes ownership of g, so GuardTraits::free runs destroy when the object is released.
    return init.install(g);
}

// The flag is process-wide; a live guard is what the methods require.
PyObject* guard_interrupt(Guard::Call&) {
    // Raises the process-wide flag, so every waiter sees it, not only this guard's.
    vx::vx_interrupt();
    Py_RETURN_NONE;
}

// Returns the flag as an int 0 or 1, not as a bool.
PyObject* guard_interrupted(Guard::Call&) { return PyLong_FromLong(vx::vx_interrupted()); }

// Clearing is process-wide too, and undoes an interrupt requested from any guard or signal.
PyObject* guard_resume(Guard::Call&) {
    vx::vx_resume();
    Py_RETURN_NONE;
}

// Reports the current global slice, which may differ from what this guard asked for once another
// guard has changed it.
PyObject* guard_latency_ms(Guard::Call&) { return PyLong_FromUnsignedLong(vx::vx_latency()); }

// A shared prefix that keeps every docstring example importing Interrupt the same way.
#define IMPORT ">>> from vexmor.interrupt import Interrupt\n"

// In the example the guard is created with the flag cleared, interrupt() raises it, and
// interrupted() then reports 1.
PyDoc_STRVAR(guard_doc,
"Scoped guard over the process-wide stop flag that every blocking wait of the\n"
"library polls (for example ``Reader.read_follow``).\n\n"
"Creating a guard clears the flag. Each signal number arms console events that\n"
"raise the flag: 2 arms Ctrl-C (SIGINT), 21 the keyboard break (SIGQUIT) and 15\n"
"close, log-off and shutdown (SIGTERM and SIGHUP). The signal handler only\n"
"raises the flag and then runs the handler it replaced, so Python's own Ctrl-C\n"
"handling still happens. Destroying the guard disarms what it armed (arming is\n"
"shared, not counted: disarming a signal through any guard disarms it for all)\n"
"and restores the wait slice it replaced; the flag is left as it is.\n\n"
"Parameters\n----------\nsignals : sequence of int\n    At most 8 of 2, 15 and 21; ``[]`` arms nothing.\n"
"latency_ms : int\n    Process-wide wait slice to set while the guard lives, 0..4294967295;\n"
"    0 leaves it alone.\n\n"
"Raises\n------\nOverflowError\n    For a ``latency_ms`` outside 0..4294967295 (never wrapped).\nOSError\n    \"cannot install a handler for one of the signals requested\" for an\n"
"    unknown number, more than 8 signals or a failed hook; nothing stays armed.\n\n"
"Example\n-------\n" IMPORT ">>> with Interrupt([2, 15]) as guard:\n...     guard.interrupt()\n"
"...     guard.interrupted()\n1\n");

PyDoc_STRVAR(interrupt_doc,
"Request a stop: raise the process-wide flag, seen by every waiter.\n\n"
"Returns\n-------\nNone\n\n" VX_RAISES_DESTROYED
"Example\n-------\n" IMPORT ">>> g = Interrupt([])\n>>> g.interrupt()\n>>> g.interrupted()\n1\n");

PyDoc_STRVAR(interrupted_doc,
"Whether a stop has been requested.\n\n"
"Returns\n-------\nint\n    1 when the flag is raised, else 0.\n\n" VX_RAISES_DESTROYED
"Example\n-------\n" IMPORT ">>> Interrupt([]).interrupted()\n0\n");

PyDoc_STRVAR(resume_doc,
"Clear the process-wide flag.\n\n"
"Returns\n-------\nNone\n\n" VX_RAISES_DESTROYED
"Example\n-------\n" IMPORT ">>> g = Interrupt([])\n>>> g.interrupt(); g.resume()\n>>> g.interrupted()\n0\n");

PyDoc_STRVAR(latency_doc,
"The process-wide wait slice in milliseconds (default 100), not what this\n"
"guard asked for.\n\n"
"Returns\n-------\nint\n\n" VX_RAISES_DESTROYED
"Example\n-------\n" IMPORT ">>> with Interrupt([], latency_ms=25) as g:\n...     g.latency_ms()\n25\n");

// There is no VX_STATE_METHODS entry, matching the guard traits, which define no state hooks.
PyMethodDef* guard_methods() {
    static PyMethodDef table[] = {
        py::method<guard_interrupt>("interrupt", interrupt_doc),
        py::method<guard_interrupted>("interrupted", interrupted_doc),
        py::method<guard_resume>("resume", resume_doc),
        py::method<guard_latency_ms>("latency_ms", latency_doc),
        VX_LIFECYCLE_METHODS(Guard),
        {nullptr, nullptr, 0, nullptr},
    };
    return table;
}

// The module docstring names the capsule attribute through which other extension modules reach the
// same flag.
PyDoc_STRVAR(module_doc,
"Stopping a run: one process-wide stop flag that every blocking wait of the\n"
"library polls, and ``Interrupt``, a scoped guard that clears it, raises it on\n"
"request and arms it from console signals.\n\n"
"The flag's address is published as the capsule ``_qb_pg_vx_interrupt_guard``\n"
"so the other extension modules poll the same memory.\n\n"
"Example\n-------\n" IMPORT ">>> g = Interrupt([])\n>>> g.interrupted()\n0\n");

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "interrupt", module_doc, -1, nullptr,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The type is registered first, then the capsule holding the flag's address is attached to the new
// module.
PyMODINIT_FUNC PyInit_interrupt(void) {
    PyObject* m = py::create_module(
        &module_def,
        {{"Interrupt",
          Guard::make("interrupt.Interrupt",
                      py::constructor_doc<guard_init>("Interrupt", guard_doc,
                                                      py::arg("signals"), py::opt("latency_ms", 0)),
                      guard_methods(), nullptr, py::constructor_entry<guard_init>)}});
    // A failed create_module has already set the Python error, so NULL is returned as it is.
    if (m == nullptr) return nullptr;
    // No destructor is given, so the capsule never frees the memory it points at.
    PyObject* cap = PyCapsule_New(vx::vx_procglobal(), vx::VX_PROCGLOBAL_CAPSULE, nullptr);
    // PyModule_AddObject takes the capsule reference only on success, so on failure both the
    // capsule and the module are released here.
    if (cap == nullptr || PyModule_AddObject(m, vx::VX_PROCGLOBAL_ATTR, cap) < 0) {
        Py_XDECREF(cap);
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
