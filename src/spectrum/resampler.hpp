// Polyphase fractional resampler over cf32 samples: a bank of L phases x T
// taps whose row is picked by the top bits of a 32-bit phase accumulator.
// Ratio = output rate / input rate; >= 1 interpolates (direct form), < 1
// decimates (transposed form).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/blob.hpp"
#include "core/numerics.hpp"

namespace vx {

// Built-in bank: a Kaiser-windowed sinc (60 dB) with zeros on whole input samples.
inline constexpr uint64_t RESAMP_DESIGN_PHASES = 4096;
inline constexpr uint64_t RESAMP_DESIGN_TAPS = 19;

struct resamp_t {
    double ratio = 1.0;
    uint64_t phases = 0;          // L, a power of two
    uint32_t phase_bits = 0;      // log2(L)
    uint64_t taps_per_phase = 0;  // T
    bool interpolating = true;    // ratio >= 1
    std::vector<float> bank;      // L x T, row-major by phase
    uint32_t phase = 0;
    uint32_t phase_inc = 0;
    uint64_t ring_len = 0;   // D = next_pow_two(T)
    std::vector<cf32> ring;  // 2 x D, mirrored; newest at ring_idx
    uint64_t ring_idx = 0;
    std::vector<cf32> acc;    // T partial sums (decimating form)
    std::vector<cf32> carry;  // max(T - 1, 1) sums handed to the next output
    std::vector<cf32> line;   // rate-1 form: T history samples, then a chunk of inputs
};

// Phase increment for a ratio: 2^32/ratio when ratio >= 1, ratio * 2^32 below,
// reduced modulo 2^32 (ratio 1 gives 0); non-positive or NaN gives 0.
uint32_t resamp_phase_inc(double ratio);

// Writes the built-in L x T bank (RESAMP_DESIGN_PHASES x RESAMP_DESIGN_TAPS
// floats); false when the temporary prototype cannot be allocated.
bool resamp_design_bank(float* bank);

// Resampler with the built-in bank; null when ratio is not positive and finite
// or on allocation failure.
resamp_t* resamp_create(double ratio);
// Resampler over a copy of the caller's L x T bank; null when L or T is 0, L is
// not a power of two (or above 2^32), bank is null, ratio is not positive and
// finite, or an allocation fails.
resamp_t* resamp_create_from_bank(uint64_t phases, uint64_t taps_per_phase, const float* bank,
                                  double ratio);
// Consumes inputs of x and writes outputs to out until n inputs are used or cap
// outputs are written; returns the outputs written.
uint64_t resamp_execute(resamp_t* r, const cf32* x, uint64_t n, cf32* out, uint64_t cap);

// Interpolating form, one output at a time (for callers that drive their own
// loop): how many inputs the next output consumes (0 or 1), and that output.
// The input is pushed after the output is computed, and only when consumed.
uint32_t resamp_next_consumes(const resamp_t* r);
cf32 resamp_interp_one(resamp_t* r, cf32 x);

void resamp_reset(resamp_t* r);
size_t resamp_state_bytes(const resamp_t* r);
void resamp_get_state(const resamp_t* r, uint8_t* dst);
// Refuses (-4) a wrong header or length and a ring index outside the ring.
int resamp_set_state(resamp_t* r, const uint8_t* src, size_t len);
bool resamp_state_valid(const resamp_t* r, const uint8_t* src, size_t len);
// The four blob functions, for a core that nests this blob in its own.
inline constexpr blob::Part<resamp_t> kResampState{resamp_state_bytes, resamp_get_state,
                                                   resamp_state_valid, resamp_set_state};
void resamp_free(resamp_t* r);

}  // namespace vx
