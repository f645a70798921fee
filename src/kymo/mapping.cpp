/*
 * Implements stateless stimulus helpers: mapping bits to constellation points, closed-form RRC and
 * RC pulses, unit-energy RRC tap design and chip spreading. The anonymous helpers split the RRC
 * into three cases: the limit at t = 0, the limit at |t| = 1/(4 beta), and the general formula.
 * Both kymo_rrc_h and kymo_rrc_taps share these helpers. Each computes the singular value once per
 * call and passes it down.
 */
#include "kymo/mapping.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>

namespace vx {

namespace {
using std::numbers::pi;
// Tolerance for landing on a singular point; inputs within it take the limit value instead of the
// formula's 0/0.
constexpr double kEps = 1e-9;

// The RRC value away from t = 0; `sing` is the value at |t| = 1/(4 beta).
double rrc_general(double t, double beta, double sing) {
    if (beta > 0.0 && std::fabs(std::fabs(t) - 1.0 / (4.0 * beta)) < kEps) return sing;
    const double bt4 = 4.0 * beta * t;
    return (std::sin(pi * t * (1.0 - beta)) + bt4 * std::cos(pi * t * (1.0 + beta))) /
           (pi * t * (1.0 - bt4 * bt4));
}

// Limit of the general formula at |t| = 1/(4 beta). A beta of 0 or NaN has no such point, so 0 is
// returned and never used.
double rrc_singular(double beta) {
    if (!(beta > 0.0)) return 0.0;
    const double a = pi / (4.0 * beta);
    return (beta / std::sqrt(2.0)) *
           ((1.0 + 2.0 / pi) * std::sin(a) + (1.0 - 2.0 / pi) * std::cos(a));
}

double rrc_at(double t, double beta, double sing) {
    // Limit at t = 0 is 1 + beta(4/pi - 1); beta 0.5 gives about 1.137.
    if (std::fabs(t) < kEps) return 1.0 + beta * (4.0 / pi - 1.0);
    return rrc_general(t, beta, sing);
}
}  // namespace

void kymo_bpsk_map(const uint8_t* bits, uint64_t n, cf32* out) {
    for (uint64_t i = 0; i < n; ++i) out[i] = cf32{(bits[i] & 1u) ? -1.0f : 1.0f, 0.0f};
}

void kymo_qpsk_map(const uint8_t* syms, uint64_t n, cf32* out) {
    for (uint64_t i = 0; i < n; ++i)
        out[i] = cf32{(syms[i] & 1u) ? -KYMO_QPSK_AMP : KYMO_QPSK_AMP,
                      (syms[i] & 2u) ? -KYMO_QPSK_AMP : KYMO_QPSK_AMP};
}

void kymo_rrc_h(const double* t, uint64_t n, double beta, double* out) {
    if (!(beta >= 0.0 && beta <= 1.0)) {
        for (uint64_t i = 0; i < n; ++i) out[i] = 0.0;
        return;
    }
    const double sing = rrc_singular(beta);
    for (uint64_t i = 0; i < n; ++i) out[i] = rrc_at(t[i], beta, sing);
}

void kymo_rc_h(const double* t, uint64_t n, double beta, double* out) {
    if (!(beta >= 0.0 && beta <= 1.0)) {
        for (uint64_t i = 0; i < n; ++i) out[i] = 0.0;
        return;
    }
    // RC limit at |t| = 1/(2 beta) is (beta/2) sin(pi/(2 beta)); beta 1 gives 0.5 at t = 0.5.
    const double sing = beta > 0.0 ? (beta / 2.0) * std::sin(pi / (2.0 * beta)) : 0.0;
    for (uint64_t i = 0; i < n; ++i) {
        const double x = t[i];
        if (std::fabs(x) < kEps) {
            out[i] = 1.0;
        } else if (beta > 0.0 && std::fabs(std::fabs(x) - 1.0 / (2.0 * beta)) < kEps) {
            out[i] = sing;
        } else {
            const double b2 = 2.0 * beta * x;
            out[i] = std::sin(pi * x) * std::cos(pi * beta * x) / (pi * x * (1.0 - b2 * b2));
        }
    }
}

int64_t kymo_rrc_taps_len(int32_t sps, int32_t span) {
    const int64_t prod = static_cast<int64_t>(sps) * span;  // |prod| <= 2^62
    // 2*prod + 1 fits only while prod <= (INT64_MAX - 1)/2. Negative products pass through and
    // yield a negative length. For example, sps 8 and span 6 give 97.
    if (prod > (INT64_MAX - 1) / 2) return INT64_MAX;
    return 2 * prod + 1;
}

void kymo_rrc_taps(double beta, int32_t sps, int32_t span, float* out) {
    const int64_t len = kymo_rrc_taps_len(sps, span);
    // A non-positive length writes nothing. A positive length with a non-positive sps or span can
    // only come from a zero factor (length 1) or two negative factors, and both cases are
    // zero-filled.
    if (len <= 0) return;
    if (sps <= 0 || span <= 0) {
        for (int64_t j = 0; j < len; ++j) out[j] = 0.0f;
        return;
    }
    const int64_t n = static_cast<int64_t>(sps) * span;
    const double step = 1.0 / sps;
    const double sing = rrc_singular(beta);
    double energy = 0.0;
    // Samples t = (j - n)/sps for j = 0..2n, so tap n is t = 0 and the taps mirror around it.
    for (int64_t j = 0; j <= 2 * n; ++j) {
        const double h = rrc_at(static_cast<double>(j - n) * step, beta, sing);
        out[j] = static_cast<float>(h);
        energy += h * h;
    }
    // Dividing by sqrt of the summed squares makes the tap energy 1; the sum and scale stay in
    // double.
    if (energy > 0.0) {
        const double scale = 1.0 / std::sqrt(energy);
        for (int64_t j = 0; j <= 2 * n; ++j)
            out[j] = static_cast<float>(static_cast<double>(out[j]) * scale);
    }
}

int64_t kymo_dsss_spread_len(uint64_t n_syms, int32_t sf) {
    // Empty input or sf 0 gives length 0; otherwise the sign of the result follows sf.
    if (n_syms == 0 || sf == 0) return 0;
    // n_syms above INT64_MAX cannot be cast to int64, so it saturates like an overflowing product.
    if (n_syms > static_cast<uint64_t>(INT64_MAX)) return sf < 0 ? -1 : INT64_MAX;
    int64_t r;
    if (__builtin_mul_overflow(static_cast<int64_t>(n_syms), static_cast<int64_t>(sf), &r))
        return sf < 0 ? -1 : INT64_MAX;
    return r;
}

void kymo_dsss_spread(const cf32* syms, uint64_t n_syms, const uint8_t* code, uint64_t code_len,
                      int32_t sf, cf32* out) {
    // A non-positive sf writes nothing, matching the non-positive length reported by
    // kymo_dsss_spread_len.
    if (sf <= 0) return;
    const uint64_t f = static_cast<uint64_t>(sf);
    // A code shorter than sf still fills the full n_syms * sf output, with zeros, and never reads
    // past code_len.
    if (code_len < f) {
        for (uint64_t k = 0; k < n_syms * f; ++k) out[k] = cf32{};
        return;
    }
    for (uint64_t i = 0; i < n_syms; ++i) {
        const cf32 s = syms[i];
        cf32* o = out + i * f;
        // Every symbol uses the same first sf code entries. For example, code 0,1 with sf 2
        // spreads symbol s to s, -s.
        for (uint64_t j = 0; j < f; ++j) o[j] = (code[j] & 1u) ? -s : s;
    }
}

}  // namespace vx
