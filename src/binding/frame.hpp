// The object frame shared by every extension module: NumPy import, module and
// type registration, the object record and its lifecycle, state methods,
// array conversion, the output forms with their out= rules, enumerations,
// refusal mapping and the scoped release of the interpreter lock.
//
// The translation unit that defines a module's PyInit function defines
// VX_BINDING_MAIN before including this header; any other translation unit of
// the same module shares its NumPy table.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL vexmor_ARRAY_API
#ifndef VX_BINDING_MAIN
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <type_traits>

#include "core/refusal.hpp"

namespace vx::py {

// ---------------------------------------------------------------- errors

// A core refusal passed through: ValueError "<sentence> (rc=<code>)".
inline PyObject* refuse(const char* sentence, long long rc) {
    PyErr_Format(PyExc_ValueError, "%s (rc=%lld)", sentence, rc);
    return nullptr;
}

inline constexpr const char* kDestroyed = "destroyed";
inline constexpr const char* kBusy = "busy: another call is using this object";

// The threading contract, in the docstring of every method that releases the
// interpreter lock.
#define VX_LOCK_FREE_DOC                                                               \
    "Runs without the interpreter lock, so other threads go on meanwhile; until it\n" \
    "returns, any other call on this object (``destroy`` included) raises\n"          \
    "RuntimeError \"busy: ...\". Use each object from one thread at a time.\n\n"

// The docstring stanza of every call on a released object.
#define VX_DESTROYED_AFTER(event) "RuntimeError\n    \"destroyed\" after " event ".\n"
#define VX_DESTROYED VX_DESTROYED_AFTER("release")
#define VX_RAISES_DESTROYED "Raises\n------\n" VX_DESTROYED "\n"

// Runs f() with the interpreter lock released; f must not touch Python objects.
template <class F>
decltype(auto) without_lock(F&& f) {
    struct Reacquire {
        PyThreadState* ts;
        ~Reacquire() { PyEval_RestoreThread(ts); }
    } guard{PyEval_SaveThread()};
    return f();
}

// ---------------------------------------------------------------- object record

template <class Core>
struct Object {
    PyObject_HEAD
    Core* core;
    // Set for the whole of a call on the object, argument conversion included:
    // conversion can run Python code (__float__, __index__, __array__) or let
    // other threads in (NumPy casts without the interpreter lock), and neither
    // may free, replace or reuse the core underneath the call.
    int busy;
};

// Keeps an object marked busy for the guard's lifetime. `hold` refuses an
// object another call is using ("busy"); a refused guard is false.
template <class Core>
class Busy {
public:
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;
    explicit operator bool() const { return o_ != nullptr; }

protected:
    explicit Busy(PyObject* self) : o_(reinterpret_cast<Object<Core>*>(self)) {}
    ~Busy() {
        if (o_ != nullptr) o_->busy = 0;
    }
    void hold() {
        if (o_->busy) refuse(kBusy);
        else o_->busy = 1;
    }
    void refuse(const char* why) {
        PyErr_SetString(PyExc_RuntimeError, why);
        o_ = nullptr;
    }

    Object<Core>* o_;
};

// The one path from a method, getter or setter to its core. Constructed before
// any argument is converted: refuses a released object ("destroyed") or one
// that another call is using ("busy"), then keeps the object busy until the
// call returns. The core pointer is handed out only by core(), which callers
// use after every conversion.
template <class Core>
class Call : public Busy<Core> {
public:
    explicit Call(PyObject* self) : Busy<Core>(self) {
        if (this->o_->core == nullptr) this->refuse(kDestroyed);
        else this->hold();
    }

    Core* core() const { return this->o_->core; }

    // Runs f() with the interpreter lock released; the object stays busy, so
    // f may use the core and raw buffers but must not touch Python objects.
    template <class F>
    decltype(auto) unlocked(F&& f) const {
        return without_lock(std::forward<F>(f));
    }
};

// The constructor's guard: refuses a busy object, releases a live core first
// (so a failing re-initialisation leaves the object released, never
// half-replaced) and keeps the object busy while the arguments convert.
template <class T>
class Init : public Busy<typename T::core_t> {
public:
    explicit Init(PyObject* self) : Busy<typename T::core_t>(self) {
        this->hold();
        if (this->o_ != nullptr && this->o_->core != nullptr) {
            T::free(this->o_->core);
            this->o_->core = nullptr;
        }
    }

