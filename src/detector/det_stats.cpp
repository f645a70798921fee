/*
 * Stateless statistics for the detector, built in layers. The regularised upper incomplete gamma
 * Q(a, x) is the base. The Marcum Q function is a Poisson-weighted sum of those gamma tails,
 * summed outward from the Poisson mode. The threshold solver bisects Marcum Q at zero
 * noncentrality, and det_pd evaluates it at the signal's noncentrality. det_n_noncoh bisects over
 * the look count, solving a fresh threshold at each count it tries.
 */
#include "detector/det_stats.hpp"

#include <algorithm>
#include <cmath>

namespace vx {

namespace {

// Terms of the series and of the continued fraction before giving up. The
// convergence tests stop both long before this in every practical case; the
// cap only bounds the work for absurd arguments.
constexpr uint64_t kMaxTerms = 1000000;

// The Poisson-like term e^(v ln x - (ln Gamma(v + 1) + x)) = x^v e^-x / v!.
double poisson_term(double v, double x) {
    // Formed in logs so that x^v and v! never overflow separately; it is also the step Q(v + 1, x)
    // - Q(v, x) that the Marcum loops use to move between gamma orders.
    return std::exp(v * std::log(x) - (std::lgamma(v + 1.0) + x));
}

}  // namespace

double det_gamma_q(double a, double x) {
    // Written as !(x > 0) so that a NaN x also returns 1.
    if (!(x > 0.0)) return 1.0;
    const double log_front = a * std::log(x) - (std::lgamma(a) + x);
    // Below a + 1 the series for the lower function P converges quickly and Q = 1 - P; log_front
    // is ln(x^a e^-x / Gamma(a)), the factor shared by both branches.
    if (x < a + 1.0) {
        double d = 1.0 / a;
        double s = d;
        for (uint64_t i = 1; i <= kMaxTerms; ++i) {
            d = d * x / (a + static_cast<double>(i));
            s = s + d;
            if (std::fabs(d) < std::fabs(s) * 1e-15) break;
        }
        return 1.0 - s * std::exp(log_front);
    }
    // Continued fraction by the modified Lentz method.
    constexpr double kTiny = 1e-300;
    double b = x + 1.0 - a;
    // kTiny stands in for any zero denominator so the Lentz recurrences never divide by zero.
    double f = 1.0 / kTiny;
    double d = 1.0 / b;
    double h = d;
    for (uint64_t i = 1; i <= kMaxTerms; ++i) {
        const double di = static_cast<double>(i);
        const double an = -di * (di - a);
        b += 2.0;
        d = an * d + b;
        if (std::fabs(d) < kTiny) d = kTiny;
        f = b + an / f;
        if (std::fabs(f) < kTiny) f = kTiny;
        d = 1.0 / d;
        const double step = d * f;
        h *= step;
        if (std::fabs(step - 1.0) < 1e-15) break;
    }
    return std::exp(log_front) * h;
}

double det_marcum_q(uint64_t m, double alpha, double beta) {
    if (!(beta > 0.0)) return 1.0;
    // When alpha is well above beta, the Gaussian approximation already puts Q within 1e-14 of 1.
    if (alpha > beta && 0.5 * std::erfc((beta - alpha) / std::sqrt(2.0)) >= 0.99999999999999)
        return 1.0;
    const double order = static_cast<double>(m);
    const double x = beta * beta / 2.0;
    // With alpha near zero the sum collapses to its k = 0 term, Q(M, beta^2 / 2).
    if (alpha < 1e-14) return det_gamma_q(order, x);

    // Sum of Poisson(lambda) weights times Q(M + k, x), outward from the mode.
    const double lambda = alpha * alpha / 2.0;
    // k0 is the mode of Poisson(lambda), so the largest term comes first; span is about twelve
    // standard deviations, and the loops may go 60 terms past it.
    const double k0 = std::max(0.0, std::floor(lambda + 0.5));
    const double w0 = std::exp(k0 * std::log(lambda) - (std::lgamma(k0 + 1.0) + lambda));
    const double q0 = det_gamma_q(order + k0, x);
    double s = w0 * q0;
    const double span = std::floor(12.0 * std::sqrt(lambda + 1.0));

    double w = w0, q = q0;
    double p = poisson_term(order + k0, x);
    for (double k = k0 + 1.0; k <= k0 + span + 60.0; k += 1.0) {
        w = w * lambda / k;
        // Upward recurrence Q(M + k, x) = Q(M + k - 1, x) + p; p is then advanced to x^(M+k) e^-x
        // / (M + k)! by one multiply.
        q = q + p;
        s = s + w * q;
        if (w * q < s * 1e-14) break;
        p = p * x / (k + order);
    }

    w = w0;
    q = q0;
    const double k_stop = std::max(0.0, k0 - span - 60.0);
    for (double k = k0; k > k_stop;) {
        const double v = order + k - 1.0;
        // Downward recurrence subtracts the Poisson term, clamped at 0 against cancellation; each
        // Poisson weight w_(k-1) = w_k * k / lambda.
        q = std::max(0.0, q - poisson_term(v, x));
        w = w * k * 2.0 / (alpha * alpha);
        k -= 1.0;
        s = s + q * w;
        if (q * w < s * 1e-14) break;
    }
    return s;
}

// Q_1(0, T) = e^(-T^2/2); for example pfa = 1e-6 gives sqrt(27.63) = 5.26.
double det_threshold_one(double pfa) { return std::sqrt(-2.0 * std::log(pfa)); }

double det_threshold(double pfa, uint64_t m) {
    if (m <= 1) return det_threshold_one(pfa);
    // Q_M(0, T) falls as T grows, so doubling hi brackets the root; 100 halvings then shrink the
    // bracket below double resolution.
    double hi = std::max(1.0, det_threshold_one(pfa));
    while (det_marcum_q(m, 0.0, hi) > pfa) hi *= 2.0;
    double lo = 0.0;
    for (int i = 0; i < 100; ++i) {
        const double mid = (lo + hi) / 2.0;
        if (det_marcum_q(m, 0.0, mid) > pfa)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2.0;
}

double det_pd(double snr, uint64_t n, uint64_t m, double threshold) {
    const double looks = static_cast<double>(m) * static_cast<double>(n);
    // Noncentrality snr * sqrt(2 M n).
    return det_marcum_q(m, snr * std::sqrt(2.0 * looks), threshold);
}

int64_t det_n_noncoh(double snr, uint64_t n, double pd, double pfa, uint64_t limit) {
    if (limit == 0) return -1;
    // The bisection relies on pd increasing with M at each look count's own threshold.
    const auto p_of = [&](uint64_t m) { return det_pd(snr, n, m, det_threshold(pfa, m)); };
    if (pd > p_of(limit)) return -1;
    uint64_t lo = 1, hi = limit;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (pd <= p_of(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return static_cast<int64_t>(lo);
}

}  // namespace vx
