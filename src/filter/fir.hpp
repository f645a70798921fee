// Streaming direct-form FIR filter over cf32 samples, complex or real taps.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/blob.hpp"
#include "core/numerics.hpp"
#include "core/refusal.hpp"

namespace vx {

struct fir_t;

// Null when fir_check refuses, taps is null, or memory runs out.
fir_t* fir_create(const cf32* taps, uint64_t taps_len);
fir_t* fir_create_real(const float* taps, uint64_t taps_len);
// False (and why) for a filter without taps.
bool fir_check(uint64_t taps_len, refusal_t* why);
// Filters n_in samples of x into y (room for n_in); returns n_in, or 0 when
// n_in is 0, a pointer is null or the scratch buffer cannot grow.
uint64_t fir_execute(fir_t* f, const cf32* x, uint64_t n_in, cf32* y);
void fir_reset(fir_t* f);
size_t fir_state_bytes(const fir_t* f);
void fir_get_state(const fir_t* f, uint8_t* dst);
int fir_set_state(fir_t* f, const uint8_t* src, size_t len);
bool fir_state_valid(const fir_t* f, const uint8_t* src, size_t len);
// The four blob functions, for a core that nests this blob in its own.
inline constexpr blob::Part<fir_t> kFirState{fir_state_bytes, fir_get_state,
                                             fir_state_valid, fir_set_state};
void fir_free(fir_t* f);

uint64_t fir_taps_len(const fir_t* f);
bool fir_is_real(const fir_t* f);

}  // namespace vx