    // Stores the created core; null raises MemoryError "<create> returned NULL".
    // A `cause` (the refused parameter, its value and valid range) becomes the
    // error's __cause__, a ValueError, so a traceback shows what was wrong.
    int install(typename T::core_t* core, const std::string& cause = {}) {
        if (core == nullptr) {
            if (!cause.empty()) {
                PyObject* reason = PyObject_CallFunction(PyExc_ValueError, "s", cause.c_str());
                PyObject* error = reason == nullptr ? nullptr
                    : PyObject_CallFunction(PyExc_MemoryError, "s",
                                            (std::string(T::create_name) + " returned NULL").c_str());
                if (error != nullptr) {
                    PyException_SetCause(error, reason);  // steals the reason
                    PyErr_SetObject(PyExc_MemoryError, error);
                    Py_DECREF(error);
                    return -1;
                }
                Py_XDECREF(reason);
                if (PyErr_Occurred()) return -1;
            }
            PyErr_Format(PyExc_MemoryError, "%s returned NULL", T::create_name);
            return -1;
        }
        this->o_->core = core;
        return 0;
    }

    // As install(core, cause), the cause written by check(refusal_t*) (the
    // core's own rules) when the create refused.
    template <class Check>
    int install_checked(typename T::core_t* core, Check&& check) {
        refusal_t why;
        if (core == nullptr) check(&why);
        return install(core, why.text);
    }
};

// ---------------------------------------------------------------- arrays

// An owned reference to a converted input array.
class Array {
public:
    Array() = default;
    ~Array() { Py_XDECREF(a_); }
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;

    // Converts any object to a C-contiguous, aligned array of `typenum` under
    // NumPy's safe-casting rule (or forced casting when `force` is set). Arrays
    // that already conform are passed through without a copy.
    bool convert(PyObject* obj, int typenum, bool force = false) {
        Py_CLEAR(a_);
        int flags = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED;
        if (force) flags |= NPY_ARRAY_FORCECAST;
        a_ = reinterpret_cast<PyArrayObject*>(
            PyArray_FromAny(obj, PyArray_DescrFromType(typenum), 0, 0, flags, nullptr));
        return a_ != nullptr;
    }
    template <class T>
    T* data() const { return static_cast<T*>(PyArray_DATA(a_)); }
    size_t size() const { return static_cast<size_t>(PyArray_SIZE(a_)); }
    PyArrayObject* get() const { return a_; }

