#include "spectrum/window.hpp"

#include <cmath>
#include <vector>

#include "core/make_core.hpp"
#include "core/numerics.hpp"
#include "filter/kaiser.hpp"

namespace vx {

namespace {
// Relative ENBW difference the trim counts as reaching its target: well
// above float32 rounding of the ENBW, well below any bandwidth that matters.
constexpr double kTrimTolerance = 1e-6;

// Angle of point i over the symmetric denominator n - 1.
double angle(size_t i, size_t n) {
    return static_cast<double>(i) * kTwoPi * (1.0 / static_cast<double>(n - 1));
}
}  // namespace

void window_hann(float* w, size_t n) {
    if (n == 0) return;
    if (n == 1) {
        w[0] = 1.0f;
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        const float c = static_cast<float>(std::cos(angle(i, n)));
        w[i] = 0.5f - 0.5f * c;
    }
}

void window_blackman_harris(float* w, size_t n) {
    if (n == 0) return;
    if (n == 1) {
        w[0] = 1.0f;
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        const double t = angle(i, n);
        w[i] = static_cast<float>(0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2.0 * t) -
                                  0.01168 * std::cos(3.0 * t));
    }
}

void window_fill(float* w, size_t n, unsigned code, float beta) {
    if (code == WINDOW_BLACKMAN_HARRIS) window_blackman_harris(w, n);
    else if (code == WINDOW_KAISER) kaiser_window(w, n, beta);
    else window_hann(w, n);
}

void window_sums(const float* w, size_t n, double* s1, double* s2) {
    double a = 0.0, b = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double v = w[i];
        a += v;
        b += v * v;
    }
    *s1 = a;
    *s2 = b;
}

float window_enbw(const float* w, size_t n) {
    double s1, s2;
    window_sums(w, n, &s1, &s2);
    return static_cast<float>(static_cast<double>(n) * s2 / (s1 * s1));
}

double window_kaiser_trim(size_t n, double target) {
    if (!(target > 1.0)) return 0.0;
    std::vector<float> w;
    if (!try_alloc([&] { w.resize(n); })) return 0.0;
    auto enbw_at = [&](double beta) {
        kaiser_window(w.data(), n, static_cast<float>(beta));
        return static_cast<double>(window_enbw(w.data(), n));
    };
    double lo = 0.0, hi = 60.0;
    for (int step = 0; step < 60; ++step) {
        const double mid = (lo + hi) / 2.0;
        if (target > enbw_at(mid)) lo = mid;
        else hi = mid;
    }
    const double beta = (lo + hi) / 2.0;
    const double reached = enbw_at(beta);
    if (!(reached < target * (1.0 - kTrimTolerance))) return beta;
    // The target is out of reach (every two-point window has one bin, and a
    // few points cannot narrow far): the search ran up against 60, where a
    // short window underflows to nothing. Keep the least-tapered window that
    // comes as close: the smallest beta whose ENBW is as high as the one found.
    if (!(enbw_at(0.0) < reached * (1.0 - kTrimTolerance))) return 0.0;
    lo = 0.0;
    hi = beta;
    for (int step = 0; step < 60; ++step) {
        const double mid = (lo + hi) / 2.0;
        if (enbw_at(mid) < reached * (1.0 - kTrimTolerance)) lo = mid;
        else hi = mid;
    }
    return hi;
}

}  // namespace vx
