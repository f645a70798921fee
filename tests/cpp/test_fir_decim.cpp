// The bench chain's final filter and plan: the FIR against a direct
// convolution, its stopband, its blob, and the stages the bench planner picks.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "spectrum/ddc_chain.hpp"
#include "spectrum/fir_decim.hpp"

using namespace vx;

namespace {

// Seeded Gaussian samples with deviation 0.3 per component.
std::vector<cf32> noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 0.3f);
    std::vector<cf32> x(n);
    for (cf32& v : x) v = cf32(g(rng), g(rng));
    return x;
}

// Amplitude 0.5 gives input power 0.25, the reference the stopband checks divide by.
std::vector<cf32> tone(size_t n, double nu) {
    std::vector<cf32> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = cf32(std::polar(0.5, 2.0 * std::numbers::pi * nu * static_cast<double>(i)));
    return x;
}

// Mean power from index from onward, so warm-up outputs can be skipped.
double power(const std::vector<cf32>& y, size_t from) {
    double p = 0;
    for (size_t i = from; i < y.size(); ++i) p += std::norm(std::complex<double>(y[i]));
    return p / static_cast<double>(y.size() - from);
}

// Feeds x in blocks; each call may write only into what is left of y, and the returned counts are
// summed to size the result.
std::vector<cf32> run(fir_decim_t* f, const std::vector<cf32>& x, size_t block) {
    std::vector<cf32> y(x.size() + 1);
    size_t k = 0;
    for (size_t i = 0; i < x.size(); i += block) {
        const size_t m = std::min(block, x.size() - i);
        k += fir_decim_execute(f, x.data() + i, m, y.data() + k, y.size() - k);
    }
    y.resize(k);
    return y;
}

}  // namespace

TEST(FirDecim, OutputsAreTheConvolutionAtEveryFactorthInput) {
    // The taps depend on the edges only: a factor-1 filter's impulse response.
    fir_decim_t* one = fir_decim_create(1, 0.05, 0.2, 100.0);
    fir_decim_t* f = fir_decim_create(4, 0.05, 0.2, 100.0);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(f, nullptr);
    const uint64_t T = fir_decim_taps(f);
    ASSERT_EQ(T % 2, 1u);
    std::vector<cf32> impulse(T, cf32{});
    impulse[0] = 1.0f;
    const std::vector<cf32> h = run(one, impulse, T);
    double dc = 0;
    for (uint64_t k = 0; k < T; ++k) {
        EXPECT_FLOAT_EQ(h[k].real(), h[T - 1 - k].real());  // symmetric
        dc += h[k].real();
    }
    // The taps sum to 1, so the power gain at frequency 0 is that sum squared.
    EXPECT_NEAR(dc, 1.0, 1e-6);
    EXPECT_NEAR(fir_decim_power_gain(f, 0.0), dc * dc, 1e-9);

    const std::vector<cf32> x = noise(10007, 1);
    // 777 is not a multiple of 4, so the output phase carries across calls.
    const std::vector<cf32> y = run(f, x, 777);  // blocks that split the output grid
    // 10007 inputs give floor(10007 / 4) = 2501 outputs.
    ASSERT_EQ(y.size(), x.size() / 4);
    for (size_t j = 0; j < y.size(); ++j) {
        std::complex<double> want = 0;
        // Output j is due after input 4j + 3; the sum stops at the first input, as if earlier
        // history were zero.
        const size_t newest = 4 * j + 3;
        for (uint64_t k = 0; k < T && k <= newest; ++k)
            want += static_cast<double>(h[k].real()) * std::complex<double>(x[newest - k]);
        ASSERT_NEAR(y[j].real(), want.real(), 2e-6) << j;
        ASSERT_NEAR(y[j].imag(), want.imag(), 2e-6) << j;
    }
    fir_decim_free(one);
    fir_decim_free(f);
}

TEST(FirDecim, StopbandIsDownByTheDesignAttenuation) {
    fir_decim_t* f = fir_decim_create(8, 0.39 / 8, 0.61 / 8, 100.0);
    ASSERT_NE(f, nullptr);
    for (double nu : {0.61 / 8, 0.1, 0.2, 0.3, 0.45}) {
        fir_decim_reset(f);
        const std::vector<cf32> y = run(f, tone(1 << 15, nu), 4096);
        // Stopband tones must come out more than 96 dB below input power after 200 warm-up
        // outputs, and the computed gain more than 98 dB down.
        EXPECT_LT(10 * std::log10(power(y, 200) / 0.25), -96.0) << nu;
        EXPECT_LT(10 * std::log10(fir_decim_power_gain(f, nu)), -98.0) << nu;
    }
    fir_decim_reset(f);
    // At the passband edge 0.39/8 the tone passes within 0.001 dB.
    const std::vector<cf32> y = run(f, tone(1 << 15, 0.39 / 8), 4096);
    EXPECT_NEAR(10 * std::log10(power(y, 200) / 0.25), 0.0, 1e-3);
    fir_decim_free(f);
}

