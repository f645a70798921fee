// Detection statistics against scipy.special.gammaincc, scipy.stats.ncx2.sf
// (Q_M(a, b) = ncx2.sf(b^2, 2M, a^2)) and chi2.isf (T^2 = chi2.isf(pfa, 2M)).
#include <gtest/gtest.h>

#include <cmath>

#include "detector/det_stats.hpp"

using namespace vx;

namespace {

// The allowed error is rel times |want|, so for the 8.39e-16 tail below a 1e-9 ratio leaves about
// 8.4e-25; small results must be right relative to their size, not merely close to zero.
void expect_rel(double got, double want, double rel) {
    EXPECT_NEAR(got, want, rel * std::fabs(want)) << "want " << want;
}

}  // namespace

TEST(DetStats, GammaQMatchesScipy) {
    struct Case { double a, x, q; };
    const Case cases[] = {
        {1, 3, 0.049787068367863951},         // continued fraction
        {3, 1, 0.91969860292860584},          // series
        {0.5, 0.2, 0.52708925686553809},
        {10, 5, 0.96817194269379514},
        {10, 15, 0.069853660699409861},
        {100, 90, 0.84177901081356998},
        {100, 110, 0.15827867006008706},
        {1e5, 1e5, 0.4995794778896348},       // needs thousands of series terms
        {1e5, 1e5 + 300, 0.17136368874879243},
        {1e4, 9900, 0.84134880780643539},
        {2.5, 40, 8.3918251148315968e-16},
        {7, 0.01, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "a=" << c.a << " x=" << c.x);
        // Each case's scipy value must be matched to nine significant digits; SCOPED_TRACE
        // attaches a and x to any failure message.
        expect_rel(det_gamma_q(c.a, c.x), c.q, 1e-9);
    }
    // At x = 0 the upper regularized gamma is exactly 1, and EXPECT_EQ allows no rounding there.
    EXPECT_EQ(det_gamma_q(2.0, 0.0), 1.0);
    // For a = 1 the function reduces to exp(-x), so this rechecks the first case against the
    // closed form to 1e-15.
    EXPECT_NEAR(det_gamma_q(1.0, 3.0), std::exp(-3.0), 1e-15);
}

TEST(DetStats, MarcumQMatchesScipy) {
    struct Case { uint64_t m; double a, b, q; };
    const Case cases[] = {
        {1, 1, 2, 0.26901206003590999},
        {1, 3, 2, 0.8867207544023924},
        {2, 2, 3, 0.35269789604963458},
        {5, 4, 4, 0.87140737845629013},
        {10, 10, 12, 0.12849882361774556},
        {50, 20, 25, 0.0026105461379220232},
        {1, 0.5, 0.1, 0.99559715387918157},
        {3, 30, 28, 0.98152241201828838},
        {100, 5, 15, 0.4869143540399738},
        {1, 40, 41, 0.16166144659064435},
        {20, 0.001, 5, 0.96940587771600839},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "M=" << c.m << " a=" << c.a << " b=" << c.b);
        expect_rel(det_marcum_q(c.m, c.a, c.b), c.q, 1e-9);
    }
    // Central case and the early exits.
    EXPECT_NEAR(det_marcum_q(1, 0.0, 2.5), std::exp(-2.5 * 2.5 / 2), 1e-15);
    EXPECT_EQ(det_marcum_q(3, 7.0, 0.0), 1.0);
    // With a = 10 well above b = 1 the result must be exactly 1.0, not a sum that lands near it.
    EXPECT_EQ(det_marcum_q(1, 10.0, 1.0), 1.0);
}

TEST(DetStats, ThresholdsMatchChiSquareQuantiles) {
    // For M = 1, T^2 = chi2.isf(1e-3, 2) = -2 ln(1e-3) ≈ 13.8155, whose square root is about
    // 3.7169.
    EXPECT_NEAR(det_threshold_one(1e-3), 3.7169, 5e-5);
    // The general threshold at M = 1 must give exactly the same double as the one-look form.
    EXPECT_EQ(det_threshold(1e-3, 1), det_threshold_one(1e-3));
    struct Case { double pfa; uint64_t m; double t; };
    const Case cases[] = {
        {1e-3, 2, 4.2973046148607121},   {1e-3, 10, 6.7316228814548031},
        {1e-3, 100, 16.356666158565357}, {1e-3, 1000, 46.916481076340638},
        {1e-6, 2, 5.7772693880171309},   {1e-6, 10, 8.0883052016505808},
        {1e-6, 100, 17.602218382637965}, {1e-6, 1000, 48.116066152771182},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pfa=" << c.pfa << " M=" << c.m);
        expect_rel(det_threshold(c.pfa, c.m), c.t, 1e-9);
    }
}

// A result of -1 means no M up to the limit reaches pd, so a limit of 0 always gives -1.
TEST(DetStats, LooksNeededMatchScipySearch) {
    // The same bisection over M run with scipy's P(M); answers in the
    // thousands need the long incomplete-gamma series.
    struct Case { double snr; uint64_t n; double pd, pfa; uint64_t limit; int64_t m; };
    const Case cases[] = {
        {2.0, 80, 0.9, 1e-3, 100000, 1},
        {0.1, 80, 0.9, 1e-3, 100000, 48},
        {0.05, 80, 0.9, 1e-3, 100000, 557},
        {0.02, 64, 0.9, 1e-3, 100000, 29803},
        {0.3, 1, 0.5, 1e-2, 1000, 709},
        {0.01, 100, 0.99, 1e-6, 100000, -1},
        {0.005, 80, 0.9, 1e-3, 100000, -1},
        {0.0, 80, 0.9, 1e-3, 1000, -1},   // no signal: P(M) = pfa
        {0.0, 80, 0.9, 1e-3, 7, -1},
        {0.1, 80, 0.9, 1e-3, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "snr=" << c.snr << " n=" << c.n << " limit=" << c.limit);
        // Counts are integers, so the match must be exact.
        EXPECT_EQ(det_n_noncoh(c.snr, c.n, c.pd, c.pfa, c.limit), c.m);
    }
}