    // Replaces the array by a private copy (the caller's memory is then only
    // read through the copy).
    bool detach() {
        PyObject* copy = PyArray_NewCopy(a_, NPY_CORDER);
        if (copy == nullptr) return false;
        Py_SETREF(a_, reinterpret_cast<PyArrayObject*>(copy));
        return true;
    }

private:
    PyArrayObject* a_ = nullptr;
};

inline constexpr const char* kOutType =
    "out must be a writable, C-contiguous ndarray of the output dtype";

// The input arrays a method's core reads while it writes its output.
using Reads = std::initializer_list<Array*>;

// True when the byte ranges of two arrays share any byte.
inline bool overlaps(PyArrayObject* a, PyArrayObject* b) {
    const char* a0 = static_cast<const char*>(PyArray_DATA(a));
    const char* b0 = static_cast<const char*>(PyArray_DATA(b));
    const char* a1 = a0 + PyArray_NBYTES(a);
    const char* b1 = b0 + PyArray_NBYTES(b);
    return a0 < b1 && b0 < a1;
}

// The output buffer of an array-returning method, in one of the four forms.
class Output {
public:
    Output() = default;
    ~Output() { Py_XDECREF(arr_); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Count, block and fixed forms: room for `capacity` elements, either a new
    // array or the caller's `out`. `reads` are the inputs the core reads while
    // it writes (none for the count and fixed forms).
    bool prepare(PyObject* out, int typenum, size_t capacity, Reads reads) {
        typenum_ = typenum;
        if (out == nullptr || out == Py_None) {
            npy_intp dim = static_cast<npy_intp>(capacity);
            arr_ = reinterpret_cast<PyArrayObject*>(PyArray_SimpleNew(1, &dim, typenum));
            return arr_ != nullptr;
        }
        if (!adopt(out)) return false;
        const size_t have = static_cast<size_t>(PyArray_SIZE(arr_));
        if (have < capacity) {
            PyErr_Format(PyExc_ValueError, "out has %zu elements, need >= %zu", have, capacity);
            return false;
        }
        return separate(reads, false);
    }

    // Same-length form: exactly `length` elements of the one input `x`; `out`
    // is returned itself.
    bool prepare_same(PyObject* out, int typenum, Array& x) {
        const size_t length = x.size();
        typenum_ = typenum;
        if (out == nullptr || out == Py_None) {
            npy_intp dim = static_cast<npy_intp>(length);
            arr_ = reinterpret_cast<PyArrayObject*>(PyArray_SimpleNew(1, &dim, typenum));
            return arr_ != nullptr;
        }
        if (!adopt(out)) return false;
        const Py_ssize_t have = static_cast<Py_ssize_t>(PyArray_SIZE(arr_));
        if (have != static_cast<Py_ssize_t>(length)) {
            PyErr_Format(PyExc_ValueError, "out length %zd != input length %zd", have,
                         static_cast<Py_ssize_t>(length));
            return false;
        }
        return separate({&x}, true);
    }

    template <class T>
    T* data() const { return static_cast<T*>(PyArray_DATA(arr_)); }
    size_t capacity() const { return static_cast<size_t>(PyArray_SIZE(arr_)); }

    // Count/block/fixed result of n elements: the new array shrunk in place, or
    // a view of the start of the caller's `out` that keeps `out` as its base.
    PyObject* finish(size_t n) {
        if (user_) return view_of_out(n);
        if (n < capacity()) {
            npy_intp dim = static_cast<npy_intp>(n);
            PyArray_Dims shape = {&dim, 1};
            PyObject* r = PyArray_Resize(arr_, &shape, 0, NPY_CORDER);
            if (r == nullptr) return nullptr;
            Py_DECREF(r);
        }
        return release();
    }

    // Same-length result: the whole array (`out` itself when given).
    PyObject* finish_same() { return release(); }

private:
    // The out= overlap rule: a caller's `out` that shares memory with an input
    // makes the core read a private copy of that input, so the result is the
    // one a separate `out` gives (as NumPy computes overlapping operands). Only
    // the same-length form's exact alias, `out` being the input itself, runs in
    // place: its cores read each sample before writing it.
    bool separate(Reads reads, bool in_place_ok) {
        for (Array* a : reads) {
            if (a->get() == nullptr || !overlaps(arr_, a->get())) continue;
            const bool exact = PyArray_DATA(arr_) == PyArray_DATA(a->get()) &&
                               PyArray_ITEMSIZE(arr_) == PyArray_ITEMSIZE(a->get());
            if (in_place_ok && exact) continue;
            if (!a->detach()) return false;
        }
        return true;
    }

    bool adopt(PyObject* out) {
        // A byte-swapped array has the right type number but a layout the
        // core cannot write.
        if (!PyArray_Check(out) ||
            PyArray_TYPE(reinterpret_cast<PyArrayObject*>(out)) != typenum_ ||
            !PyArray_ISNOTSWAPPED(reinterpret_cast<PyArrayObject*>(out)) ||
            !PyArray_CHKFLAGS(reinterpret_cast<PyArrayObject*>(out),
                              NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_WRITEABLE | NPY_ARRAY_ALIGNED)) {
            PyErr_SetString(PyExc_TypeError, kOutType);
            return false;
        }
        Py_INCREF(out);
        arr_ = reinterpret_cast<PyArrayObject*>(out);
        user_ = true;
        return true;
    }

    PyObject* view_of_out(size_t n) {
        npy_intp dim = static_cast<npy_intp>(n);
        PyObject* v = PyArray_NewFromDescr(
            &PyArray_Type, PyArray_DescrFromType(typenum_), 1, &dim, nullptr, PyArray_DATA(arr_),
            NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_WRITEABLE, nullptr);
        if (v == nullptr) return nullptr;
        Py_INCREF(arr_);
        if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(v),
                                  reinterpret_cast<PyObject*>(arr_)) < 0) {
            Py_DECREF(v);
            return nullptr;
        }
        return v;
    }

    PyObject* release() {
        PyObject* r = reinterpret_cast<PyObject*>(arr_);
        arr_ = nullptr;
        return r;
    }

    PyArrayObject* arr_ = nullptr;
    int typenum_ = 0;
    bool user_ = false;
};

