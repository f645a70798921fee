// Payload bytes to unit-scale complex64.
#include <cstring>
#include <type_traits>

#include "reader/reader_private.hpp"

namespace vx::reader {
namespace {

inline uint16_t bswap(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t bswap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t bswap(uint64_t v) { return __builtin_bswap64(v); }

// One component: the element of type Wire (bit pattern Bits) at `p`.
template <class Wire, class Bits, bool Swap>
inline float component(const uint8_t* p, float scale) {
    // The element is loaded as an integer bit pattern and swapped before being reinterpreted as
    // Wire, so floats are never formed from byte-reversed bits.
    Bits bits;
    std::memcpy(&bits, p, sizeof bits);
    if constexpr (Swap) bits = bswap(bits);
    Wire v;
    std::memcpy(&v, &bits, sizeof v);
    // Floats pass through unscaled; integers are scaled to unit range, e.g. int16 -32768 times
    // 2^-15 gives -1.0 and 32767 gives about 0.99997.
    if constexpr (std::is_floating_point_v<Wire>)
        return static_cast<float>(v);
    else
        return static_cast<float>(v) * scale;
}

template <class Wire, class Bits, bool Swap>
void run(const uint8_t* src, size_t n, bool scalar, float scale, cf32* dst) {
    // dst is filled as interleaved float pairs; in complex mode the source holds 2n interleaved
    // components.
    float* out = reinterpret_cast<float*>(dst);
    if (!scalar) {
        const size_t m = 2 * n;
        for (size_t i = 0; i < m; ++i)
            out[i] = component<Wire, Bits, Swap>(src + i * sizeof(Wire), scale);
    } else {
        // In scalar mode each element becomes the real part and the imaginary part is zero.
        for (size_t i = 0; i < n; ++i) {
            out[2 * i] = component<Wire, Bits, Swap>(src + i * sizeof(Wire), scale);
            out[2 * i + 1] = 0.0f;
        }
    }
}

template <class Wire, class Bits>
void run_endian(const uint8_t* src, size_t n, bool scalar, bool be, float scale, cf32* dst) {
    if (be)
        run<Wire, Bits, true>(src, n, scalar, scale, dst);
    else
        run<Wire, Bits, false>(src, n, scalar, scale, dst);
}

}  // namespace

void convert_samples(const uint8_t* src, size_t n, uint32_t elem, uint32_t mode, uint32_t endian,
                     cf32* dst) {
    const bool scalar = mode == KYMO_MODE_SCALAR;
    const bool be = endian == KYMO_ENDIAN_BE;
    switch (elem) {
        case KYMO_ELEM_F32: run_endian<float, uint32_t>(src, n, scalar, be, 1.0f, dst); break;
        case KYMO_ELEM_F64: run_endian<double, uint64_t>(src, n, scalar, be, 1.0f, dst); break;
        case KYMO_ELEM_I32: run_endian<int32_t, uint32_t>(src, n, scalar, be, 0x1p-31f, dst); break;
        case KYMO_ELEM_I16: run_endian<int16_t, uint16_t>(src, n, scalar, be, 0x1p-15f, dst); break;
        // One-byte elements need no swap; any other element code also falls through to int8 here.
        default: run<int8_t, uint8_t, false>(src, n, scalar, 0x1p-7f, dst); break;
    }
}

}  // namespace vx::reader
