// Polyphase resampler: creation rules, built-in bank, rate and gain at several
// ratios, chunking, the one-output interface and blob resume.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "spectrum/resampler.hpp"

using namespace vx;

namespace {
// Tests the polyphase resampler through two helpers: one makes a unit-magnitude complex tone at f
// cycles per input sample, and one feeds input whole or in fixed chunks. The feeding helper sizes
// each output buffer from the chunk length and the resampler's own ratio, and appends only the
// count that execute reports. The tests cover the 32-bit phase increment, creation refusals,
// properties of the built-in bank, rate, gain and frequency on tones, chunk independence, the
// one-output interface, and saving and restoring state as a byte blob. A refused restore must
// leave the target unchanged.
std::vector<cf32> tone(size_t n, double f) {
    std::vector<cf32> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = cf32(std::polar(1.0, 2.0 * M_PI * f * static_cast<double>(i)));
    return x;
}

std::vector<cf32> run(resamp_t* r, const std::vector<cf32>& x, size_t chunk = 0) {
    std::vector<cf32> out;
    if (chunk == 0) chunk = x.size();
    for (size_t i = 0; i < x.size(); i += chunk) {
        const size_t n = std::min(chunk, x.size() - i);
        // The slack of 8 leaves room for a chunk to yield a few outputs beyond n times ratio; for
        // example, 97 inputs at 1.7 get a 172-entry buffer.
        std::vector<cf32> y(static_cast<size_t>(static_cast<double>(n) * r->ratio) + 8);
        const uint64_t k = resamp_execute(r, x.data() + i, n, y.data(), y.size());
        // Only the first k entries are real outputs; the rest of the buffer is discarded.
        out.insert(out.end(), y.begin(), y.begin() + k);
    }
    return out;
}
}  // namespace

TEST(Resampler, PhaseIncrement) {
    EXPECT_EQ(resamp_phase_inc(1.0), 0u);
    // Ratios on either side of 1 map to 2^32 times the ratio below 1, or 2^32 divided by it above
    // 1. Both 0.5 and 2.0 give 2^31, 1.024 gives 4194304000, and zero or NaN give 0, the same as
    // ratio 1.
    EXPECT_EQ(resamp_phase_inc(0.5), 0x80000000u);
    EXPECT_EQ(resamp_phase_inc(2.0), 0x80000000u);
    EXPECT_EQ(resamp_phase_inc(1.024), static_cast<uint32_t>(4294967296.0 / 1.024));
    EXPECT_EQ(resamp_phase_inc(0.256), static_cast<uint32_t>(0.256 * 4294967296.0));
    EXPECT_EQ(resamp_phase_inc(0.0), 0u);
    EXPECT_EQ(resamp_phase_inc(std::numeric_limits<double>::quiet_NaN()), 0u);
}

TEST(Resampler, CreateRefusals) {
    const float bank[12] = {1};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Refused rows cover zero phases, zero taps, a null bank, zero, negative and non-finite
    // ratios, 2^33 phases, and phase counts 3 and 6. Counts of 1, 2, 4 and 8 are accepted
    // elsewhere in this file.
    struct Case { uint64_t L, T; const float* b; double ratio; } bad[] = {
        {0, 3, bank, 1.0}, {4, 0, bank, 1.0}, {4, 3, nullptr, 1.0}, {4, 3, bank, 0.0},
        {4, 3, bank, -1.0}, {4, 3, bank, nan}, {4, 3, bank, inf}, {3, 4, bank, 1.0},
        {6, 2, bank, 0.5}, {uint64_t{1} << 33, 1, bank, 1.0},
    };
    for (const auto& c : bad)
        EXPECT_EQ(resamp_create_from_bank(c.L, c.T, c.b, c.ratio), nullptr) << c.L << " " << c.T;
    EXPECT_EQ(resamp_create(0.0), nullptr);
    EXPECT_EQ(resamp_create(nan), nullptr);
    resamp_t* ok = resamp_create_from_bank(1, 12, bank, 1.0);
    ASSERT_NE(ok, nullptr);
    // A single-phase bank is expected to use no phase bits.
    EXPECT_EQ(ok->phase_bits, 0u);
    resamp_free(ok);
    // Freeing null is expected to do nothing.
    resamp_free(nullptr);
}

