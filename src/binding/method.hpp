// Methods and constructors declared once. A method is its body, a function
//   PyObject* body(Type::Call& call, A1 a1, A2 a2, ...)
// whose parameter types pick the parse codes, plus one table row naming the
// parameters and the defaults as the signature shows them:
//   Type::method<body>("retune", doc, Keywords, {{"center"}})
// From that row come the keyword list, the parse format, the signature line
// of the docstring and the method-table entry; `.pyi` stubs are generated
// from the signature lines. The object is marked busy (Call) before any
// argument converts, and the body reaches the core only through the Call.
#pragma once

#include <concepts>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/frame.hpp"

namespace vx::py {

// ---------------------------------------------------------------- argument kinds

// Unsigned 32-bit setting, refused outside 0..4294967295 (never wrapped).
struct U32 {
    uint32_t value = 0;
    operator uint32_t() const { return value; }
    U32& operator=(uint32_t v) {
        value = v;
        return *this;
    }
};
// Unsigned 64-bit setting, refused outside 0..2**64-1 (never wrapped).
struct U64 {
    uint64_t value = 0;
    operator uint64_t() const { return value; }
    U64& operator=(uint64_t v) {
        value = v;
        return *this;
    }
};
// A number of items: a Py_ssize_t refused when negative.
struct Count {
    Py_ssize_t value = 0;
    operator Py_ssize_t() const { return value; }
    Count& operator=(Py_ssize_t v) {
        value = v;
        return *this;
    }
};
// An integer taken modulo 2**64, for the few functions documented to wrap.
struct Modulo64 {
    unsigned long long value = 0;
    operator unsigned long long() const { return value; }
    Modulo64& operator=(unsigned long long v) {
        value = v;
        return *this;
    }
};
// A file-system path (str, bytes or os.PathLike), as bytes.
struct FsPath {
    PyObject* bytes = nullptr;
    FsPath() = default;
    FsPath(const FsPath&) = delete;
    FsPath& operator=(const FsPath&) = delete;
    ~FsPath() { Py_XDECREF(bytes); }
    const char* c_str() const { return PyBytes_AS_STRING(bytes); }
};
// Any object's truth value ("p").
struct Flag {
    int value = 0;
};
// A bytes-like object's buffer ("y#").
struct Buffer {
    const char* data = "";
    Py_ssize_t size = 0;
};

template <class>
inline constexpr bool kNoCode = false;

// The parse code of each argument kind, and the targets it hands the parser.
// Unsigned C integers have no code of their own: "I", "k" and "K" wrap
// silently, so a body takes U32, U64, Count or (documented) Modulo64.
template <class V>
struct Code {
    static_assert(kNoCode<V>,
                  "this body parameter type has no parse code: take double, int, Py_ssize_t, "
                  "py::Count, py::U32, py::U64, const char*, PyObject*, py::Flag, py::FsPath "
                  "or py::Buffer (unsigned integers are py::U32/py::U64, never unsigned long)");
};
template <> struct Code<double> { static constexpr const char* text = "d"; };
template <> struct Code<float> { static constexpr const char* text = "f"; };
template <> struct Code<int> { static constexpr const char* text = "i"; };
template <> struct Code<long long> { static constexpr const char* text = "L"; };
template <> struct Code<Py_ssize_t> { static constexpr const char* text = "n"; };
template <> struct Code<Count> { static constexpr const char* text = "n"; };
template <> struct Code<Modulo64> { static constexpr const char* text = "K"; };
template <> struct Code<const char*> { static constexpr const char* text = "s"; };
template <> struct Code<PyObject*> { static constexpr const char* text = "O"; };
template <> struct Code<Py_complex> { static constexpr const char* text = "D"; };
template <> struct Code<Flag> { static constexpr const char* text = "p"; };
template <> struct Code<U32> { static constexpr const char* text = "O&"; };
template <> struct Code<U64> { static constexpr const char* text = "O&"; };
template <> struct Code<FsPath> { static constexpr const char* text = "O&"; };
template <> struct Code<Buffer> { static constexpr const char* text = "y#"; };

// The Python type a stub shows for each kind (null: the docstring says).
template <class V>
constexpr const char* python_type() {
    if constexpr (std::is_same_v<V, double> || std::is_same_v<V, float>) return "float";
    else if constexpr (std::is_same_v<V, const char*>) return "str";
    else if constexpr (std::is_same_v<V, Flag>) return "bool";
    else if constexpr (std::is_same_v<V, FsPath>) return "str | bytes | os.PathLike[str]";
    else if constexpr (std::is_same_v<V, Buffer>) return "bytes";
    else if constexpr (std::is_same_v<V, Py_complex>) return "complex";
    else if constexpr (std::is_same_v<V, PyObject*>) return nullptr;
    else return "int";
}

template <class V>
auto targets(V& v) { return std::tuple<V*>{&v}; }
inline auto targets(Flag& v) { return std::tuple<int*>{&v.value}; }
inline auto targets(Count& v) { return std::tuple<Py_ssize_t*>{&v.value}; }
inline auto targets(Modulo64& v) { return std::tuple<unsigned long long*>{&v.value}; }
inline auto targets(U32& v) { return std::tuple<int (*)(PyObject*, void*), uint32_t*>{to_u32, &v.value}; }
inline auto targets(U64& v) { return std::tuple<int (*)(PyObject*, void*), uint64_t*>{to_u64, &v.value}; }
inline auto targets(FsPath& v) {
    return std::tuple<int (*)(PyObject*, void*), PyObject**>{PyUnicode_FSConverter, &v.bytes};
}
inline auto targets(Buffer& v) { return std::tuple<const char**, Py_ssize_t*>{&v.data, &v.size}; }

// ---------------------------------------------------------------- declarations

enum Form { Keywords, Positional };

// The default `None` (of a PyObject* parameter) and a bytes default.
struct NoneDefault {};
inline constexpr NoneDefault none{};
struct BytesDefault {
    const char* text;
};

// A required parameter: `py::arg("x")`.
struct Arg {
    const char* name;
};
// An optional parameter with its typed default: `py::opt("count", 1)`. The
// signature shows the default as Python prints it ('text', 0.4, None, True),
// or `shown` when given, which must read back to the same value; a
// `described` default shows a description instead ("count=num_taps").
template <class V>
struct Opt {
    const char* name;
    V value;
    const char* shown = nullptr;
    bool described = false;
};

inline constexpr Arg arg(const char* name) { return {name}; }
template <class V>
constexpr Opt<V> opt(const char* name, V value, const char* shown = nullptr) {
    return {name, value, shown, false};
}
template <class V>
constexpr Opt<V> described(const char* name, V value, const char* text) {
    return {name, value, text, true};
}

// A row's parameters kept together, for a list two declarations share.
template <class... P>
struct Row {
    std::tuple<P...> params;
};
template <class... P>
constexpr Row<P...> row(P... params) {
    return {{params...}};
}

template <class P>
inline constexpr bool kOptional = false;
template <class V>
inline constexpr bool kOptional<Opt<V>> = true;

// What a row is made of: py::arg and py::opt entries.
template <class P>
concept RowEntry = std::is_same_v<P, Arg> || kOptional<P>;

// Whether a default of C type D fits a parameter of kind K.
template <class K, class D>
constexpr bool default_fits() {
    if constexpr (std::is_same_v<K, double> || std::is_same_v<K, float>)
        return std::is_floating_point_v<D>;
    else if constexpr (std::is_same_v<K, int> || std::is_same_v<K, long long> ||
                       std::is_same_v<K, Py_ssize_t> || std::is_same_v<K, Count> ||
                       std::is_same_v<K, U32> || std::is_same_v<K, U64> ||
                       std::is_same_v<K, Modulo64>)
        return std::is_integral_v<D> && !std::is_same_v<D, bool>;
    else if constexpr (std::is_same_v<K, Flag>)
        return std::is_same_v<D, bool>;
    else if constexpr (std::is_same_v<K, const char*>)
        return std::is_same_v<D, const char*>;
    else if constexpr (std::is_same_v<K, PyObject*>)
        return std::is_same_v<D, NoneDefault>;
    else if constexpr (std::is_same_v<K, Buffer>)
        return std::is_same_v<D, BytesDefault>;
    else
        return false;  // FsPath, Py_complex: no default form
}

template <class K, class P>
constexpr bool param_fits() {
    if constexpr (kOptional<P>) return default_fits<K, decltype(P::value)>();
    else return true;
}

// A guard is what a body's first parameter must be: Type::Call, Type::Init or
// py::Free, made from the object (or module) the call arrives on.
template <class C>
concept Guard = std::is_constructible_v<C, PyObject*> && requires(const C& c) {
    static_cast<bool>(c);
};

// A body's guard (Call or Init) and argument types.
template <class T>
struct BodyOf {
    static_assert(kNoCode<T>,
                  "a body must be a plain function whose first parameter is its guard by "
                  "reference: PyObject* body(Type::Call&, ...), int init(Type::Init&, ...) or "
                  "PyObject* function(py::Free&, ...)");
};
template <class R, class C, class... A>
struct BodyOf<R (*)(C&, A...)> {
    static_assert(Guard<C>,
                  "a body's first parameter must be its guard by reference: Type::Call&, "
                  "Type::Init& or py::Free&");
    using Guard = C;
    using Values = std::tuple<std::remove_cv_t<std::remove_reference_t<A>>...>;
    static constexpr size_t arity = sizeof...(A);
};

// True when no required parameter follows an optional one.
constexpr bool defaults_last(std::initializer_list<bool> optional) {
    bool seen = false;
    for (bool opt : optional) {
        if (opt) seen = true;
        else if (seen) return false;
    }
    return true;
}

// The compile-time checks of a table row against its body.
template <auto Body, class... P>
constexpr bool row_checked() {
    using B = BodyOf<decltype(Body)>;
    static_assert(sizeof...(P) == B::arity,
                  "this table row names a different number of parameters than its body takes "
                  "after the guard: name each body parameter once, in order");
    static_assert(defaults_last({kOptional<P>..., true}),
                  "this table row puts a required parameter after an optional one: every "
                  "parameter after the first py::opt must be py::opt too");
    if constexpr (sizeof...(P) == B::arity) {
        static_assert([]<size_t... I>(std::index_sequence<I...>) {
            return (param_fits<std::tuple_element_t<I, typename B::Values>, P>() && ...);
        }(std::index_sequence_for<P...>{}),
                      "a default in this table row does not fit its body parameter: a double "
                      "takes 0.5, an integer kind 3, a py::Flag true/false, a const char* "
                      "\"text\", a PyObject* py::none; a path takes no default");
    }
    return true;
}

inline void declaration_refused(const char* name, const std::string& why) {
    if (declaration_error().empty()) declaration_error() = std::string(name) + ": " + why;
}

// A default as the signature shows it, and whether a given text reads back to it.
inline std::string shown_of(double v) {
    char* text = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    std::string r = text != nullptr ? text : "";
    PyMem_Free(text);
    return r;
}
inline std::string shown_of(const char* v) { return std::string("'") + v + "'"; }
inline std::string shown_of(NoneDefault) { return "None"; }
inline std::string shown_of(bool v) { return v ? "True" : "False"; }
inline std::string shown_of(BytesDefault v) { return std::string("b\"") + v.text + "\""; }
template <class V>
    requires std::is_integral_v<V>
std::string shown_of(V v) {
    return std::to_string(v);
}

inline bool reads_back(const char* text, double v) {
    char* end = nullptr;
    const double r = PyOS_string_to_double(text, &end, nullptr);
    if (r == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return *end == '\0' && r == v;
}
inline bool reads_back(const char* text, const char* v) {
    const std::string t = text;
    return t.size() >= 2 && (t[0] == '\'' || t[0] == '"') && t.back() == t[0] &&
           t.substr(1, t.size() - 2) == v;
}
template <class V>
bool reads_back(const char* text, V v) {
    return shown_of(v) == text;
}

// What a declaration derives once, at table construction: the parse format,
// keyword list, signature line, docstring and the defaults parsing starts from.
template <auto Body>
struct Declared {
    using Values = typename BodyOf<decltype(Body)>::Values;
    static constexpr size_t arity = BodyOf<decltype(Body)>::arity;

    static inline std::string format;
    static inline std::string doc;
    static inline std::vector<std::string> names;
    static inline std::vector<const char*> keywords;
    static inline Values defaults;
    static inline bool optional[arity + 1] = {};

    // `self` is "$self" for a method; a constructor has none (its signature
    // line is the type's, `Name(params)`).
    // A positive `wrap` breaks the signature line before a parameter that
    // would pass that column, aligning the rest under the first parameter.
    template <class... P>
    static const char* declare(const char* name, const char* body, Form form,
                               const std::tuple<P...>& params, bool self, size_t wrap = 0) {
        static_assert(row_checked<Body, P...>());
        if (!doc.empty()) return doc.c_str();  // a body two types share, declared once
        std::vector<std::string> parts;
        if (self) parts.emplace_back("$self");
        if (self && (form == Keywords || arity == 0)) parts.emplace_back("/");
        bool bar = false;
        [&]<size_t... I>(std::index_sequence<I...>) {
            (add(name, std::integral_constant<size_t, I>{}, std::get<I>(params), parts, bar), ...);
        }(std::index_sequence_for<P...>{});
        if (self && form == Positional && arity > 0) parts.emplace_back("/");
        std::string sig = std::string(name) + "(";
        size_t line_start = 0;
        for (size_t k = 0; k < parts.size(); ++k) {
            if (k == 0) {
                sig += parts[k];
            } else if (wrap && sig.size() - line_start + 2 + parts[k].size() + 1 > wrap) {
                sig += ",\n";
                line_start = sig.size();
                sig += std::string(std::strlen(name) + 1, ' ') + parts[k];
            } else {
                sig += ", " + parts[k];
            }
        }
        sig += ")";
        format += std::string(":") + name;
        for (const std::string& n : names) keywords.push_back(n.c_str());
        keywords.push_back(nullptr);
        doc = sig + "\n--\n\n" + body;
        record(sig, std::make_index_sequence<arity>{});
        return doc.c_str();
    }

    // Parses into `values`, starting from the declared defaults.
    static bool parse(PyObject* args, PyObject* kwds, Form form, Values& values) {
        start(values, std::make_index_sequence<arity>{});
        auto all = std::apply([](auto&... v) { return std::tuple_cat(targets(v)...); }, values);
        if (std::apply(
                [&](auto... p) {
                    return form == Keywords
                               ? PyArg_ParseTupleAndKeywords(
                                     args, kwds, format.c_str(),
                                     const_cast<char**>(keywords.data()), p...)
                               : PyArg_ParseTuple(args, format.c_str(), p...);
                },
                all) == 0)
            return false;
        return counts_ok(values, std::make_index_sequence<arity>{});
    }

private:
    template <size_t I>
    using Kind = std::tuple_element_t<I, Values>;

    template <size_t... I>
    static void record(const std::string& sig, std::index_sequence<I...>) {
        std::string line = "{\"sig\": \"";
        for (char c : sig) {
            if (c == '"' || c == '\\') line += '\\';
            line += c == '\n' ? ' ' : c;
        }
        line += "\", \"types\": {";
        bool first = true;
        auto one = [&](size_t i, const char* type) {
            if (type == nullptr) return;
            line += std::string(first ? "" : ", ") + "\"" + names[i] + "\": \"" + type + "\"";
            first = false;
        };
        (one(I, python_type<Kind<I>>()), ...);
        (void)one;
        declarations() += line + "}}\n";
    }

    template <size_t I>
    static void add(const char* method, std::integral_constant<size_t, I>, const Arg& p,
                    std::vector<std::string>& parts, bool&) {
        (void)method;
        format += Code<Kind<I>>::text;
        names.emplace_back(p.name);
        parts.emplace_back(p.name);
    }
    template <size_t I, class V>
    static void add(const char* method, std::integral_constant<size_t, I>, const Opt<V>& p,
                    std::vector<std::string>& parts, bool& bar) {
        if (!bar) format += '|';
        bar = true;
        format += Code<Kind<I>>::text;
        names.emplace_back(p.name);
        optional[I] = true;
        std::string shown = shown_of(p.value);
        if (p.shown != nullptr) {
            if (!p.described && !reads_back(p.shown, p.value))
                declaration_refused(method, std::string("the default of ") + p.name +
                                                " shows " + p.shown + " but is " + shown);
            shown = p.shown;
        }
        if (!store(std::get<I>(defaults), p.value))
            declaration_refused(method, std::string("the default of ") + p.name + ", " + shown +
                                            ", is out of range for its parameter");
        parts.push_back(std::string(p.name) + "=" + shown);
    }
    // The C value a default starts parsing from.
    template <class K, class V>
    static bool store(K& k, V v) {
        if constexpr (std::is_same_v<K, U32>) {
            k.value = static_cast<uint32_t>(v);
            return v >= 0 && static_cast<unsigned long long>(v) <= 0xFFFFFFFFull;
        } else if constexpr (std::is_same_v<K, U64> || std::is_same_v<K, Modulo64>) {
            k.value = static_cast<uint64_t>(v);
            return v >= 0;
        } else if constexpr (std::is_same_v<K, Count>) {
            k.value = static_cast<Py_ssize_t>(v);
            return v >= 0;
        } else if constexpr (std::is_same_v<K, Flag>) {
            k.value = v;
            return true;
        } else if constexpr (std::is_same_v<K, PyObject*>) {
            k = Py_None;
            return true;
        } else if constexpr (std::is_same_v<K, Buffer>) {
            k = Buffer{v.text, static_cast<Py_ssize_t>(std::strlen(v.text))};
            return true;
        } else if constexpr (std::is_integral_v<K>) {
            k = static_cast<K>(v);
            return std::in_range<K>(v);
        } else {
            k = static_cast<K>(v);
            return true;
        }
    }

    template <size_t... I>
    static void start(Values& values, std::index_sequence<I...>) {
        (start_one<I>(values), ...);
    }
    template <size_t I>
    static void start_one(Values& values) {
        if constexpr (std::is_copy_assignable_v<Kind<I>>)
            if (optional[I]) std::get<I>(values) = std::get<I>(defaults);
    }

    // A count is refused when negative, naming the parameter.
    template <size_t... I>
    static bool counts_ok(const Values& values, std::index_sequence<I...>) {
        return (count_ok(std::get<I>(values), I) && ...);
    }
    template <class V>
    static bool count_ok(const V& v, size_t i) {
        if constexpr (std::is_same_v<V, Count>) {
            if (v.value < 0) {
                PyErr_Format(PyExc_ValueError, "%s must be >= 0, got %zd",
                             names[i].c_str(), v.value);
                return false;
            }
        }
        (void)v;
        (void)i;
        return true;
    }
};

// ---------------------------------------------------------------- entry points

// Guards `self`, parses the arguments into the body's values and runs the
// body; `failure` is what the entry returns when the guard or parsing refuses.
template <auto Body, class R>
R guarded_entry(PyObject* self, PyObject* args, PyObject* kwds, Form form, R failure) {
    typename BodyOf<decltype(Body)>::Guard guard(self);
    if (!guard) return failure;
    typename Declared<Body>::Values values;
    if (!Declared<Body>::parse(args, kwds, form, values)) return failure;
    return std::apply([&](auto&... v) { return Body(guard, v...); }, values);
}

template <auto Body>
PyObject* keyword_entry(PyObject* self, PyObject* args, PyObject* kwds) {
    return guarded_entry<Body, PyObject*>(self, args, kwds, Keywords, nullptr);
}

template <auto Body>
PyObject* positional_entry(PyObject* self, PyObject* args) {
    return guarded_entry<Body, PyObject*>(self, args, nullptr, Positional, nullptr);
}

template <auto Body>
PyObject* noargs_entry(PyObject* self, PyObject*) {
    typename BodyOf<decltype(Body)>::Guard call(self);
    if (!call) return nullptr;
    return Body(call);
}

// The table row of `Body`, named `name`, with `doc` after its signature line;
// `self` says whether the line shows `$self` (a method) or not (a function).
template <auto Body, class... P>
PyMethodDef table_row(const char* name, const char* doc, Form form, const std::tuple<P...>& params,
                      bool self) {
    const char* full = Declared<Body>::declare(name, doc, form, params, self);
    if constexpr (Declared<Body>::arity == 0)
        return {name, reinterpret_cast<PyCFunction>(noargs_entry<Body>), METH_NOARGS, full};
    if (form == Positional)
        return {name, reinterpret_cast<PyCFunction>(positional_entry<Body>), METH_VARARGS, full};
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(keyword_entry<Body>)),
            METH_VARARGS | METH_KEYWORDS, full};
}

