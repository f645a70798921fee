// Module kymo: waveform generation (PN and Gold codes, the synthesiser and its
// helper functions) and framing. The types live in their own translation
// units (kymo_types.hpp); this file holds the module-function table and the
// initialisation, which readies and adds the types in a fixed order.
#define VX_BINDING_MAIN
#include "binding/frame.hpp"
#include "modules/kymo_frame_types.hpp"
#include "modules/kymo_types.hpp"

namespace {

PyDoc_STRVAR(module_doc,
"Waveform generation: PN and CCSDS Gold code generators and a configurable\n"
"modulated-symbol synthesiser.\n\n"
"Example\n-------\n>>> from vexmor.kymo import PN\n"
">>> PN(seed=1, length=7).generate(8)\narray([1, 1, 1, 1, 1, 1, 1, 0], dtype=uint8)\n");

PyMethodDef functions[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "kymo", module_doc, -1, functions,
                          nullptr, nullptr, nullptr, nullptr};

bool add_type(PyObject* m, const char* name, PyTypeObject* t) {
    Py_INCREF(t);
    if (PyModule_AddObject(m, name, reinterpret_cast<PyObject*>(t)) < 0) {
        Py_DECREF(t);
        return false;
    }
    return true;
}

}  // namespace

PyMODINIT_FUNC PyInit_kymo(void) {
    if (!vx::py::import_numpy()) return nullptr;
    PyTypeObject* pn = kymo_py::pn_type();
    PyTypeObject* gold = kymo_py::gold_type();
    if (PyType_Ready(pn) < 0 || PyType_Ready(gold) < 0) return nullptr;
    // Framing types are readied here (after Gold), before the module exists.
    if (!kymo_frame_types_ready()) return nullptr;

    PyObject* m = PyModule_Create2(&module_def, 1013);
    if (m == nullptr) return nullptr;
    if (!add_type(m, "PN", pn) || !add_type(m, "Gold", gold)) {
        Py_DECREF(m);
        return nullptr;
    }
    // Framing types are added here, after Gold.
    if (!kymo_frame_types_add(m)) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