// The body of a 1:1 complex64 method `name(x, out=None)` in the same-length
// form: converts `x`, then runs `run(core, x, y, n)` on raw pointers and
// returns the output (`out` itself when given).
template <class Core, class Run>
inline PyObject* same_length_cf32(const Call<Core>& call, PyObject* xo, PyObject* out, Run run) {
    Array x;
    if (!x.convert(xo, NPY_COMPLEX64)) return nullptr;
    Output y;
    if (!y.prepare_same(out, NPY_COMPLEX64, x)) return nullptr;
    run(call.core(), x.data<std::complex<float>>(), y.data<std::complex<float>>(), x.size());
    return y.finish_same();
}

// ---------------------------------------------------------------- scalars

// A Python complex (or anything complex() accepts) with its parts converted
// independently, so a non-finite imaginary part never leaks into the real one.
inline bool parse_complex(PyObject* obj, double* re, double* im) {
    Py_complex c = PyComplex_AsCComplex(obj);
    if (c.real == -1.0 && PyErr_Occurred()) return false;
    *re = c.real;
    *im = c.imag;
    return true;
}

// "O&" converter for an unsigned 32-bit setting: any integer (or object with
// __index__) in 0..4294967295; anything outside is refused, never wrapped.
inline int to_u32(PyObject* obj, void* out) {
    PyObject* i = PyNumber_Index(obj);
    if (i == nullptr) return 0;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(i, &overflow);
    Py_DECREF(i);
    if (v == -1 && PyErr_Occurred()) return 0;
    if (overflow != 0 || v < 0 || v > 0xFFFFFFFFLL) {
        PyErr_Format(PyExc_OverflowError,
                     "%R is out of range for an unsigned 32-bit value (0..4294967295)", obj);
        return 0;
    }
    *static_cast<uint32_t*>(out) = static_cast<uint32_t>(v);
    return 1;
}

// "O&" converter for an unsigned 64-bit setting: any integer (or object with
// __index__) in 0..2**64-1; anything outside is refused, never wrapped.
inline int to_u64(PyObject* obj, void* out) {
    PyObject* i = PyNumber_Index(obj);
    if (i == nullptr) return 0;
    const unsigned long long v = PyLong_AsUnsignedLongLong(i);
    Py_DECREF(i);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return 0;
        PyErr_Clear();
        PyErr_Format(PyExc_OverflowError,
                     "%R is out of range for an unsigned 64-bit value (0..18446744073709551615)",
                     obj);
        return 0;
    }
    *static_cast<uint64_t*>(out) = v;
    return 1;
}

// ---------------------------------------------------------------- enumerations

// Maps `text` to its index in `names`; otherwise ValueError
// "<arg> must be one of \"a\", \"b\", got '<text>'".
// Names as a list: a braced list at the call site, or a table's span.
using Names = std::span<const char* const>;

inline bool parse_enum(const char* text, const char* arg, Names names, int* code) {
    int i = 0;
    for (const char* name : names) {
        if (std::string(name) == text) {
            *code = i;
            return true;
        }
        ++i;
    }
    std::string msg = std::string(arg) + " must be one of ";
    bool first = true;
    for (const char* name : names) {
        if (!first) msg += ", ";
        msg += '"';
        msg += name;
        msg += '"';
        first = false;
    }
    PyErr_Format(PyExc_ValueError, "%s, got '%s'", msg.c_str(), text);
    return false;
}

inline bool parse_enum(const char* text, const char* arg,
                       std::initializer_list<const char*> names, int* code) {
    return parse_enum(text, arg, Names(names.begin(), names.size()), code);
}

// The kymo form: ValueError "invalid <arg> '<text>' (choices: a, b, ...)".
inline bool parse_choice(const char* text, const char* arg,
                         std::initializer_list<const char*> names, int* code) {
    int i = 0;
    std::string choices;
    for (const char* name : names) {
        if (std::string(name) == text) {
            *code = i;
            return true;
        }
        if (i) choices += ", ";
        choices += name;
        ++i;
    }
    PyErr_Format(PyExc_ValueError, "invalid %s '%s' (choices: %s)", arg, text, choices.c_str());
    return false;
}

// An enumeration property's strings, and the names its out-of-range message uses.
struct EnumNames {
    const char* prop;
    const char* enum_name;
    Names names;
};

