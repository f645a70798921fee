// Reproducible complex white Gaussian noise: SplitMix64 seeding, xoshiro256++
// draws and a Box-Muller transform whose 16-bit angle reads the oscillator's
// sine table. Also the SNR-to-amplitude conversions.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/blob.hpp"
#include "core/numerics.hpp"

namespace vx {

inline constexpr double KYMO_SYNTH_SNR_CLEAN = 100.0;

struct kymo_awgn_t {
    uint64_t s[4];       // xoshiro256++ state
    uint64_t seed;       // kept for reset
    float sigma;         // per-component standard deviation
    const float* sine;   // the process-wide 65536-entry sine table
    uint64_t lanes[32];  // eight-lane copy of the state, word-major (seeded and saved only)
};

// Null on allocation failure only. A seed of 0 is valid.
kymo_awgn_t* kymo_awgn_create(uint64_t seed, float sigma);

inline uint64_t kymo_awgn_draw(uint64_t* s) {
    const uint64_t sum = s[0] + s[3];
    const uint64_t result = ((sum << 23) | (sum >> 41)) + s[0];
    const uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = (s[3] << 45) | (s[3] >> 19);
    return result;
}

// One complex sample.
inline cf32 kymo_awgn_next(kymo_awgn_t* g) {
    const uint64_t r1 = kymo_awgn_draw(g->s);
    const float u = static_cast<float>((r1 >> 40) + 1) * 5.9604644775390625e-8f;  // 2^-24
    const uint32_t k = static_cast<uint32_t>(kymo_awgn_draw(g->s) >> 48);
    const float r = std::sqrt(-2.0f * std::log(u)) * g->sigma;
    return {r * g->sine[(k + 16384u) & 0xFFFFu], r * g->sine[k]};
}

// Writes min(n, cap) samples; returns the count written.
uint64_t kymo_awgn_generate(kymo_awgn_t* g, uint64_t n, cf32* out, uint64_t cap);
// Re-seeds the state and the lanes from the stored seed.
void kymo_awgn_reset(kymo_awgn_t* g);
size_t kymo_awgn_state_bytes(const kymo_awgn_t* g);
void kymo_awgn_get_state(const kymo_awgn_t* g, uint8_t* dst);
int kymo_awgn_set_state(kymo_awgn_t* g, const uint8_t* src, size_t len);
bool kymo_awgn_state_valid(const kymo_awgn_t* g, const uint8_t* src, size_t len);
// The four blob functions, for a core that nests this blob in its own.
inline constexpr blob::Part<kymo_awgn_t> kAwgnState{kymo_awgn_state_bytes, kymo_awgn_get_state,
                                                    kymo_awgn_state_valid, kymo_awgn_set_state};
void kymo_awgn_destroy(kymo_awgn_t* g);

// Per-component sigma for snr_db over the full band at the given signal power,
// in single precision.
float kymo_awgn_amplitude(float snr_db, float signal_power);
// SNR over the sample-rate band for an Eb/N0, with single-precision logarithms.
float kymo_ebno_to_snr_db(float ebno_db, int32_t bits_per_symbol, float samples_per_symbol);

}  // namespace vx
