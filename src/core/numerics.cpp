/*
 * Implements the shared numeric rules: bounded power-of-two rounding, EMA updates, a NaN-aware
 * clamp and a per-component complex clip.
 */
#include "core/numerics.hpp"

#include <cmath>

namespace vx {

uint64_t next_pow_two(uint64_t n) {
    // A fixed ladder of thresholds: no loop that could spin on a huge input.
    for (unsigned k = 0; k < 64; ++k) {
        const uint64_t p = uint64_t{1} << k;
        // Returns the first power not below n, e.g. n = 5 gives 8 at k = 3; n = 0 gives 1.
        if (n <= p) return p;
    }
    return 0;
}

double ema_step(double state, double x, double alpha) {
    if (alpha >= 1.0) return x;
    const double diff = x - state;
    const double scaled = diff * alpha;
    return scaled + state;
}

double saturate(double v, double lo, double hi, double nan_to) {
    if (v >= lo && v <= hi) return v;
    if (v < lo) return lo;
    if (v > hi) return hi;
    // Only a NaN in v or in a bound gets past all three comparisons to this line.
    return nan_to;
}

double ema_alpha_decim(double alpha, uint64_t d) {
    if (d < 2) return alpha;
    if (alpha <= 0.0) return 0.0;
    if (alpha >= 1.0) return 1.0;
    // Computes 1 - (1 - alpha)^d through log1p and expm1, e.g. alpha 0.5 and d 2 give 0.75.
    return -std::expm1(std::log1p(-alpha) * static_cast<double>(d));
}

static float clip_component(float c, float lin) {
    if (std::isnan(lin)) return c;
    if (std::isnan(c)) c = -lin;
    const float lower = c > -lin ? c : -lin;
    return lower < lin ? lower : lin;
}

cf32 square_clip(cf32 y, float lin) {
    return {clip_component(y.real(), lin), clip_component(y.imag(), lin)};
}

}  // namespace vx
