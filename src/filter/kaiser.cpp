/*
 * Designs Kaiser-windowed sinc lowpass taps. kaiser_num_taps estimates a length from the
 * attenuation and transition width, and kaiser_beta picks the window shape. kaiser_window builds
 * the window from bessel_i0, and design_lowpass_core multiplies it into a sinc centred on the
 * middle tap.
 */
#include "filter/kaiser.hpp"

#include <cmath>
#include <numbers>
#include <vector>

#include "core/make_core.hpp"

namespace vx {

double bessel_i0(double x) {
    const double half = x / 2.0;
    double sum = 1.0;
    double term = 1.0;
    // Each term is the previous one times (x/2k)^2, which is ((x/2)^k / k!)^2; the loop stops once
    // a term falls below 1e-15 of the sum.
    for (int k = 1; k <= 40; ++k) {
        const double r = half / k;
        term = term * (r * r);
        sum = sum + term;
        if (term < sum * 1e-15) break;
    }
    return sum;
}

void kaiser_window(float* w, size_t n, float beta) {
    if (n == 0) return;
    // A single point has span 0, which would divide by zero below.
    if (n == 1) {
        w[0] = 1.0f;
        return;
    }
    const double b = static_cast<double>(beta);
    const double norm = 1.0 / bessel_i0(b);
    const double span = static_cast<double>(n - 1);
    for (size_t j = 0; j < n; ++j) {
        // t runs from -1 to 1. For n = 5 (span 4), j = 0 gives t = -1 and weight 1/I0(beta), and j
        // = 2 gives t = 0 and weight 1.
        const double t = (2.0 / span) * (static_cast<double>(j) - span / 2.0);
        w[j] = static_cast<float>(bessel_i0(b * std::sqrt(1.0 - t * t)) * norm);
    }
}

double kaiser_beta(double a) {
    if (a > 50.0) return 0.1102 * a - 0.95874;
    if (a >= 21.0) return 0.5842 * std::pow(a - 21.0, 0.4) + 0.07886 * (a - 21.0);
    // Below 21 dB the shape is 0, a rectangular window.
    return 0.0;
}

uint64_t kaiser_num_taps(int64_t L, double a, double f1, double f2) {
    if (L <= 0) return 0;
    const double e = (a - 8.0) * static_cast<double>(L) / ((f2 - f1) * 14.357078426905355) + 1.0;
    // Saturate instead of converting an out-of-range or NaN value; the cap
    // keeps the final +1 from wrapping (such a length fails to allocate).
    constexpr double kCap = 4611686018427387904.0;  // 2^62
    uint64_t est;
    // The negated test also sends NaN to 0.
    if (!(e >= 0.0)) est = 0;
    else if (e >= kCap) est = static_cast<uint64_t>(kCap);
    else est = static_cast<uint64_t>(e);
    // The estimate is forced odd, then 1 is added per branch. With L = 1 and e = 10.3, est 10
    // becomes 11 and the result is 12; lowpass_num_taps then ORs in 1 for 13 taps.
    est |= 1u;
    return est / static_cast<uint64_t>(L) + 1;
}

bool lowpass_args_ok(double fpass, double fstop, double atten_db) {
    return std::isfinite(fpass) && std::isfinite(fstop) && std::isfinite(atten_db) &&
           fstop > fpass && atten_db > 8.0;
}

uint64_t lowpass_num_taps(double fpass, double fstop, double atten_db) {
    // Edges are halved from Nyquist units to cycles per sample before the estimate.
    return kaiser_num_taps(1, atten_db, fpass / 2.0, fstop / 2.0) | 1u;
}

bool design_lowpass_core(double fpass, double fstop, double atten_db, float* h) {
    const uint64_t r = kaiser_num_taps(1, atten_db, fpass / 2.0, fstop / 2.0);
    const uint64_t m = r | 1u;
    const double beta = kaiser_beta(atten_db);
    std::vector<float> w;
    // try_alloc turns an allocation failure in the resize into false.
    if (!try_alloc([&] { w.resize(m); })) return false;
    kaiser_window(w.data(), m, static_cast<float>(beta));
    // m0 is the centre tap: r = 12 or r = 13 both give m = 13 and m0 = 6.
    const uint64_t m0 = (r & ~uint64_t{1}) / 2;
    const double cutoff = (fpass + fstop) / 2.0;
    for (uint64_t i = 0; i < m; ++i) {
        const double d = static_cast<double>(i) - static_cast<double>(m0);
        using std::numbers::pi;
        // This is sin(pi c d)/(pi d) with c = (fpass + fstop)/2 in Nyquist units; at d = 0 the
        // limit c is used directly.
        const double s = d == 0.0 ? cutoff : std::sin((pi / 2.0) * (fpass + fstop) * d) / (pi * d);
        h[i] = static_cast<float>(static_cast<double>(w[i]) * s);
    }
    return true;
}

}  // namespace vx
