// Little-endian field writers/readers, the 16-byte state-blob header, and the
// walkers that size, write, check and load a blob from one field description.
// Blobs are always written field by field, never by copying a struct.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/numerics.hpp"
#include "core/status.hpp"

namespace vx::blob {

inline constexpr size_t kHeaderBytes = 16;
inline constexpr uint16_t kHeaderVersion = 1;

inline void put_u16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_u32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_u64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void put_f32(uint8_t* p, float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    put_u32(p, u);
}
inline void put_f64(uint8_t* p, double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    put_u64(p, u);
}

inline uint16_t get_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t get_u32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline uint64_t get_u64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline float get_f32(const uint8_t* p) {
    const uint32_t u = get_u32(p);
    float v;
    std::memcpy(&v, &u, 4);
    return v;
}
inline double get_f64(const uint8_t* p) {
    const uint64_t u = get_u64(p);
    double v;
    std::memcpy(&v, &u, 8);
    return v;
}

// Writes the header: magic, layout version, header version 1, total length, reserved 0.
// The length field holds the low 32 bits of the total.
inline void write_header(uint8_t* dst, const char magic[4], uint16_t layout, size_t total) {
    std::memcpy(dst, magic, 4);
    put_u16(dst + 4, layout);
    put_u16(dst + 6, kHeaderVersion);
    put_u32(dst + 8, static_cast<uint32_t>(total));
    put_u32(dst + 12, 0);
}

// True when the blob starts with this core's header. `total` is checked both
// against the length field and against the number of bytes actually supplied.
inline bool header_ok(const uint8_t* src, size_t len, const char magic[4], uint16_t layout,
                      size_t total) {
    if (src == nullptr || len < kHeaderBytes || len != total) return false;
    return std::memcmp(src, magic, 4) == 0 && get_u16(src + 4) == layout &&
           get_u16(src + 6) == kHeaderVersion &&
           get_u32(src + 8) == static_cast<uint32_t>(total);
}

// ---------------------------------------------------------------- walkers
//
// A core declares its blob once, as a layout type:
//
//   struct GoldBlob {
//       static constexpr char kMagic[4] = {'G', 'O', 'L', 'D'};
//       static constexpr uint16_t kLayout = 1;
//       template <class Io, class R> static void fields(Io& io, R& g) {
//           io.u64(g.state_a);
//           io.u64(g.state_b);
//       }
//   };
//
// and state_bytes / get_state / state_valid / set_state below walk that one
// description. Every field call returns the field's value as it stands in the
// blob (being written or being read), so later fields can depend on it; the
// optional `check` refuses a value on restore. A field given as a non-const
// lvalue is stored on load; anything else (a computed value, a configuration
// the blob must repeat) is only written and checked.

// Wire form of a scalar field.
template <class W>
struct Wire;
template <>
struct Wire<uint8_t> {
    static constexpr size_t kBytes = 1;
    static void put(uint8_t* p, uint8_t v) { *p = v; }
    static uint8_t get(const uint8_t* p) { return *p; }
};
template <>
struct Wire<uint32_t> {
    static constexpr size_t kBytes = 4;
    static void put(uint8_t* p, uint32_t v) { put_u32(p, v); }
    static uint32_t get(const uint8_t* p) { return get_u32(p); }
};
template <>
struct Wire<uint64_t> {
    static constexpr size_t kBytes = 8;
    static void put(uint8_t* p, uint64_t v) { put_u64(p, v); }
    static uint64_t get(const uint8_t* p) { return get_u64(p); }
};
template <>
struct Wire<float> {
    static constexpr size_t kBytes = 4;
    static void put(uint8_t* p, float v) { put_f32(p, v); }
    static float get(const uint8_t* p) { return get_f32(p); }
};
template <>
struct Wire<double> {
    static constexpr size_t kBytes = 8;
    static void put(uint8_t* p, double v) { put_f64(p, v); }
    static double get(const uint8_t* p) { return get_f64(p); }
};

// Accepts every value.
struct Any {
    template <class W>
    bool operator()(W) const { return true; }
};

// Field checks.
template <class V>
auto below(V bound) { return [bound](auto v) { return v < bound; }; }
template <class V>
auto at_most(V bound) { return [bound](auto v) { return v <= bound; }; }
template <class V>
auto equals(V expected) { return [expected](auto v) { return v == expected; }; }

// A nested blob: the complete blob of a component, through its own functions.
template <class C>
struct Part {
    size_t (*bytes)(const C*);
    void (*get)(const C*, uint8_t*);
    bool (*valid)(const C*, const uint8_t*, size_t);
    int (*set)(C*, const uint8_t*, size_t);
};

// The field vocabulary, shared by the four walkers. `Walk` supplies
// scalar<W>(value, check), array<W>(pointer, count), zeros(n), tag(...) and
// nested(component, part).
template <class Walk>
class Fields {
public:
    template <class T, class C = Any>
    uint8_t u8(T&& v, C check = {}) {
        return self().template scalar<uint8_t>(std::forward<T>(v), check);
    }
    template <class T, class C = Any>
    uint32_t u32(T&& v, C check = {}) {
        return self().template scalar<uint32_t>(std::forward<T>(v), check);
    }
    template <class T, class C = Any>
    uint64_t u64(T&& v, C check = {}) {
        return self().template scalar<uint64_t>(std::forward<T>(v), check);
    }
    template <class T>
    float f32(T&& v) { return self().template scalar<float>(std::forward<T>(v), Any{}); }
    template <class T, class C = Any>
    double f64(T&& v, C check = {}) {
        return self().template scalar<double>(std::forward<T>(v), check);
    }