// Getter of an enumeration property: the string for `code`, or ValueError
// "<prop> holds out-of-range <enum> value <code> (valid: 0..<last>)".
inline PyObject* enum_string(long code, const char* prop, const char* enum_name, Names names) {
    const long count = static_cast<long>(names.size());
    if (code < 0 || code >= count) {
        PyErr_Format(PyExc_ValueError, "%s holds out-of-range %s value %ld (valid: 0..%ld)", prop,
                     enum_name, code, count - 1);
        return nullptr;
    }
    return PyUnicode_FromString(names.begin()[code]);
}

// ---------------------------------------------------------------- module

struct TypeEntry {
    const char* name;
    PyTypeObject* type;
};

// Imports NumPy's array API exactly as NumPy's own import routine does; on
// failure prints the cause and raises the standard ImportError.
inline bool import_numpy() {
#ifdef VX_BINDING_MAIN
    if (_import_array() < 0) {
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
        return false;
    }
    return true;
#else
    return PyArray_API != nullptr;
#endif
}

// The one module initialisation: NumPy import, every type readied in table
// order (a null entry is a type that failed to build, its error set), the
// module created, every type added under its short name. Module-specific
// steps follow in the module's own PyInit.
// A declaration mistake only the values show (a shown default that does not
// read back to its value): kept here and raised by create_module, so the
// import fails with a sentence naming the method.
inline std::string& declaration_error() {
    static std::string first;
    return first;
}

// Every declaration of this module as JSON lines, for the stub generator:
// {"sig": "<signature line>", "types": {"<param>": "<python type>", ...}}.
inline std::string& declarations() {
    static std::string all;
    return all;
}

inline PyObject* create_module(PyModuleDef* def, std::initializer_list<TypeEntry> types) {
    if (!declaration_error().empty()) {
        PyErr_Format(PyExc_ImportError, "a declaration of module %s is wrong: %s", def->m_name,
                     declaration_error().c_str());
        return nullptr;
    }
    if (!import_numpy()) return nullptr;
    for (const TypeEntry& t : types)
        if (t.type == nullptr || PyType_Ready(t.type) < 0) return nullptr;
    PyObject* m = PyModule_Create2(def, PYTHON_API_VERSION);
    if (m == nullptr) return nullptr;
    for (const TypeEntry& t : types) {
        Py_INCREF(t.type);
        if (PyModule_AddObject(m, t.name, reinterpret_cast<PyObject*>(t.type)) < 0) {
            Py_DECREF(t.type);
            Py_DECREF(m);
            return nullptr;
        }
    }
    return m;
}

// ---------------------------------------------------------------- type frame

// Everything a type shares, parameterised by its traits:
//   using core_t;                        the core record
//   static constexpr const char* create_name;  e.g. "fir_create"
//   static constexpr const char* example;      doctest lines building `obj`
//   static void free(core_t*);
// and, for types with serialisable state,
//   static size_t state_bytes(const core_t*);
//   static void get_state(const core_t*, uint8_t*);
//   static int set_state(core_t*, const uint8_t*, size_t);
template <class T>
struct Frame {
    using core_t = typename T::core_t;
    using Obj = Object<core_t>;

    static inline PyTypeObject type{};

    using Call = py::Call<core_t>;

    using Init = py::Init<T>;

    // The body of a no-argument method that runs one core operation and
    // returns None (reset and the like): `py::method<F::run<core_reset>>(...)`.
    template <void (*Fn)(core_t*)>
    static PyObject* run(Call& c) {
        Fn(c.core());
        Py_RETURN_NONE;
    }

    // What a property reads: a core field (member pointer) or an accessor.
    template <auto Source>
    static auto read(core_t* c) {
        if constexpr (std::is_member_object_pointer_v<decltype(Source)>) return c->*Source;
        else return Source(c);
    }

    // A read-only property: `{"n", F::getter<&core_t::n, PyLong_FromSize_t>, ...}` or
    // `F::getter<core_accessor, PyFloat_FromDouble>`; the converter makes the Python value.
    template <auto Source, auto Conv>
    static PyObject* getter(PyObject* self, void*) {
        Call c(self);
        return c ? Conv(read<Source>(c.core())) : nullptr;
    }

    // A read-only enumeration property: the string for the code Source reads.
    template <auto Source, const EnumNames& E>
    static PyObject* enum_getter(PyObject* self, void*) {
        Call c(self);
        return c ? enum_string(static_cast<long>(read<Source>(c.core())), E.prop, E.enum_name,
                               E.names)
                 : nullptr;
    }

