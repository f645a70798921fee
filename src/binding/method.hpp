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

// The parse code of each C type, and the targets it hands the parser.
template <class V>
struct Code;
template <> struct Code<double> { static constexpr const char* text = "d"; };
template <> struct Code<float> { static constexpr const char* text = "f"; };
template <> struct Code<int> { static constexpr const char* text = "i"; };
template <> struct Code<unsigned int> { static constexpr const char* text = "I"; };
template <> struct Code<unsigned long> { static constexpr const char* text = "k"; };
template <> struct Code<unsigned long long> { static constexpr const char* text = "K"; };
template <> struct Code<long long> { static constexpr const char* text = "L"; };
template <> struct Code<Py_ssize_t> { static constexpr const char* text = "n"; };
template <> struct Code<const char*> { static constexpr const char* text = "s"; };
template <> struct Code<PyObject*> { static constexpr const char* text = "O"; };
template <> struct Code<Py_complex> { static constexpr const char* text = "D"; };
template <> struct Code<Flag> { static constexpr const char* text = "p"; };
template <> struct Code<U32> { static constexpr const char* text = "O&"; };
template <> struct Code<FsPath> { static constexpr const char* text = "O&"; };
template <> struct Code<Buffer> { static constexpr const char* text = "y#"; };

template <class V>
auto targets(V& v) { return std::tuple<V*>{&v}; }
inline auto targets(Flag& v) { return std::tuple<int*>{&v.value}; }
inline auto targets(U32& v) { return std::tuple<int (*)(PyObject*, void*), uint32_t*>{to_u32, &v.value}; }
inline auto targets(FsPath& v) {
    return std::tuple<int (*)(PyObject*, void*), PyObject**>{PyUnicode_FSConverter, &v.bytes};
}
inline auto targets(Buffer& v) { return std::tuple<const char**, Py_ssize_t*>{&v.data, &v.size}; }

// A default as the signature shows it, read back into the C value the parser
// starts from: numbers, 'text', None, True/False.
template <class V>
void read_default(const std::string& shown, V* out) {
    if constexpr (std::is_same_v<V, double> || std::is_same_v<V, float>) {
        *out = static_cast<V>(std::strtod(shown.c_str(), nullptr));
    } else if constexpr (std::is_same_v<V, Flag>) {
        out->value = shown == "True";
    } else if constexpr (std::is_same_v<V, U32>) {
        out->value = static_cast<uint32_t>(std::strtoull(shown.c_str(), nullptr, 0));
    } else if constexpr (std::is_same_v<V, Py_complex>) {
        *out = Py_complex{std::strtod(shown.c_str(), nullptr), 0.0};
    } else if constexpr (std::is_same_v<V, PyObject*>) {
        *out = Py_None;  // the only object default a signature shows
    } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
        *out = static_cast<V>(std::strtoll(shown.c_str(), nullptr, 0));
    } else if constexpr (std::is_integral_v<V>) {
        *out = static_cast<V>(std::strtoull(shown.c_str(), nullptr, 0));
    } else {
        static_assert(std::is_same_v<V, const char*>, "no default form for this argument kind");
    }
}

// ---------------------------------------------------------------- declarations

enum Form { Keywords, Positional };

// One parameter: its name and, for an optional one, the default as the
// signature shows it. `start` overrides the C value parsing begins from when
// the shown default is a description rather than a literal ("num_taps").
struct Param {
    const char* name;
    const char* shown = nullptr;
    const char* start = nullptr;
};

// A body's guard (Call or Init) and argument types.
template <class T>
struct BodyOf;
template <class R, class C, class... A>
struct BodyOf<R (*)(C&, A...)> {
    using Guard = C;
    using Values = std::tuple<std::remove_cv_t<std::remove_reference_t<A>>...>;
    static constexpr size_t arity = sizeof...(A);
};

// What a declaration derives once, at table construction: the parse format,
// keyword list, signature line and docstring, and where parsing starts.
template <auto Body>
struct Declared {
    using Values = typename BodyOf<decltype(Body)>::Values;
    static constexpr size_t arity = BodyOf<decltype(Body)>::arity;

    static inline std::string format;
    static inline std::string doc;
    static inline std::vector<std::string> names;
    static inline std::vector<const char*> keywords;
    static inline std::vector<std::string> starts;  // per parameter: its default, unquoted
    static inline std::vector<bool> optional;

