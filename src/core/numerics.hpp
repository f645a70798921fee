// The shared rounding, clamping and averaging rules of all cores.
#pragma once
#include <complex>
#include <cstdint>
#include <numbers>

namespace vx {

using cf32 = std::complex<float>;
using cf64 = std::complex<double>;

// 2π as a double (doubling is exact, so this is the double nearest 2π).
inline constexpr double kTwoPi = 2.0 * std::numbers::pi;

// Smallest power of two >= n; 0 and 1 give 1; anything above 2^63 gives 0.
uint64_t next_pow_two(uint64_t n);

// First-order EMA update: x when alpha >= 1, else (x - state) * alpha + state.
double ema_step(double state, double x, double alpha);

// Total clamp into [lo, hi]; nan_to when no comparison holds (NaN input or bound).
double saturate(double v, double lo, double hi, double nan_to);

// Coefficient advancing an EMA by d samples at once: 1 - (1 - alpha)^d.
double ema_alpha_decim(double alpha, uint64_t d);

// Per-component clip of a single-precision sample into [-lin, lin]; NaN -> -lin.
cf32 square_clip(cf32 y, float lin);

}  // namespace vx