// A method of a type: `Body(Type::Call&, ...)`, its row
// `py::method<body>("name", doc, py::Keywords, py::arg("x"), py::opt("out", py::none))`.
template <auto Body, RowEntry... P>
PyMethodDef method(const char* name, const char* doc, Form form = Keywords, P... params) {
    return table_row<Body>(name, doc, form, std::tuple<P...>{params...}, true);
}

// The guard of a module function: there is no object to hold.
struct Free {
    explicit Free(PyObject*) {}
    explicit operator bool() const { return true; }
};

// A module function: `Body(Free&, ...)`.
template <auto Body, RowEntry... P>
PyMethodDef function(const char* name, const char* doc, Form form = Keywords, P... params) {
    return table_row<Body>(name, doc, form, std::tuple<P...>{params...}, false);
}

// A method that takes and ignores any positional arguments:
// `name($self, /, *args)`; the no-argument entry never looks at them.
template <auto Body>
PyMethodDef method_ignoring_args(const char* name, const char* doc) {
    static const std::string full = std::string(name) + "($self, /, *args)\n--\n\n" + doc;
    return {name, reinterpret_cast<PyCFunction>(noargs_entry<Body>), METH_VARARGS, full.c_str()};
}

// A constructor: `Body(Init&, ...)` installs the core. Its declaration gives
// the type's docstring, `Name(params)` then `doc`.
template <auto Body>
int constructor_entry(PyObject* self, PyObject* args, PyObject* kwds) {
    return guarded_entry<Body, int>(self, args, kwds, Keywords, -1);
}

template <auto Body, RowEntry... P>
const char* constructor_doc(const char* name, const char* doc, P... params) {
    return Declared<Body>::declare(name, doc, Keywords, std::tuple<P...>{params...}, false);
}

// A row given whole (`py::row(...)`), optionally with its signature line
// wrapped at a column.
template <auto Body, class... P>
const char* constructor_doc(const char* name, const char* doc, const Row<P...>& row,
                            size_t wrap = 0) {
    return Declared<Body>::declare(name, doc, Keywords, row.params, false, wrap);
}

}  // namespace vx::py
