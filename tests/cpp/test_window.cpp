// Windows, their ENBW and the Kaiser bandwidth trim against the documented formulas.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "filter/kaiser.hpp"
#include "spectrum/window.hpp"

using namespace vx;

namespace {

std::vector<float> make(unsigned code, size_t n, float beta = 0.0f) {
    std::vector<float> w(n + 1, -5.0f);  // one guard entry past the end
    window_fill(w.data(), n, code, beta);
    EXPECT_EQ(w[n], -5.0f);
    w.pop_back();
    return w;
}

double enbw_ref(const std::vector<float>& w) {
    double s1 = 0, s2 = 0;
    for (float v : w) {
        s1 += v;
        s2 += double(v) * v;
    }
    return w.size() * s2 / (s1 * s1);
}

TEST(Window, DocumentedShortWindows) {
    EXPECT_EQ(make(WINDOW_HANN, 3), (std::vector<float>{0.0f, 1.0f, 0.0f}));
    const std::vector<float> bh = make(WINDOW_BLACKMAN_HARRIS, 3);
    EXPECT_NEAR(bh[0], 0.00006f, 1e-9f);
    EXPECT_FLOAT_EQ(bh[1], 1.0f);
    EXPECT_NEAR(bh[2], 0.00006f, 1e-9f);
    for (unsigned code : {0u, 1u, 2u, 7u}) {
        EXPECT_EQ(make(code, 1, 3.0f), std::vector<float>{1.0f}) << code;
        make(code, 0, 3.0f);  // writes nothing
    }
}

TEST(Window, MatchesFormulasAndIsSymmetric) {
    for (size_t n : {2u, 16u, 17u, 255u}) {
        const std::vector<float> h = make(WINDOW_HANN, n), b = make(WINDOW_BLACKMAN_HARRIS, n);
        const std::vector<float> k = make(WINDOW_KAISER, n, 5.0f), unknown = make(9, n);
        std::vector<float> kref(n);
        kaiser_window(kref.data(), n, 5.0f);
        EXPECT_EQ(k, kref);
        EXPECT_EQ(unknown, h);  // unknown codes fall back to Hann
        for (size_t i = 0; i < n; ++i) {
            const double t = 2.0 * M_PI * i / (n - 1.0);
            EXPECT_NEAR(h[i], 0.5 - 0.5 * std::cos(t), 1e-7) << n << " " << i;
            EXPECT_NEAR(b[i],
                        0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) -
                            0.01168 * std::cos(3 * t),
                        1e-7)
                << n << " " << i;
            EXPECT_NEAR(h[i], h[n - 1 - i], 1e-7);
            EXPECT_NEAR(b[i], b[n - 1 - i], 1e-7);
        }
    }
}

TEST(Window, EquivalentNoiseBandwidth) {
    const size_t n = 8192;
    EXPECT_EQ(window_enbw(make(WINDOW_KAISER, n, 0.0f).data(), n), 1.0f);
    EXPECT_NEAR(window_enbw(make(WINDOW_HANN, n).data(), n), 1.5, 1e-3);
    EXPECT_NEAR(window_enbw(make(WINDOW_BLACKMAN_HARRIS, n).data(), n), 2.0044, 1e-3);
    const std::vector<float> w = make(WINDOW_KAISER, 100, 7.0f);
    EXPECT_EQ(window_enbw(w.data(), 100), static_cast<float>(enbw_ref(w)));
    double s1, s2;
    window_sums(w.data(), 100, &s1, &s2);
    EXPECT_DOUBLE_EQ(100 * s2 / (s1 * s1), enbw_ref(w));
}

TEST(Window, KaiserTrimRealisesTheTargetBandwidth) {
    EXPECT_EQ(window_kaiser_trim(512, 1.0), 0.0);
    EXPECT_EQ(window_kaiser_trim(512, 0.5), 0.0);
    EXPECT_EQ(window_kaiser_trim(512, NAN), 0.0);
    struct Case {
        double target, beta;
    };
    for (const Case c : {Case{1.2, 3.571}, Case{1.5, 6.292}}) {
        const double beta = window_kaiser_trim(512, c.target);
        EXPECT_NEAR(beta, c.beta, 5e-4) << c.target;
        std::vector<float> w(512);
        kaiser_window(w.data(), 512, static_cast<float>(beta));
        EXPECT_NEAR(enbw_ref(w), c.target, c.target * 2e-7) << c.target;
    }
    const double top = window_kaiser_trim(64, 1000.0);  // beyond reach at beta 60
    EXPECT_LE(top, 60.0);
    EXPECT_GT(top, 59.999);
}

// The trim as documented: 60 bisection steps, no correction.
double plain_bisection(size_t n, double target) {
    std::vector<float> w(n);
    double lo = 0.0, hi = 60.0;
    for (int step = 0; step < 60; ++step) {
        const double mid = (lo + hi) / 2.0;
        kaiser_window(w.data(), n, static_cast<float>(mid));
        if (target > window_enbw(w.data(), n)) lo = mid;
        else hi = mid;
    }
    return (lo + hi) / 2.0;
}

TEST(Window, KaiserTrimOutOfReachKeepsALiveWindow) {
    // Every two-point window has one bin of ENBW, so no beta reaches a wider
    // target; the bisection would run to 60, where both points are
    // 1/I0(60) ~ 1e-25 and their power underflows float32. Beta 0 comes as close.
    for (double target : {1.0001, 1.5625, 2.0, 1e6}) {
        EXPECT_EQ(window_kaiser_trim(2, target), 0.0) << target;
        EXPECT_GT(plain_bisection(2, target), 59.999) << target;
    }
    // A target that is reached keeps exactly the documented bisection's beta.
    for (size_t n : {4u, 8u, 64u, 512u}) {
        for (double target : {1.01, 1.2, 1.5, 1.99}) {
            const double beta = window_kaiser_trim(n, target);
            EXPECT_EQ(beta, plain_bisection(n, target)) << n << " " << target;
            std::vector<float> w(n);
            kaiser_window(w.data(), n, static_cast<float>(beta));
            EXPECT_NEAR(enbw_ref(w), target, target * 1e-6) << n << " " << target;
        }
    }
    // Out of reach for more points too: the smallest beta that comes as close,
    // and a window whose power is far from underflowing.
    for (size_t n : {4u, 8u, 64u}) {
        const double beta = window_kaiser_trim(n, 1000.0);
        std::vector<float> w(n), top(n);
        kaiser_window(w.data(), n, static_cast<float>(beta));
        kaiser_window(top.data(), n, 60.0f);
        EXPECT_NEAR(window_enbw(w.data(), n), window_enbw(top.data(), n),
                    1e-6 * window_enbw(top.data(), n)) << n;
        float peak = 0.0f;
        for (float v : w) peak = std::max(peak, v);
        EXPECT_GT(peak * peak, 1e-6f) << n;
    }
}

}  // namespace