    template <class T>
    void u64s(T* p, size_t n) { self().template array<uint64_t>(p, n); }
    template <class T>
    void f64s(T* p, size_t n) { self().template array<double>(p, n); }
    // Complex samples as (real, imaginary) pairs.
    template <class T>
    void cf32s(T* p, size_t n) { self().template array<float>(parts_of(p), 2 * n); }
    template <class T>
    void cf64s(T* p, size_t n) { self().template array<double>(parts_of(p), 2 * n); }

private:
    Walk& self() { return static_cast<Walk&>(*this); }
    static float* parts_of(cf32* p) { return reinterpret_cast<float*>(p); }
    static const float* parts_of(const cf32* p) { return reinterpret_cast<const float*>(p); }
    static double* parts_of(cf64* p) { return reinterpret_cast<double*>(p); }
    static const double* parts_of(const cf64* p) { return reinterpret_cast<const double*>(p); }
};

// True when a field given as `T&&` is a place a load can store into.
template <class T>
inline constexpr bool kStorable =
    std::is_lvalue_reference_v<T> && !std::is_const_v<std::remove_reference_t<T>>;

// Counts the payload bytes.
class SizeWalk : public Fields<SizeWalk> {
public:
    static constexpr bool kLoads = false;
    template <class W, class T, class C>
    W scalar(T&& v, C) { n_ += Wire<W>::kBytes; return static_cast<W>(v); }
    template <class W, class T>
    void array(const T*, size_t n) { n_ += n * Wire<W>::kBytes; }
    void zeros(size_t n) { n_ += n; }
    void tag(const char*, uint16_t, size_t) { n_ += kHeaderBytes; }
    template <class C>
    void nested(const C* c, const Part<C>& part) { n_ += part.bytes(c); }
    size_t bytes() const { return n_; }
private:
    size_t n_ = 0;
};

// Writes the payload.
class WriteWalk : public Fields<WriteWalk> {
public:
    static constexpr bool kLoads = false;
    explicit WriteWalk(uint8_t* dst) : p_(dst) {}
    template <class W, class T, class C>
    W scalar(T&& v, C) {
        const W w = static_cast<W>(v);
        Wire<W>::put(p_, w);
        p_ += Wire<W>::kBytes;
        return w;
    }
    template <class W, class T>
    void array(const T* v, size_t n) {
        for (size_t i = 0; i < n; ++i, p_ += Wire<W>::kBytes) Wire<W>::put(p_, v[i]);
    }
    void zeros(size_t n) { if (n) std::memset(p_, 0, n); p_ += n; }
    void tag(const char magic[4], uint16_t layout, size_t total) {
        write_header(p_, magic, layout, total);
        p_ += kHeaderBytes;
    }
    template <class C>
    void nested(const C* c, const Part<C>& part) {
        part.get(c, p_);
        p_ += part.bytes(c);
    }
private:
    uint8_t* p_;
};

// Reads a payload without storing anything: bounds, tags, nested blobs and
// every field's check. Once a check fails the walk only runs to its end.
class CheckWalk : public Fields<CheckWalk> {
public:
    static constexpr bool kLoads = false;
    CheckWalk(const uint8_t* src, const uint8_t* end) : p_(src), end_(end) {}
    template <class W, class T, class C>
    W scalar(T&& v, C check) {
        if (!take(Wire<W>::kBytes)) return static_cast<W>(v);
        const W w = Wire<W>::get(p_ - Wire<W>::kBytes);
        if (!check(w)) ok_ = false;
        return w;
    }
    template <class W, class T>
    void array(const T*, size_t n) {
        if (ok_ && n > static_cast<size_t>(end_ - p_) / Wire<W>::kBytes) ok_ = false;
        else take(n * Wire<W>::kBytes);
    }
    void zeros(size_t n) { take(n); }
    void tag(const char magic[4], uint16_t layout, size_t total) {
        if (take(kHeaderBytes) && !header_ok(p_ - kHeaderBytes, total, magic, layout, total))
            ok_ = false;
    }
    template <class C>
    void nested(const C* c, const Part<C>& part) {
        const size_t n = part.bytes(c);
        if (take(n) && !part.valid(c, p_ - n, n)) ok_ = false;
    }
    bool ok() const { return ok_ && p_ == end_; }
private:
    bool take(size_t n) {
        if (!ok_ || n > static_cast<size_t>(end_ - p_)) return ok_ = false;
        p_ += n;
        return true;
    }
    const uint8_t* p_;
    const uint8_t* end_;
    bool ok_ = true;
};

// Stores a payload that CheckWalk accepted.
class LoadWalk : public Fields<LoadWalk> {
public:
    static constexpr bool kLoads = true;
    explicit LoadWalk(const uint8_t* src) : p_(src) {}
    template <class W, class T, class C>
    W scalar(T&& v, C) {
        const W w = Wire<W>::get(p_);
        p_ += Wire<W>::kBytes;
        if constexpr (kStorable<T&&>) v = static_cast<std::remove_reference_t<T>>(w);
        return w;
    }
    template <class W, class T>
    void array(T* v, size_t n) {
        for (size_t i = 0; i < n; ++i, p_ += Wire<W>::kBytes) v[i] = Wire<W>::get(p_);
    }
    void zeros(size_t n) { p_ += n; }
    void tag(const char*, uint16_t, size_t) { p_ += kHeaderBytes; }
    template <class C>
    void nested(C* c, const Part<C>& part) {
        const size_t n = part.bytes(c);
        part.set(c, p_, n);
        p_ += n;
    }
private:
    const uint8_t* p_;
};

template <class Layout, class R>
size_t state_bytes(const R& r) {
    SizeWalk s;
    Layout::fields(s, r);
    return kHeaderBytes + s.bytes();
}

template <class Layout, class R>
void get_state(const R& r, uint8_t* dst) {
    write_header(dst, Layout::kMagic, Layout::kLayout, state_bytes<Layout>(r));
    WriteWalk w(dst + kHeaderBytes);
    Layout::fields(w, r);
}

// True when `src` is a blob `r` would accept: header, length, every nested
// blob and every field check.
template <class Layout, class R>
bool state_valid(const R& r, const uint8_t* src, size_t len) {
    if (!header_ok(src, len, Layout::kMagic, Layout::kLayout, state_bytes<Layout>(r)))
        return false;
    CheckWalk c(src + kHeaderBytes, src + len);
    Layout::fields(c, r);
    return c.ok();
}

// All or nothing: the blob is checked completely before anything is stored.
template <class Layout, class R>
int set_state(R& r, const uint8_t* src, size_t len) {
    if (!state_valid<Layout>(std::as_const(r), src, len)) return VX_ERR_INVALID;
    LoadWalk l(src + kHeaderBytes);
    Layout::fields(l, r);
    return VX_OK;
}

}  // namespace vx::blob