TEST(Resampler, BuiltInBank) {
    constexpr uint64_t L = RESAMP_DESIGN_PHASES, T = RESAMP_DESIGN_TAPS;
    // The bank is row-major: row p holds T taps, and tap k is at p*T+k.
    std::vector<float> b(L * T);
    ASSERT_TRUE(resamp_design_bank(b.data()));
    for (uint64_t p = 0; p < L; ++p) {
        double sum = 0;
        for (uint64_t k = 0; k < T; ++k) sum += b[p * T + k];
        // Every phase row sums to 1 within 6e-4, so a constant passes through at about unit gain
        // whichever row is used.
        EXPECT_NEAR(sum, 1.0, 6e-4) << p;
    }
    // The centre is tap 9 of row 2048; the sinc zeros fall on the other taps.
    EXPECT_NEAR(b[2048 * T + 9], 1.0, 1e-6);
    for (uint64_t k = 0; k < T; ++k)
        if (k != 9) {
            EXPECT_NEAR(b[2048 * T + k], 0.0, 1e-7) << k;
        }
    // The prototype is symmetric: row p tap k mirrors row L - p tap T - 1 - k.
    for (uint64_t p = 1; p < L; p += 37)
        for (uint64_t k = 0; k < T; ++k)
            EXPECT_FLOAT_EQ(b[p * T + k], b[(L - p) * T + (T - 1 - k)]);
}

// Rate, gain and frequency of a tone through the built-in bank.
TEST(Resampler, RatiosOnTones) {
    // The ratios cover decimation, interpolation and exactly 1.
    const double ratios[] = {0.5, 0.256, 0.8, 1.024, 2.5, 1.0};
    const double f_in = 0.01;
    for (double ratio : ratios) {
        resamp_t* r = resamp_create(ratio);
        ASSERT_NE(r, nullptr);
        // Exactly 1 counts as interpolating.
        EXPECT_EQ(r->interpolating, ratio >= 1.0);
        const size_t n = 20000;
        const std::vector<cf32> y = run(r, tone(n, f_in));
        // Output count must be within 2 of n times ratio; for example, 20000 inputs at 0.256 give
        // about 5120.
        EXPECT_NEAR(static_cast<double>(y.size()), n * ratio, 2.0) << ratio;
        // A tone at f cycles per input sample advances f/ratio cycles per output sample. At ratio
        // 0.5 that is 2π·0.02 ≈ 0.126 rad between neighbours. Sampling starts at output 100 to
        // skip the filter's start-up.
        const double want = 2.0 * M_PI * f_in / ratio;
        for (size_t k = 100; k + 1 < y.size(); k += 97) {
            EXPECT_NEAR(std::abs(y[k]), 1.0, 2e-3) << ratio << " " << k;
            EXPECT_NEAR(std::arg(y[k + 1] * std::conj(y[k])), want, 1e-3) << ratio;
        }
        resamp_free(r);
    }
}

TEST(Resampler, ConstantSettles) {
    for (double ratio : {0.5, 1.024}) {
        resamp_t* r = resamp_create(ratio);
        const std::vector<cf32> y = run(r, std::vector<cf32>(1000, cf32{0.5f, -0.25f}));
        // Halving 1000 inputs must give exactly 500 outputs, while 1.024 only needs to come within
        // one of 1024. From output 40 on, the constant must come through within 1e-3.
        if (ratio == 0.5) EXPECT_EQ(y.size(), 500u);
        else EXPECT_NEAR(static_cast<double>(y.size()), 1024.0, 1.0);
        for (size_t k = 40; k < y.size(); ++k) {
            EXPECT_NEAR(y[k].real(), 0.5, 1e-3);
            EXPECT_NEAR(y[k].imag(), -0.25, 1e-3);
        }
        resamp_free(r);
    }
}

