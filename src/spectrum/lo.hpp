// Table-driven numerically controlled oscillator (local oscillator).
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/blob.hpp"
#include "core/numerics.hpp"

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

// Phase increment for f cycles per sample: the fractional part of f scaled to
// 2^32 and truncated; NaN or infinite f gives 0.
uint32_t lo_phase_inc(double f);

lo_t* lo_create(double f);
// Phase-continuous retune: only the increment and freq change.
void lo_set_freq(lo_t* lo, double f);
// Writes n samples (cos, sin) of the running phase, advancing it per sample.
void lo_generate(lo_t* lo, uint64_t n, cf32* out);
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
