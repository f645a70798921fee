// Gold code generator: two Fibonacci registers of equal width in lock step,
// the output chip being the XOR of their top stages. The defaults give the
// CCSDS family of period 1023 (code number 365 with the default seeds).
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/refusal.hpp"

namespace vx {

inline constexpr uint64_t GOLD_DEFAULT_TAPS_A = 934;  // x^10+x^9+x^8+x^6+x^3+x^2+1
inline constexpr uint64_t GOLD_DEFAULT_SEED_A = 350;
inline constexpr uint64_t GOLD_DEFAULT_TAPS_B = 567;
inline constexpr uint64_t GOLD_DEFAULT_SEED_B = 73;
inline constexpr uint32_t GOLD_DEFAULT_LENGTH = 10;

struct gold_t {
    uint64_t state_a, state_b;
    uint64_t taps_a, taps_b;  // bit k set: stage k + 1 feeds back
    uint64_t seed_a, seed_b;
    uint64_t reg_mask;
    uint32_t length;
};

// Null when gold_check refuses, or on allocation failure.
gold_t* gold_create(uint64_t taps_a, uint64_t seed_a, uint64_t taps_b, uint64_t seed_b,
                    uint32_t length);
// False (and why) when length is 0 or above 64 or a seed is 0 (before masking).
bool gold_check(uint64_t seed_a, uint64_t seed_b, uint32_t length, refusal_t* why);

// One chip, then both registers advance.
inline uint8_t gold_next(gold_t* g) {
    const uint64_t a = g->state_a, b = g->state_b;
    const uint8_t chip = static_cast<uint8_t>(((a ^ b) >> (g->length - 1)) & 1u);
    const uint64_t fa = static_cast<uint64_t>(__builtin_parityll(a & g->taps_a));
    const uint64_t fb = static_cast<uint64_t>(__builtin_parityll(b & g->taps_b));
    g->state_a = ((a << 1) | fa) & g->reg_mask;
    g->state_b = ((b << 1) | fb) & g->reg_mask;
    return chip;
}

uint64_t gold_generate(gold_t* g, uint64_t n, uint8_t* out, uint64_t cap);
void gold_reset(gold_t* g);
uint64_t gold_max_out(const gold_t* g);  // always 0: no bound of its own
size_t gold_state_bytes(const gold_t* g);
void gold_get_state(const gold_t* g, uint8_t* dst);
int gold_set_state(gold_t* g, const uint8_t* src, size_t len);
void gold_destroy(gold_t* g);

}  // namespace vx