    // A settable property stored as given by the core's set function:
    // `F::setter<core_set_gain, double>`; unsigned values outside their range
    // (0..4294967295, 0..2**64-1) are refused, never wrapped.
    template <auto Set, class V>
    static int setter(PyObject* self, PyObject* value, void*) {
        Call c(self);
        if (!c) return -1;
        if (value == nullptr) {  // `del obj.prop`
            PyErr_SetString(PyExc_TypeError, "cannot delete this attribute");
            return -1;
        }
        V v;
        bool ok;
        if constexpr (std::is_same_v<V, uint32_t>) {
            ok = to_u32(value, &v) != 0;
        } else if constexpr (std::is_same_v<V, double>) {
            ok = PyArg_Parse(value, "d", &v) != 0;
        } else {
            static_assert(std::is_same_v<V, unsigned long long>, "no setter form for this type");
            uint64_t u = 0;
            ok = to_u64(value, &u) != 0;
            v = u;
        }
        if (!ok) return -1;
        Set(c.core(), v);
        return 0;
    }

    static PyObject* tp_new(PyTypeObject* t, PyObject*, PyObject*) {
        PyObject* self = t->tp_alloc(t, 0);
        if (self != nullptr) {
            obj(self)->core = nullptr;
            obj(self)->busy = 0;
        }
        return self;
    }

    static void tp_dealloc(PyObject* self) {
        Obj* o = obj(self);
        if (o->core != nullptr) T::free(o->core);
        o->core = nullptr;
        Py_TYPE(self)->tp_free(self);
    }

    static PyObject* destroy(PyObject* self, PyObject* = nullptr) {
        Obj* o = obj(self);
        if (o->busy) {
            PyErr_SetString(PyExc_RuntimeError, kBusy);
            return nullptr;
        }
        if (o->core != nullptr) {
            T::free(o->core);
            o->core = nullptr;
        }
        Py_RETURN_NONE;
    }

    static PyObject* enter(PyObject* self, PyObject*) {
        Py_INCREF(self);
        return self;
    }

    static PyObject* exit(PyObject* self, PyObject*) { return destroy(self); }

    static PyObject* state_bytes(PyObject* self, PyObject*) {
        Call c(self);
        if (!c) return nullptr;
        return PyLong_FromSize_t(T::state_bytes(c.core()));
    }

    static PyObject* get_state(PyObject* self, PyObject*) {
        Call c(self);
        if (!c) return nullptr;
        const size_t n = T::state_bytes(c.core());
        PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
        if (b == nullptr) return nullptr;
        T::get_state(c.core(), reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(b)));
        return b;
    }

    static PyObject* set_state(PyObject* self, PyObject* blob) {
        Call c(self);
        if (!c) return nullptr;
        if (!PyBytes_Check(blob)) {
            PyErr_SetString(PyExc_TypeError, "set_state expects bytes");
            return nullptr;
        }
        const size_t n = static_cast<size_t>(PyBytes_GET_SIZE(blob));
        if (n != T::state_bytes(c.core())) {
            PyErr_SetString(PyExc_ValueError, "state blob size mismatch");
            return nullptr;
        }
        if (T::set_state(c.core(), reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(blob)), n) !=
            0) {
            PyErr_SetString(PyExc_ValueError, "set_state rejected the blob");
            return nullptr;
        }
        Py_RETURN_NONE;
    }

    // Readies the type object: default flags only (final, no GC), the frame's
    // allocation and deallocation, the caller's tables and constructor. The
    // docstrings of the frame's own methods are filled in here, each with an
    // example built from the type's traits.
    static PyTypeObject* make(const char* name, const char* doc, PyMethodDef* methods,
                              PyGetSetDef* getset, initproc init) {
        // A static type holds one reference of its own, as PyVarObject_HEAD_INIT gives.
        Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
        type.tp_name = name;
        type.tp_basicsize = sizeof(Obj);
        type.tp_itemsize = 0;
        type.tp_flags = Py_TPFLAGS_DEFAULT;
        type.tp_doc = doc;
        type.tp_methods = methods;
        type.tp_getset = getset;
        type.tp_init = init;
        type.tp_new = tp_new;
        type.tp_dealloc = tp_dealloc;
        for (PyMethodDef* m = methods; m != nullptr && m->ml_name != nullptr; ++m)
            if (m->ml_doc == nullptr) m->ml_doc = standard_doc(m->ml_name);
        return &type;
    }

