// Little-endian field writers/readers and the 16-byte state-blob header.
// Blobs are always written field by field, never by copying a struct.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Sequential writer and reader over a blob buffer.
class Writer {
public:
    explicit Writer(uint8_t* dst) : p_(dst) {}
    void u16(uint16_t v) { put_u16(p_, v); p_ += 2; }
    void u32(uint32_t v) { put_u32(p_, v); p_ += 4; }
    void u64(uint64_t v) { put_u64(p_, v); p_ += 8; }
    void f32(float v) { put_f32(p_, v); p_ += 4; }
    void f64(double v) { put_f64(p_, v); p_ += 8; }
    void bytes(const void* src, size_t n) { if (n) std::memcpy(p_, src, n); p_ += n; }
    void zeros(size_t n) { if (n) std::memset(p_, 0, n); p_ += n; }
    uint8_t* at() const { return p_; }
    void skip(size_t n) { p_ += n; }
private:
    uint8_t* p_;
};

class Reader {
public:
    explicit Reader(const uint8_t* src) : p_(src) {}
    uint16_t u16() { auto v = get_u16(p_); p_ += 2; return v; }
    uint32_t u32() { auto v = get_u32(p_); p_ += 4; return v; }
    uint64_t u64() { auto v = get_u64(p_); p_ += 8; return v; }
    float f32() { auto v = get_f32(p_); p_ += 4; return v; }
    double f64() { auto v = get_f64(p_); p_ += 8; return v; }
    const uint8_t* at() const { return p_; }
    void skip(size_t n) { p_ += n; }
private:
    const uint8_t* p_;
};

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

}  // namespace vx::blob