    // `self` is "$self" for a method; a constructor has none (its signature
    // line is the type's, `Name(params)`).
    // A positive `wrap` breaks the signature line before a parameter that
    // would pass that column, aligning the rest under the first parameter.
    static const char* declare(const char* name, const char* body, Form form,
                               std::span<const Param> params, bool self, size_t wrap = 0) {
        if (!doc.empty()) return doc.c_str();  // a body two types share, declared once
        if (params.size() != arity) std::abort();  // a declaration naming the wrong parameters
        std::vector<std::string> parts;
        if (self) parts.emplace_back("$self");
        if (self && (form == Keywords || arity == 0)) parts.emplace_back("/");
        size_t i = 0;
        bool bar = false;
        for (const Param& p : params) {
            const bool opt = p.shown != nullptr;
            if (opt && !bar) {
                format += '|';
                bar = true;
            }
            format += code_of(i);
            names.emplace_back(p.name);
            optional.push_back(opt);
            starts.push_back(unquoted(p.start ? p.start : opt ? p.shown : ""));
            parts.push_back(opt ? std::string(p.name) + "=" + p.shown : std::string(p.name));
            ++i;
        }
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
        return doc.c_str();
    }

    // Parses into `values`, starting from the declared defaults.
    static bool parse(PyObject* args, PyObject* kwds, Form form, Values& values) {
        start(values, std::make_index_sequence<arity>{});
        auto all = std::apply([](auto&... v) { return std::tuple_cat(targets(v)...); }, values);
        return std::apply(
                   [&](auto... p) {
                       return form == Keywords
                                  ? PyArg_ParseTupleAndKeywords(
                                        args, kwds, format.c_str(),
                                        const_cast<char**>(keywords.data()), p...)
                                  : PyArg_ParseTuple(args, format.c_str(), p...);
                   },
                   all) != 0;
    }

private:
    static const char* code_of(size_t i) { return codes(std::make_index_sequence<arity>{})[i]; }
    template <size_t... I>
    static const char* const* codes(std::index_sequence<I...>) {
        static const char* const table[] = {Code<std::tuple_element_t<I, Values>>::text...,
                                            nullptr};
        return table;
    }
    static std::string unquoted(const std::string& text) {
        if (text.size() >= 2 && (text[0] == '\'' || text[0] == '"')) return text.substr(1, text.size() - 2);
        return text;
    }
    template <size_t... I>
    static void start(Values& values, std::index_sequence<I...>) {
        (start_one(std::get<I>(values), I), ...);
    }
    template <class V>
    static void start_one(V& v, size_t i) {
        if constexpr (std::is_same_v<V, FsPath> || std::is_same_v<V, Buffer>) {
            (void)v;
            (void)i;
        } else if constexpr (std::is_same_v<V, const char*>) {
            if (optional[i]) v = starts[i].c_str();
        } else if (optional[i]) {
            read_default(starts[i], &v);
        }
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
template <auto Body>
PyMethodDef table_row(const char* name, const char* doc, Form form,
                      std::initializer_list<Param> params, bool self) {
    const char* full = Declared<Body>::declare(
        name, doc, form, std::span<const Param>(params.begin(), params.size()), self);
    if constexpr (Declared<Body>::arity == 0)
        return {name, reinterpret_cast<PyCFunction>(noargs_entry<Body>), METH_NOARGS, full};
    if (form == Positional)
        return {name, reinterpret_cast<PyCFunction>(positional_entry<Body>), METH_VARARGS, full};
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(keyword_entry<Body>)),
            METH_VARARGS | METH_KEYWORDS, full};
}

// A method of a type: `Body(Type::Call&, ...)`.
template <auto Body>
PyMethodDef method(const char* name, const char* doc, Form form = Keywords,
                   std::initializer_list<Param> params = {}) {
    return table_row<Body>(name, doc, form, params, true);
}

// The guard of a module function: there is no object to hold.
struct Free {
    explicit Free(PyObject*) {}
    explicit operator bool() const { return true; }
};

// A module function: `Body(Free&, ...)`.
template <auto Body>
PyMethodDef function(const char* name, const char* doc, Form form = Keywords,
                     std::initializer_list<Param> params = {}) {
    return table_row<Body>(name, doc, form, params, false);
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

template <auto Body>
const char* constructor_doc(const char* name, const char* doc, std::span<const Param> params,
                            size_t wrap = 0) {
    return Declared<Body>::declare(name, doc, Keywords, params, false, wrap);
}

template <auto Body>
const char* constructor_doc(const char* name, const char* doc, std::initializer_list<Param> params,
                            size_t wrap = 0) {
    return constructor_doc<Body>(name, doc, std::span<const Param>(params.begin(), params.size()),
                                 wrap);
}

}  // namespace vx::py
