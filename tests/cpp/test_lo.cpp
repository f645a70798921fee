// Local oscillator: increments, table output, phase-continuous retune, blob.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "spectrum/lo.hpp"

using namespace vx;

namespace {
// (cos, sin) of a phase truncated to 16 bits, in double.
cf32 model(uint32_t phase) {
    // phase >> 16 keeps the 16 bits that index a 65536-entry table: phase 0x40000000 gives index
    // 16384, a = pi/2, output (0, 1).
    const double a = 2.0 * M_PI * static_cast<double>(phase >> 16) / 65536.0;
    return {static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a))};
}
}  // namespace

TEST(Lo, PhaseIncrements) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The increment is the fractional part of f times 2^32, so 1.25 matches 0.25 and -1.0 gives 0;
    // non-finite input gives 0, 1e-12 is below one step, and the value just under 1.0 stays
    // 0xFFFFFFFF instead of wrapping to 0.
    struct Case { double f; uint32_t inc; } cases[] = {
        {0.0, 0}, {0.25, 0x40000000u}, {-0.25, 0xC0000000u}, {1.25, 0x40000000u},
        {-1.0, 0}, {0.5, 0x80000000u}, {nan, 0}, {inf, 0}, {-inf, 0},
        {std::nextafter(1.0, 0.0), 0xFFFFFFFFu}, {1e-12, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(lo_phase_inc(c.f), c.inc) << c.f;
}

TEST(Lo, QuarterRateNegative) {
    lo_t* lo = lo_create(-0.25);
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(lo->phase_inc, 0xC0000000u);
    cf32 out[8];
    lo_generate(lo, 8, out);
    // Three quarters of a turn per sample equals a quarter turn clockwise, so the output cycles
    // through four points with period 4.
    const cf32 want[4] = {{1, 0}, {0, -1}, {-1, 0}, {0, 1}};
    for (int k = 0; k < 8; ++k) {
        EXPECT_NEAR(out[k].real(), want[k % 4].real(), 1e-7);
        EXPECT_NEAR(out[k].imag(), want[k % 4].imag(), 1e-7);
    }
    lo_free(lo);
}

TEST(Lo, TableMatchesSine) {
    const float* t = lo_sine_table();
    for (uint32_t i = 0; i < LO_TABLE_SIZE; i += 7)
        EXPECT_NEAR(t[i], std::sin(2.0 * M_PI * i / 65536.0), 2e-6) << i;
}

TEST(Lo, RetuneKeepsPhase) {
    lo_t* lo = lo_create(0.0123);
    std::vector<cf32> a(37), b(53);
    lo_generate(lo, a.size(), a.data());
    const uint32_t inc1 = lo_phase_inc(0.0123);
    // Retuning changes only the increment; the model keeps one running phase across both blocks.
    lo_set_freq(lo, -0.31);
    EXPECT_EQ(lo->freq, -0.31);
    lo_generate(lo, b.size(), b.data());
    const uint32_t inc2 = lo_phase_inc(-0.31);
    uint32_t phase = 0;
    for (size_t k = 0; k < a.size(); ++k, phase += inc1) {
        EXPECT_NEAR(a[k].real(), model(phase).real(), 1e-6);
        EXPECT_NEAR(a[k].imag(), model(phase).imag(), 1e-6);
    }
    for (size_t k = 0; k < b.size(); ++k, phase += inc2) {
        EXPECT_NEAR(b[k].real(), model(phase).real(), 1e-6);
        EXPECT_NEAR(b[k].imag(), model(phase).imag(), 1e-6);
    }
    // The final phase is 37*inc1 + 53*inc2 modulo 2^32, so no phase was lost at the retune.
    EXPECT_EQ(lo->phase, phase);
    // Reset zeroes the phase but keeps the increment of the latest frequency.
    lo_reset(lo);
    EXPECT_EQ(lo->phase, 0u);
    EXPECT_EQ(lo->phase_inc, inc2);
    lo_free(lo);
}

TEST(Lo, BlobRoundTripAndRefusal) {
    lo_t* a = lo_create(0.1);
    lo_t* b = lo_create(0.1);
    cf32 tmp[11];
    lo_generate(a, 11, tmp);
    ASSERT_EQ(lo_state_bytes(a), 20u);
    std::vector<uint8_t> blob(20);
    lo_get_state(a, blob.data());
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "LO__");
    ASSERT_EQ(lo_set_state(b, blob.data(), blob.size()), 0);
    EXPECT_EQ(b->phase, a->phase);

    // b is zeroed so that a refused restore which still wrote its phase would show at the end.
    lo_reset(b);
    std::vector<uint8_t> bad = blob;
    bad[0] = 'X';
    EXPECT_EQ(lo_set_state(b, bad.data(), bad.size()), -4);
    EXPECT_EQ(lo_set_state(b, blob.data(), blob.size() - 1), -4);
    bad = blob;
    bad[4] = 2;  // layout version
    EXPECT_EQ(lo_set_state(b, bad.data(), bad.size()), -4);
    EXPECT_EQ(b->phase, 0u);
    lo_free(a);
    lo_free(b);
}
