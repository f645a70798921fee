// Decimating lowpass FIR over cf32 samples: a Kaiser-windowed sinc with real,
// symmetric taps, evaluated once per output (every factor-th input).
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/blob.hpp"
#include "core/numerics.hpp"

namespace vx {

struct fir_decim_t;

// Passes [0, pass] and stops [stop, 0.5] (cycles per input sample) by atten_db,
// with unity gain at DC. Null when factor is 0, the edges are not
// 0 <= pass < stop <= 0.5, the filter would exceed max_taps or memory runs out.
fir_decim_t* fir_decim_create(uint32_t factor, double pass, double stop, double atten_db);
inline constexpr uint64_t FIR_DECIM_MAX_TAPS = 1u << 16;
// Number of taps the design gives for these edges (0 when they are refused).
uint64_t fir_decim_num_taps(double pass, double stop, double atten_db);
// Writes one output per factor inputs while fewer than cap are written;
// returns the outputs written. Inputs past a full out are still consumed.
uint64_t fir_decim_execute(fir_decim_t* f, const cf32* x, uint64_t n, cf32* out, uint64_t cap);
// |H|^2 at nu cycles per input sample.
double fir_decim_power_gain(const fir_decim_t* f, double nu);
uint64_t fir_decim_taps(const fir_decim_t* f);
uint32_t fir_decim_factor(const fir_decim_t* f);
void fir_decim_reset(fir_decim_t* f);
size_t fir_decim_state_bytes(const fir_decim_t* f);
void fir_decim_get_state(const fir_decim_t* f, uint8_t* dst);
// Refuses (-4) a wrong header or length and a phase count of factor or more.
int fir_decim_set_state(fir_decim_t* f, const uint8_t* src, size_t len);
bool fir_decim_state_valid(const fir_decim_t* f, const uint8_t* src, size_t len);
inline constexpr blob::Part<fir_decim_t> kFirDecimState{
    fir_decim_state_bytes, fir_decim_get_state, fir_decim_state_valid, fir_decim_set_state};
void fir_decim_free(fir_decim_t* f);

}  // namespace vx
