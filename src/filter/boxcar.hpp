// O(1) boxcar moving average over cf32 samples with an output gain.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/numerics.hpp"
#include "core/refusal.hpp"

namespace vx {

inline constexpr uint64_t BOXCAR_MAX_LEN = 64;

struct boxcar_t {
    uint64_t len;
    uint64_t pos;
    double inv_len;
    double gain;
    float scale;
    cf32 acc;
    cf32 ring[BOXCAR_MAX_LEN];
};

// Null when boxcar_check refuses, or memory runs out.
boxcar_t* boxcar_create(uint64_t len, double gain);
// False (and why) for a length of 0 or above BOXCAR_MAX_LEN.
bool boxcar_check(uint64_t len, refusal_t* why);
cf32 boxcar_step(boxcar_t* b, cf32 x);
void boxcar_steps(boxcar_t* b, const cf32* x, cf32* y, uint64_t n);
void boxcar_set_gain(boxcar_t* b, double gain);
void boxcar_reset(boxcar_t* b);
size_t boxcar_state_bytes(const boxcar_t* b);
inline uint64_t boxcar_len(const boxcar_t* b) { return b->len; }
inline double boxcar_gain(const boxcar_t* b) { return b->gain; }
void boxcar_get_state(const boxcar_t* b, uint8_t* dst);
int boxcar_set_state(boxcar_t* b, const uint8_t* src, size_t len);
void boxcar_free(boxcar_t* b);

}  // namespace vx
