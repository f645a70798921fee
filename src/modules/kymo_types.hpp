// The pieces of module kymo that live in their own translation units: each
// type's object (made ready by its own function) and the module functions.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kymo_py {

// Each returns the type object with its tables filled in (not yet readied).
PyTypeObject* pn_type();
PyTypeObject* gold_type();

}  // namespace kymo_py
