// Fixed 35-tap halfband decimator (by 2) over cf32 samples.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/blob.hpp"
#include "core/numerics.hpp"

namespace vx {

struct halfband_t;

halfband_t* halfband_create();
// Pairs inputs (a sample held from the previous call comes first) and writes
// one output per pair while fewer than cap are written; one leftover is held.
uint64_t halfband_execute(halfband_t* h, const cf32* x, uint64_t n, cf32* out, uint64_t cap);
void halfband_reset(halfband_t* h);
// |H|^2 of the fixed design at nu cycles per input sample.
double halfband_power_gain(double nu);
size_t halfband_state_bytes(const halfband_t* h);
void halfband_get_state(const halfband_t* h, uint8_t* dst);
// Refuses (-4) a wrong header or length and ring indices outside the rings.
int halfband_set_state(halfband_t* h, const uint8_t* src, size_t len);
bool halfband_state_valid(const halfband_t* h, const uint8_t* src, size_t len);
// The four blob functions, for a core that nests this blob in its own.
inline constexpr blob::Part<halfband_t> kHalfbandState{halfband_state_bytes, halfband_get_state,
                                                       halfband_state_valid, halfband_set_state};
void halfband_free(halfband_t* h);

}  // namespace vx