// Ratio 1: one output per input, computed from the ring before the input enters.
TEST(Resampler, UnitRatioAppliesRowZero) {
    // Only row 0 holds real taps. The other rows are 9s so that any use of them would show, and
    // ratio 1 keeps the phase at 0.
    const float bank[4 * 3] = {0.5f, 0.25f, 0.125f, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    resamp_t* r = resamp_create_from_bank(4, 3, bank, 1.0);
    EXPECT_EQ(r->phase_inc, 0u);
    std::vector<cf32> x(10);
    for (int i = 0; i < 10; ++i) x[i] = cf32(float(i + 1), float(-i));
    const std::vector<cf32> y = run(r, x);
    ASSERT_EQ(y.size(), 10u);
    for (int j = 0; j < 10; ++j) {
        cf32 want{};
        for (int k = 0; k < 3; ++k)
            if (j - 1 - k >= 0) want += bank[k] * x[j - 1 - k];
        EXPECT_EQ(y[j], want) << j;
    }
    resamp_free(r);
}

TEST(Resampler, CapStopsOutput) {
    resamp_t* r = resamp_create(2.0);
    std::vector<cf32> x(100, cf32{1, 0}), y(7);
    // At ratio 2, 100 inputs could give about 200 outputs, but execute stops at the cap of 7. No
    // inputs or a zero cap give nothing.
    EXPECT_EQ(resamp_execute(r, x.data(), x.size(), y.data(), 7), 7u);
    EXPECT_EQ(resamp_execute(r, x.data(), 0, y.data(), 7), 0u);
    EXPECT_EQ(resamp_execute(r, x.data(), 5, y.data(), 0), 0u);
    resamp_free(r);
}

TEST(Resampler, ChunkingDoesNotMatter) {
    const std::vector<cf32> x = tone(3001, 0.037);
    for (double ratio : {0.3, 0.5, 1.7}) {
        resamp_t* a = resamp_create(ratio);
        resamp_t* b = resamp_create(ratio);
        // Outputs must match bit for bit, so all carried state, including the fractional phase,
        // must survive chunk boundaries of 97.
        EXPECT_EQ(run(a, x), run(b, x, 97)) << ratio;
        resamp_free(a);
        resamp_free(b);
    }
}

// The one-output interface gives the same stream as execute on the inputs it consumed.
TEST(Resampler, InterpOneMatchesExecute) {
    std::vector<float> bank(8 * 5);
    // The sine values give distinct, nonzero taps, so using the wrong row or tap changes the
    // result.
    for (size_t i = 0; i < bank.size(); ++i) bank[i] = std::sin(0.3 * i);
    resamp_t* a = resamp_create_from_bank(8, 5, bank.data(), 8.0);
    resamp_t* b = resamp_create_from_bank(8, 5, bank.data(), 8.0);
    const std::vector<cf32> x = tone(40, 0.1);
    const std::vector<cf32> want = run(a, x);
    // With 8 phases at ratio 8, each input yields eight outputs: 40 inputs give 320.
    ASSERT_EQ(want.size(), 320u);
    size_t used = 0;
    for (size_t j = 0; j < want.size(); ++j) {
        const uint32_t take = resamp_next_consumes(b);
        // Only every eighth output, at j = 7, 15, and so on, takes a new input; other calls are
        // given a zero sample that must not be used.
        ASSERT_EQ(take, (j % 8 == 7) ? 1u : 0u) << j;
        const cf32 y = resamp_interp_one(b, take ? x[used] : cf32{});
        used += take;
        EXPECT_EQ(y, want[j]) << j;
    }
    // The one-output path must have consumed all 40 inputs by the end.
    EXPECT_EQ(used, x.size());
    resamp_free(a);
    resamp_free(b);
}

TEST(Resampler, BlobResume) {
    const std::vector<cf32> x = tone(2000, 0.021);
    const std::vector<cf32> head(x.begin(), x.begin() + 777), tail(x.begin() + 777, x.end());
    for (double ratio : {0.37, 1.3}) {
        resamp_t* a = resamp_create(ratio);
        resamp_t* b = resamp_create(ratio);
        run(a, head);
        const size_t size = resamp_state_bytes(a);
        // The blob size is fixed by the bank shape, so it is the same at both ratios.
        EXPECT_EQ(size, 40u + 16 * 32 + 8 * 19 + 8 * 18);
        std::vector<uint8_t> blob(size);
        resamp_get_state(a, blob.data());
        EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "RSMP");
        ASSERT_EQ(resamp_set_state(b, blob.data(), blob.size()), 0);
        // Resuming a fresh resampler from the blob saved after 777 samples must give exactly the
        // tail that the original produces.
        EXPECT_EQ(run(a, tail), run(b, tail)) << ratio;

        resamp_reset(b);
        std::vector<uint8_t> zero_blob(size);
        // The reset state is captured so the refused loads below can be shown to change nothing.
        resamp_get_state(b, zero_blob.data());
        std::vector<uint8_t> bad = blob;
        bad[20] = 32;  // ring index outside the 32-entry ring
        EXPECT_EQ(resamp_set_state(b, bad.data(), bad.size()), -4);
        bad = blob;
        bad[1] = 'X';
        EXPECT_EQ(resamp_set_state(b, bad.data(), bad.size()), -4);
        // A blob one byte short is refused like the corrupted ones, with -4.
        EXPECT_EQ(resamp_set_state(b, blob.data(), blob.size() - 1), -4);
        std::vector<uint8_t> now(size);
        resamp_get_state(b, now.data());
        EXPECT_EQ(now, zero_blob);
        resamp_free(a);
        resamp_free(b);
    }
}

TEST(Resampler, SingleTapBlobLength) {
    const float ones[2] = {1.0f, 1.0f};
    resamp_t* r = resamp_create_from_bank(2, 1, ones, 0.5);
    // With two phases of one tap, the state is smaller than with the built-in bank.
    EXPECT_EQ(resamp_state_bytes(r), 40u + 16 * 1 + 8);
    const std::vector<cf32> y = run(r, std::vector<cf32>(10, cf32{2, 0}));
    // Ten inputs at ratio 0.5 must give exactly five outputs.
    ASSERT_EQ(y.size(), 5u);
    for (const cf32& v : y) EXPECT_EQ(v, cf32(2.0f, 0.0f));  // each output sums two inputs x 0.5
    resamp_free(r);
}
