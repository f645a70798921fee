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

// Module functions (kymo_functions.cpp).
PyObject* bpsk_map(PyObject*, PyObject* args, PyObject* kwds);
PyObject* qpsk_map(PyObject*, PyObject* args, PyObject* kwds);
PyObject* awgn_amplitude(PyObject*, PyObject* args, PyObject* kwds);
PyObject* ebno_to_snr_db(PyObject*, PyObject* args, PyObject* kwds);
PyObject* mls_poly(PyObject*, PyObject* args, PyObject* kwds);
PyObject* crc16(PyObject*, PyObject* args, PyObject* kwds);
PyObject* rrc_h(PyObject*, PyObject* args, PyObject* kwds);
PyObject* rc_h(PyObject*, PyObject* args, PyObject* kwds);
PyObject* rrc_taps(PyObject*, PyObject* args, PyObject* kwds);
PyObject* dsss_spread(PyObject*, PyObject* args, PyObject* kwds);

}  // namespace kymo_py
