// Table rows that must not compile: build with -DCASE=<name>; each case's
// static_assert sentence is checked by tests/python/test_declarations.py.
// CASE=good is the control: the same rows, declared right.
#include "binding/method.hpp"

namespace py = vx::py;

namespace {

struct Traits {
    using core_t = int;
    static constexpr const char* create_name = "none";
    static constexpr const char* example = "";
    static void free(core_t*) {}
};
using T = py::Frame<Traits>;

PyObject* two(T::Call&, double, PyObject*) { return nullptr; }
PyObject* one(T::Call&, Py_ssize_t) { return nullptr; }
PyObject* unguarded(double) { return nullptr; }
PyObject* wide(T::Call&, unsigned long long) { return nullptr; }

[[maybe_unused]] PyMethodDef row() {
#if CASE_good
    return py::method<two>("two", "", py::Keywords, py::arg("x"), py::opt("out", py::none));
#elif CASE_arity
    return py::method<two>("two", "", py::Keywords, py::arg("x"));
#elif CASE_order
    return py::method<two>("two", "", py::Keywords, py::opt("x", 1.0), py::arg("out"));
#elif CASE_default_type
    return py::method<one>("one", "", py::Keywords, py::opt("count", 1.5));
#elif CASE_default_text
    return py::method<two>("two", "", py::Keywords, py::opt("x", "1.0"), py::opt("out", py::none));
#elif CASE_guard
    return py::function<unguarded>("f", "", py::Keywords, py::arg("x"));
#elif CASE_unsigned
    return py::method<wide>("wide", "", py::Keywords, py::arg("n"));
#endif
}

}  // namespace
