// The pieces of module kymo that live in their own translation units: each
// type's object and the module functions.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kymo_py {

// Each returns the type object with its tables filled in (not yet readied).
PyTypeObject* pn_type();
PyTypeObject* gold_type();
PyTypeObject* synth_type();

// The framing types (kymo_frame_types.cpp); the record types are created once
// per process.
PyTypeObject* frame_type();
PyTypeObject* desc_type();
PyTypeObject* layout_record_type();
PyTypeObject* check_record_type();

// The module-function table (kymo_functions.cpp).
PyMethodDef* functions();

}  // namespace kymo_py