private:
    static Obj* obj(PyObject* self) { return reinterpret_cast<Obj*>(self); }

    static const char* standard_doc(const std::string& name) {
        static const std::string ex = T::example;
        static const std::string docs[] = {
            "destroy($self, /)\n--\n\n"
            "Release the core now. Idempotent: a second call does nothing.\n\n"
            "Returns\n-------\nNone\n\nRaises\n------\nRuntimeError\n"
            "    \"busy: ...\" while another call is using the object.\n\n"
            "Example\n-------\n" + ex + ">>> obj.destroy()\n>>> obj.destroy()\n",
            "__enter__($self, /)\n--\n\n"
            "Enter a ``with`` block; the object is released when the block ends.\n\n"
            "Returns\n-------\nThe object itself.\n\nRaises\n------\nNothing.\n\n"
            "Example\n-------\n" + ex + ">>> with obj as same:\n...     same is obj\nTrue\n",
            "__exit__($self, /, *args)\n--\n\n"
            "Release the core (same as ``destroy``); exceptions from the block propagate.\n\n"
            "Parameters\n----------\n*args\n    Ignored.\n\n"
            "Returns\n-------\nNone\n\nRaises\n------\nRuntimeError\n    If the object is busy.\n\n"
            "Example\n-------\n" + ex + ">>> obj.__exit__(None, None, None)\n",
            "state_bytes($self, /)\n--\n\n"
            "Size in bytes of the state blob of this object.\n\n"
            "Returns\n-------\nint\n\n" VX_RAISES_DESTROYED
            "Example\n-------\n" + ex + ">>> obj.state_bytes() == len(obj.get_state())\nTrue\n",
            "get_state($self, /)\n--\n\n"
            "Snapshot of the evolving state as an opaque blob (not stable across builds).\n\n"
            "Returns\n-------\nbytes\n    ``state_bytes()`` long.\n\n"
            VX_RAISES_DESTROYED
            "Example\n-------\n" + ex + ">>> blob = obj.get_state()\n>>> obj.set_state(blob)\n",
            "set_state($self, blob, /)\n--\n\n"
            "Restore a blob from ``get_state`` of an object built the same way.\n\n"
            "Parameters\n----------\nblob : bytes\n\nReturns\n-------\nNone\n\n"
            "Raises\n------\nTypeError\n    \"set_state expects bytes\" for anything but bytes.\n"
            "ValueError\n    \"state blob size mismatch\" or \"set_state rejected the blob\";\n"
            "    the state is then unchanged.\n" VX_DESTROYED "\n"
            "Example\n-------\n" + ex + ">>> obj.set_state(obj.get_state())\n"
            ">>> obj.set_state(b'x')\nTraceback (most recent call last):\n...\n"
            "ValueError: state blob size mismatch\n",
        };
        static const char* names[] = {"destroy", "__enter__", "__exit__",
                                      "state_bytes", "get_state", "set_state"};
        for (size_t i = 0; i < 6; ++i)
            if (name == names[i]) return docs[i].c_str();
        return nullptr;
    }
};

}  // namespace vx::py

#ifdef VX_BINDING_MAIN
// The module's declarations (see py::declarations), read by tools/gen_stubs.py
// through ctypes; no Python object carries them.
extern "C" __attribute__((visibility("default"))) const char* vexmor_declarations() {
    return vx::py::declarations().c_str();
}
#endif

// Method-table rows of the frame's standard methods (docstrings filled by make).
#define VX_STATE_METHODS(F)                                                   \
    {"state_bytes", (PyCFunction)F::state_bytes, METH_NOARGS, nullptr},       \
    {"get_state", (PyCFunction)F::get_state, METH_NOARGS, nullptr},           \
    {"set_state", (PyCFunction)F::set_state, METH_O, nullptr}

#define VX_LIFECYCLE_METHODS(F)                                               \
    {"destroy", (PyCFunction)F::destroy, METH_NOARGS, nullptr},               \
    {"__enter__", (PyCFunction)F::enter, METH_NOARGS, nullptr},               \
    {"__exit__", (PyCFunction)F::exit, METH_VARARGS, nullptr}
