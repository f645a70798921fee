// The framing types of module kymo: Frame, FrameDesc and the two records
// FrameLayout and FrameCheck.
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Readies Frame, creates the record types (once per process) and readies FrameDesc.
bool kymo_frame_types_ready();
// Adds "Frame", "FrameLayout", "FrameCheck" and "FrameDesc", in that order.
bool kymo_frame_types_add(PyObject* module);