TEST(FirDecim, RefusesEdgesItCannotBuild) {
    // Refused: factor 0, pass edge above stop edge, a stop edge of 0.6, a gap so narrow the filter
    // needs too many taps, and NaN.
    EXPECT_EQ(fir_decim_create(0, 0.1, 0.2, 100.0), nullptr);
    EXPECT_EQ(fir_decim_create(2, 0.2, 0.1, 100.0), nullptr);
    EXPECT_EQ(fir_decim_create(2, 0.1, 0.6, 100.0), nullptr);
    EXPECT_EQ(fir_decim_create(2, 0.1, 0.1 + 1e-9, 100.0), nullptr);  // too many taps
    EXPECT_EQ(fir_decim_create(2, NAN, 0.2, 100.0), nullptr);
}

TEST(FirDecim, BlobResumesTheStreamAndRefusesABadPhase) {
    fir_decim_t* a = fir_decim_create(3, 0.1, 0.25, 100.0);
    fir_decim_t* b = fir_decim_create(3, 0.1, 0.25, 100.0);
    const std::vector<cf32> x = noise(2000, 2);
    // 1001 is not a multiple of 3, so the blob is taken two inputs into the next group of three.
    std::vector<cf32> first(x.begin(), x.begin() + 1001), rest(x.begin() + 1001, x.end());
    run(a, first, 1001);
    std::vector<uint8_t> blob(fir_decim_state_bytes(a));
    fir_decim_get_state(a, blob.data());
    ASSERT_EQ(fir_decim_set_state(b, blob.data(), blob.size()), 0);
    EXPECT_EQ(run(a, rest, 999), run(b, rest, 999));
    blob[16] = 3;  // the phase count, one past the last valid value
    EXPECT_EQ(fir_decim_set_state(b, blob.data(), blob.size()), -4);
    fir_decim_free(a);
    fir_decim_free(b);
}

TEST(BenchPlan, StagesByFourThenALastStageThatProtectsTheDisplay) {
    struct Case { int k; std::vector<uint32_t> factors; };
    // k is log2 of the total decimation, so the factors multiply to 2^k: for k = 8, 4·4·2·8 = 256.
    for (const Case& c : {Case{0, {}}, Case{1, {2}}, Case{3, {8}}, Case{4, {2, 8}},
                          Case{5, {4, 8}}, Case{8, {4, 4, 2, 8}}}) {
        const ddc_plan_t p = ddc_plan_bench(c.k, 0.39);
        ASSERT_EQ(p.num_stages, static_cast<int>(c.factors.size())) << c.k;
        double rate = std::ldexp(1.0, c.k);  // in output samples per second
        for (int i = 0; i < p.num_stages; ++i) {
            const ddc_stage_plan_t& st = p.stages[i];
            EXPECT_EQ(st.kind, DDC_STAGE_FIR);
            EXPECT_EQ(st.fir_factor, c.factors[i]);
            // Passes the display; stops what would fold into it at the stage's output.
            EXPECT_DOUBLE_EQ(st.fir_pass * rate, 0.39);
            const double out = rate / st.fir_factor;
            // For k = 4: rate 16, stage 0 decimates by 2 to 8, passing 0.39/16 and stopping
            // 7.61/16; stage 1 reaches 1 and stops 0.61/8.
            const double stop = i + 1 == p.num_stages ? 1.0 - 0.39 : out - 0.39;
            EXPECT_DOUBLE_EQ(st.fir_stop * rate, stop) << c.k << " " << i;
            rate = out;
        }
        EXPECT_DOUBLE_EQ(rate, 1.0);
    }
    // A display edge of 0.5 or a negative k gives no stages.
    EXPECT_EQ(ddc_plan_bench(3, 0.5).num_stages, 0);
    EXPECT_EQ(ddc_plan_bench(-1, 0.39).num_stages, 0);
    EXPECT_EQ(ddc_plan_bench(60, 0.39).num_stages, 0);  // more stages than a chain holds
}

TEST(BenchPlan, AChainWithoutStagesCopiesItsInput) {
    ddc_chain_t* c = ddc_chain_create_plan(1.0, ddc_plan_bench(0, 0.39));
    ASSERT_NE(c, nullptr);
    const std::vector<cf32> x = noise(100, 3);
    std::vector<cf32> y(100);
    // With no stages the input is copied, limited to the 60-sample output room, with unit gain and
    // no warm-up.
    EXPECT_EQ(ddc_chain_execute(c, x.data(), 100, y.data(), 60), 60u);
    EXPECT_TRUE(std::equal(y.begin(), y.begin() + 60, x.begin()));
    EXPECT_EQ(ddc_chain_power_gain(c, 0.3), 1.0);
    EXPECT_EQ(ddc_chain_warm_up(c), 0u);
    ddc_chain_free(c);
}
