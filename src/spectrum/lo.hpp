// Table-driven numerically controlled oscillator (local oscillator).
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/blob.hpp"
#include "core/numerics.hpp"
#include "core/simd.hpp"

namespace vx {

inline constexpr uint32_t LO_TABLE_SIZE = 65536;

struct lo_t {
    uint32_t phase = 0;      // angle = 2*pi * phase / 2^32
    uint32_t phase_inc = 0;  // added per sample
    double freq = 0.0;       // cycles per sample, as last set
};

// The process-wide sine table: entry i = sinf(i * step) in float32, step the
// float32 nearest 2*pi/65536. Built on first use, never freed.
const float* lo_sine_table();

// The same entries as (cos, sin) side by side, each pair one 8-byte value:
// one load fetches both. Entry i sits at lo_pair_slot(i).
const double* lo_pair_table();

// The pair table's lines of eight entries are permuted within each 4 KB (the
// line bits XOR the bits above them), so that a phase walk whose step is a
// multiple of a power of two spreads over the cache's sets instead of piling
// into a few of them.
inline uint32_t lo_pair_slot(uint32_t i) { return i ^ ((i >> 6) & 0x1F8u); }

// x * (cos, sin) at one phase: the product every mixing path forms.
inline cf32 lo_mix_one(const float* table, uint32_t phase, cf32 x) {
    const uint32_t i = phase >> 16;
    const float lr = table[(i + 16384) & 0xFFFF], li = table[i];
    return {x.real() * lr - x.imag() * li, x.real() * li + x.imag() * lr};
}

// Four interleaved samples mixed at phases phase, phase + inc, ...: the
// products of lo_mix_one, four at a time.
inline __attribute__((always_inline)) simd::v8f lo_mix4(const double* pairs, uint32_t phase,
                                                        uint32_t inc, const simd::v8f& x) {
    using simd::v8f;
    typedef double v4d __attribute__((vector_size(32)));
    const v4d cs = {pairs[lo_pair_slot(phase >> 16)], pairs[lo_pair_slot((phase + inc) >> 16)],
                    pairs[lo_pair_slot((phase + 2 * inc) >> 16)],
                    pairs[lo_pair_slot((phase + 3 * inc) >> 16)]};
    const v8f w = __builtin_bit_cast(v8f, cs);
    const v8f c = __builtin_shufflevector(w, w, 0, 0, 2, 2, 4, 4, 6, 6);
    const v8f s = __builtin_shufflevector(w, w, 1, 1, 3, 3, 5, 5, 7, 7);
    const v8f swapped = __builtin_shufflevector(x, x, 1, 0, 3, 2, 5, 4, 7, 6);
    // (re, im) = (xr c - xi s, xi c + xr s)
    const v8f p = x * c, q = swapped * s;
    return __builtin_shufflevector(p - q, p + q, 0, 9, 2, 11, 4, 13, 6, 15);
}

// Phase increment for f cycles per sample: the fractional part of f scaled to
// 2^32 and truncated; NaN or infinite f gives 0.
uint32_t lo_phase_inc(double f);

lo_t* lo_create(double f);
// Phase-continuous retune: only the increment and freq change.
void lo_set_freq(lo_t* lo, double f);
// Writes n samples (cos, sin) of the running phase, advancing it per sample.
void lo_generate(lo_t* lo, uint64_t n, cf32* out);
// y[k] = x[k] * (cos, sin) of the running phase for n samples, advancing it
// per sample: the product each sample of lo_generate would give, in one pass.
// y may be x.
void lo_mix(lo_t* lo, const cf32* x, uint64_t n, cf32* y);
// The current sample, without advancing.
inline cf32 lo_sample(const lo_t* lo) {
    const float* t = lo_sine_table();
    const uint32_t i = lo->phase >> 16;
    return {t[(i + 16384) & 0xFFFF], t[i]};
}
void lo_reset(lo_t* lo);
size_t lo_state_bytes(const lo_t* lo);
void lo_get_state(const lo_t* lo, uint8_t* dst);
int lo_set_state(lo_t* lo, const uint8_t* src, size_t len);
bool lo_state_valid(const lo_t* lo, const uint8_t* src, size_t len);
// The four blob functions, for a core that nests this blob in its own.
inline constexpr blob::Part<lo_t> kLoState{lo_state_bytes, lo_get_state,
                                           lo_state_valid, lo_set_state};
void lo_free(lo_t* lo);

}  // namespace vx
