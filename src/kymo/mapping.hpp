// Stateless stimulus helpers: BPSK/QPSK mapping, the analytic RRC and RC
// pulses, unit-energy RRC tap design and direct-sequence spreading. Bits are
// bytes whose lowest bit counts; bit 0 maps to +1.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/numerics.hpp"

namespace vx {

inline constexpr float KYMO_QPSK_AMP = 0.70710677f;

void kymo_bpsk_map(const uint8_t* bits, uint64_t n, cf32* out);
// Gray-coded: bit 0 of the index sets the sign of the real part, bit 1 the
// imaginary part (set = negative); higher bits are ignored.
void kymo_qpsk_map(const uint8_t* syms, uint64_t n, cf32* out);

// Root-raised-cosine and raised-cosine pulses at times t (in symbol periods);
// every output is 0 for a roll-off outside [0, 1] or NaN.
void kymo_rrc_h(const double* t, uint64_t n, double beta, double* out);
void kymo_rc_h(const double* t, uint64_t n, double beta, double* out);

// Number of taps of kymo_rrc_taps: 2*sps*span + 1 in 64 bits, saturated at
// INT64_MAX (negative when the product is negative).
int64_t kymo_rrc_taps_len(int32_t sps, int32_t span);
// Writes kymo_rrc_taps_len(sps, span) taps: unit-energy RRC sampled at sps per
// symbol over +-span symbols; zeros unless sps and span are both positive.
void kymo_rrc_taps(double beta, int32_t sps, int32_t span, float* out);

// Output length of kymo_dsss_spread: n_syms * sf, saturated (negative when sf is).
int64_t kymo_dsss_spread_len(uint64_t n_syms, int32_t sf);
// Chip j of symbol i is the symbol, negated when bit 0 of code[j] is set; all
// zeros when the code is shorter than sf. Writes n_syms * sf chips (sf > 0).
void kymo_dsss_spread(const cf32* syms, uint64_t n_syms, const uint8_t* code, uint64_t code_len,
                      int32_t sf, cf32* out);

}  // namespace vx
