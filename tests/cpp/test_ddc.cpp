// Down-converter stages: CIC, halfband, chain planner and chain, and the Ddc.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "spectrum/cic.hpp"
#include "spectrum/ddc.hpp"
#include "spectrum/ddc_chain.hpp"
#include "spectrum/halfband.hpp"
#include "spectrum/lo.hpp"
#include "spectrum/resampler.hpp"

using namespace vx;

namespace {
// A complex exponential of f cycles per sample, computed in double and then narrowed to cf32.
std::vector<cf32> tone(size_t n, double f, double amp = 1.0) {
    std::vector<cf32> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = cf32(std::polar(amp, 2.0 * M_PI * f * static_cast<double>(i)));
    return x;
}

// Runs exec over successive chunks and joins the outputs, so tests can compare one call with many.
template <class Exec>
std::vector<cf32> chunked(Exec exec, const std::vector<cf32>& x, size_t chunk) {
    std::vector<cf32> out;
    for (size_t i = 0; i < x.size(); i += chunk) {
        const size_t n = std::min(chunk, x.size() - i);
        // Output room of n + 8 per chunk, more than the chunk's input count.
        std::vector<cf32> y(n + 8);
        const uint64_t k = exec(x.data() + i, n, y.data(), y.size());
        // Only the k outputs exec reports are kept.
        out.insert(out.end(), y.begin(), y.begin() + k);
    }
    return out;
}

// The default chunk is far larger than any test input, so one call processes everything.
std::vector<cf32> cic_run(cic_t* c, const std::vector<cf32>& x, size_t chunk = 1 << 30) {
    return chunked([c](const cf32* p, uint64_t n, cf32* o, uint64_t cap) {
        return cic_execute(c, p, n, o, cap);
    }, x, chunk);
}

std::vector<cf32> hb_run(halfband_t* h, const std::vector<cf32>& x, size_t chunk = 1 << 30) {
    return chunked([h](const cf32* p, uint64_t n, cf32* o, uint64_t cap) {
        return halfband_execute(h, p, n, o, cap);
    }, x, chunk);
}

// Sizes the buffer with the object's size function before writing its state into it.
template <class Get, class Size, class T>
std::vector<uint8_t> state_of(const T* obj, Get get, Size size) {
    std::vector<uint8_t> b(size(obj));
    get(obj, b.data());
    return b;
}
}  // namespace

// ---------------------------------------------------------------- CIC

TEST(Cic, FactorMustBePowerOfTwo) {
    // From this table the accepted factors run from 2 to 2048; 4096 and 2^31 are refused as well
    // as non-powers.
    for (uint32_t R : {0u, 1u, 3u, 12u, 4096u, 1u << 31}) EXPECT_EQ(cic_create(R), nullptr) << R;
    for (uint32_t R : {2u, 8u, 2048u}) {
        cic_t* c = cic_create(R);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(cic_factor(c), R);
        cic_free(c);
    }
}

TEST(Cic, StartUpTransientOfZeros) {
    cic_t* c = cic_create(8);
    for (int pass = 0; pass < 2; ++pass) {  // after creation, then after reset
        const std::vector<cf32> y = cic_run(c, std::vector<cf32>(80, cf32{}));
        // 80 inputs at R = 8 give 10 outputs.
        ASSERT_EQ(y.size(), 10u);
        // Zero input still yields three non-zero start-up outputs, equal in real and imaginary
        // part, and exact zeros after them.
        const float first[3] = {-1.8388671875f, -0.751953125f, -0.0341796875f};
        for (int k = 0; k < 3; ++k) EXPECT_EQ(y[k], cf32(first[k], first[k])) << k;
        for (size_t k = 3; k < y.size(); ++k) EXPECT_EQ(y[k], cf32{}) << k;
        // The second pass runs after reset, so reset must return the same start-up behaviour as
        // creation.
        cic_reset(c);
    }
    cic_free(c);
}

TEST(Cic, ConstantIsExactFromFourthOutput) {
    for (uint32_t R : {2u, 8u, 64u, 2048u}) {
        cic_t* c = cic_create(R);
        // R * 12 inputs give 12 outputs; chunks of 1000 make large factors span many calls.
        const std::vector<cf32> y = cic_run(c, std::vector<cf32>(R * 12, cf32{0.5f, 0.25f}), 1000);
        ASSERT_EQ(y.size(), 12u);
        // The first three outputs carry the start-up transient; from the fourth the constant comes
        // out exactly.
        for (size_t k = 3; k < y.size(); ++k) EXPECT_EQ(y[k], cf32(0.5f, 0.25f)) << R << " " << k;
        EXPECT_FALSE(cic_clipped(c));
        cic_free(c);
    }
}

TEST(Cic, ClipIsStickyAndLimits) {
    cic_t* c = cic_create(4);
    // 2.5 is outside the range and sets the clip flag.
    std::vector<cf32> y = cic_run(c, std::vector<cf32>(40, cf32{2.5f, -2.5f}));
    EXPECT_TRUE(cic_clipped(c));
    // Outputs are held at 32767 / 16384 on the positive side and -2.0 on the negative side.
    EXPECT_EQ(y.back(), cf32(32767.0f / 16384.0f, -2.0f));
    y = cic_run(c, std::vector<cf32>(40, cf32{0.1f, 0.1f}));
    // The flag stays set after in-range input and clears only on reset.
    EXPECT_TRUE(cic_clipped(c));
    cic_reset(c);
    EXPECT_FALSE(cic_clipped(c));
    // The largest in-range values do not clip; NaN carries no value and does not clip.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    y = cic_run(c, std::vector<cf32>(40, cf32{32767.0f / 16384.0f, -2.0f}));
    EXPECT_FALSE(cic_clipped(c));
    EXPECT_EQ(y.back(), cf32(32767.0f / 16384.0f, -2.0f));
    y = cic_run(c, std::vector<cf32>(40, cf32{nan, 0.5f}));
    EXPECT_FALSE(cic_clipped(c));
    // The NaN real part comes out as 0 while the imaginary part passes unchanged.
    EXPECT_EQ(y.back(), cf32(0.0f, 0.5f));
    cic_free(c);
}

// Past the capacity the combs keep running: the state matches an uncapped run.
TEST(Cic, CapDropsOutputsButAdvances) {
    cic_t* a = cic_create(8);
    cic_t* b = cic_create(8);
    const std::vector<cf32> x = tone(800, 0.003, 0.9);
    std::vector<cf32> y(100);
    // With room for 3 outputs only 3 are written, yet all 800 inputs are consumed.
    EXPECT_EQ(cic_execute(a, x.data(), x.size(), y.data(), 3), 3u);
    // 800 inputs at R = 8 give 100 outputs.
    EXPECT_EQ(cic_execute(b, x.data(), x.size(), y.data(), y.size()), 100u);
    // Equal states show the capped run advanced exactly as the uncapped one.
    EXPECT_EQ(state_of(a, cic_get_state, cic_state_bytes), state_of(b, cic_get_state, cic_state_bytes));
    cic_free(a);
    cic_free(b);
}

TEST(Cic, BlobResumeAndRefusal) {
    cic_t* a = cic_create(16);
    cic_t* b = cic_create(16);
    const std::vector<cf32> x = tone(1000, 0.002, 0.7);
    // 333 is not a multiple of 16, so the blob is taken part way through a decimation period.
    cic_run(a, std::vector<cf32>(x.begin(), x.begin() + 333));
    std::vector<uint8_t> blob = state_of(a, cic_get_state, cic_state_bytes);
    // The CIC blob is 149 bytes at this factor.
    ASSERT_EQ(blob.size(), 149u);
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "CIC_");
    ASSERT_EQ(cic_set_state(b, blob.data(), blob.size()), 0);
    const std::vector<cf32> tail(x.begin() + 333, x.end());
    // Both continue from the same point and must produce identical outputs.
    EXPECT_EQ(cic_run(a, tail), cic_run(b, tail));

    cic_t* c = cic_create(16);
    const std::vector<uint8_t> fresh = state_of(c, cic_get_state, cic_state_bytes);
    std::vector<uint8_t> bad = blob;
    bad[144] = 16;  // phase count must stay below R
    // -4 is the refusal code for an invalid blob.
    EXPECT_EQ(cic_set_state(c, bad.data(), bad.size()), -4);
    bad = blob;
    bad[6] = 2;  // header version
    EXPECT_EQ(cic_set_state(c, bad.data(), bad.size()), -4);
    // Neither refused load changed the fresh object.
    EXPECT_EQ(state_of(c, cic_get_state, cic_state_bytes), fresh);
    cic_free(a);
    cic_free(b);
    cic_free(c);
}

// ---------------------------------------------------------------- halfband

namespace {
// The documented 35-tap filter on the input stream, in double:
// y[m] = 0.5 x[2m-18] + sum_i g[i] (x[2m-1-2i] + x[2m-35+2i]).
std::vector<std::complex<double>> halfband_model(const std::vector<cf32>& x) {
    // Nine coefficients; the model halves each one after rounding it to float.
    const double t[9] = {0.001579053234308958, -0.004675773438066244, 0.010443178936839104,
                         -0.020174624398350716, 0.035798925906419754, -0.06086637079715729,
                         0.10411340743303299,  -0.19753780961036682, 0.6316009163856506};
    // Negative indices read as zero history.
    auto at = [&x](long k) { return k < 0 ? std::complex<double>{} : std::complex<double>(x[k]); };
    // One output per two inputs; a trailing odd input produces nothing, so 501 inputs give 250
    // outputs.
    std::vector<std::complex<double>> y(x.size() / 2);
    for (long m = 0; m < static_cast<long>(y.size()); ++m) {
        // The centre tap, weight 0.5, at input 2m - 18.
        std::complex<double> s = 0.5 * at(2 * m - 18);
        for (int i = 0; i < 9; ++i)
            s += 0.5 * static_cast<double>(static_cast<float>(t[i])) *
                 (at(2 * m - 1 - 2 * i) + at(2 * m - 35 + 2 * i));
        y[m] = s;
    }
    return y;
}
}  // namespace

TEST(Halfband, MatchesTheFilterModel) {
    halfband_t* h = halfband_create();
    std::vector<cf32> x = tone(501, 0.07);
    // Adds a real sinusoid at 0.9 radians per sample so the input is not a single tone.
    for (size_t i = 0; i < x.size(); ++i) x[i] += cf32(float(std::sin(0.9 * i)), 0.0f);
    const std::vector<cf32> y = hb_run(h, x);
    const auto want = halfband_model(x);
    ASSERT_EQ(y.size(), want.size());
    for (size_t m = 0; m < y.size(); ++m) {
        // 2e-6 allows for float accumulation against the double model.
        EXPECT_NEAR(y[m].real(), want[m].real(), 2e-6) << m;
        EXPECT_NEAR(y[m].imag(), want[m].imag(), 2e-6) << m;
    }
    halfband_free(h);
}

TEST(Halfband, DcGainAndStopband) {
    halfband_t* h = halfband_create();
    std::vector<cf32> y = hb_run(h, std::vector<cf32>(200, cf32{1.0f, -1.0f}));
    // The DC gain is slightly above 1, about 1.00028.
    EXPECT_NEAR(y.back().real(), 1.00028, 1e-5);
    EXPECT_NEAR(y.back().imag(), -1.00028, 1e-5);
    halfband_reset(h);
    y = hb_run(h, tone(400, 0.4));  // aliases onto the output band: must be suppressed
    // The first 40 outputs are skipped to let the filter's history fill.
    for (size_t k = 40; k < y.size(); ++k) EXPECT_LT(std::abs(y[k]), 1e-2) << k;
    halfband_free(h);
}

TEST(Halfband, OddBlocksHoldOneSample) {
    const std::vector<cf32> x = tone(301, 0.05);
    halfband_t* a = halfband_create();
    halfband_t* b = halfband_create();
    std::vector<cf32> y(8);
    // 7 inputs give 3 outputs and hold the seventh.
    EXPECT_EQ(halfband_execute(a, x.data(), 7, y.data(), y.size()), 3u);
    // One more input completes the pair, giving one output.
    EXPECT_EQ(halfband_execute(a, x.data() + 7, 1, y.data(), y.size()), 1u);
    halfband_reset(a);
    // Chunk sizes of 1, 3, 7 and 64 include odd ones, which leave a held sample between calls.
    for (size_t chunk : {1u, 3u, 7u, 64u}) {
        halfband_reset(a);
        halfband_reset(b);
        EXPECT_EQ(hb_run(a, x, chunk), hb_run(b, x)) << chunk;
    }
    halfband_free(a);
    halfband_free(b);
}

TEST(Halfband, BlobResumeAndRefusal) {
    const std::vector<cf32> x = tone(400, 0.11);
    halfband_t* a = halfband_create();
    halfband_t* b = halfband_create();
    hb_run(a, std::vector<cf32>(x.begin(), x.begin() + 101));  // leaves a held sample
    std::vector<uint8_t> blob = state_of(a, halfband_get_state, halfband_state_bytes);
    // The halfband blob is 1068 bytes.
    ASSERT_EQ(blob.size(), 1068u);
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "HBDC");
    ASSERT_EQ(halfband_set_state(b, blob.data(), blob.size()), 0);
    const std::vector<cf32> tail(x.begin() + 101, x.end());
    EXPECT_EQ(hb_run(a, tail), hb_run(b, tail));

    halfband_reset(b);
    const std::vector<uint8_t> fresh = state_of(b, halfband_get_state, halfband_state_bytes);
    std::vector<uint8_t> bad = blob;
    bad[24] = 32;  // ring B index
    EXPECT_EQ(halfband_set_state(b, bad.data(), bad.size()), -4);
    // A blob one byte short is refused.
    EXPECT_EQ(halfband_set_state(b, blob.data(), 1067), -4);
    // b was reset before the refusals and still matches its fresh snapshot after both.
    EXPECT_EQ(state_of(b, halfband_get_state, halfband_state_bytes), fresh);
    halfband_free(a);
    halfband_free(b);
}

// ---------------------------------------------------------------- planner and chain

TEST(Chain, Plans) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Expected stage: its kind, the CIC factor for a CIC stage, and the ratio for a resampler
    // stage.
    struct Stage { int kind; uint32_t R; double ratio; };
    constexpr int HB = DDC_STAGE_HALFBAND, CIC = DDC_STAGE_CIC, RS = DDC_STAGE_RESAMPLER;
    // Worked plans: 0.064 becomes CIC 16 then a resampler at 0.064 * 16 = 1.024; 1/4096 is capped
    // at CIC 2048 then 0.5; 0.1 uses CIC 8 then 0.8; exact 1/2 and 1/4 use one or two halfbands.
    struct Case { double ratio; std::vector<Stage> want; } cases[] = {
        {1.0 / 8, {{CIC, 8, 0}}},
        {1.0 / 4, {{HB, 0, 0}, {HB, 0, 0}}},
        {1.0 / 2, {{HB, 0, 0}}},
        {1.0 / 16, {{CIC, 16, 0}}},
        {0.256, {{RS, 0, 0.256}}},
        {0.064, {{CIC, 16, 0}, {RS, 0, 1.024}}},
        {1.0 / 4096, {{CIC, 2048, 0}, {RS, 0, 0.5}}},
        {1.0 / 3000, {{CIC, 2048, 0}, {RS, 0, 2048.0 / 3000}}},
        {0.1, {{CIC, 8, 0}, {RS, 0, 0.8}}},
        {1.0 / 1000, {{CIC, 1024, 0}, {RS, 0, 1.024}}},
        {1.0, {{RS, 0, 1.0}}},
        {2.5, {{RS, 0, 2.5}}},
        {0.6, {{RS, 0, 0.6}}},
        {0.15, {{RS, 0, 0.15}}},
        {0.125 * (1 + 1e-12), {{CIC, 8, 0}, {RS, 0, 0.125 * (1 + 1e-12) * 8}}},
        {1.0 / (32 * (1 + 1e-7)), {{CIC, 32, 0}}},  // residual within 1e-6 of 1
        {0.0, {}}, {-0.5, {}}, {nan, {}}, {inf, {}},
    };
    for (const auto& c : cases) {
        const ddc_plan_t p = ddc_plan(c.ratio);
        ASSERT_EQ(p.num_stages, static_cast<int>(c.want.size())) << c.ratio;
        for (int i = 0; i < p.num_stages; ++i) {
            EXPECT_EQ(p.stages[i].kind, c.want[i].kind) << c.ratio << " stage " << i;
            if (c.want[i].kind == CIC) {
                EXPECT_EQ(p.stages[i].cic_factor, c.want[i].R) << c.ratio;
            } else if (c.want[i].kind == RS) {
                EXPECT_DOUBLE_EQ(p.stages[i].resamp_ratio, c.want[i].ratio) << c.ratio;
            }
        }
    }
    EXPECT_EQ(ddc_plan(5e-324).stages[0].cic_factor, 2048u);  // no overflow on a subnormal ratio
    // The chain constructor refuses the ratios the planner gives no stages for.
    EXPECT_EQ(ddc_chain_create(0.0), nullptr);
    EXPECT_EQ(ddc_chain_create(nan), nullptr);
}

TEST(Chain, TwoHalfbandsScaleConstant) {
    ddc_chain_t* c = ddc_chain_create(0.25);
    // A ratio of 1/4 plans two halfbands.
    ASSERT_EQ(ddc_chain_num_stages(c), 2);
    std::vector<cf32> x(1000, cf32{0.5f, -0.25f}), y(1000);
    const uint64_t k = ddc_chain_execute(c, x.data(), x.size(), y.data(), y.size());
    // 1000 inputs through two halves give 250 outputs.
    ASSERT_EQ(k, 250u);
    // Two halfband stages give 1.00028 squared, about 1.00056, times the input constant.
    EXPECT_NEAR(y[k - 1].real(), 0.5 * 1.00056, 2e-6);
    EXPECT_NEAR(y[k - 1].imag(), -0.25 * 1.00056, 2e-6);
    ddc_chain_free(c);
}

TEST(Chain, RateOfMixedChain) {
    ddc_chain_t* c = ddc_chain_create(0.064);
    std::vector<cf32> x = tone(100000, 0.001), y(100000);
    const uint64_t k = ddc_chain_execute(c, x.data(), x.size(), y.data(), y.size());
    // The planned rate gives about 100000 * 0.064 = 6400 outputs.
    EXPECT_NEAR(static_cast<double>(k), 6400.0, 2.0);
    // A tone at 0.001 cycles per input sample keeps its unit amplitude through the chain.
    for (uint64_t m = 100; m < k; m += 71) EXPECT_NEAR(std::abs(y[m]), 1.0, 5e-3) << m;
    ddc_chain_free(c);
}

TEST(Chain, BlobIsAllOrNothing) {
    ddc_chain_t* a = ddc_chain_create(0.064);
    ddc_chain_t* b = ddc_chain_create(0.064);
    std::vector<cf32> x = tone(5000, 0.002), y(5000);
    // 1234 inputs leave the CIC and resampler part way through.
    ddc_chain_execute(a, x.data(), 1234, y.data(), y.size());
    std::vector<uint8_t> blob = state_of(a, ddc_chain_get_state, ddc_chain_state_bytes);
    // Chain header of 16 bytes, the 149-byte CIC blob, then the resampler's blob.
    EXPECT_EQ(blob.size(), 16u + 149 + resamp_state_bytes(static_cast<resamp_t*>(ddc_chain_stage(a, 1))));
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "RCVT");

    const std::vector<uint8_t> fresh = state_of(b, ddc_chain_get_state, ddc_chain_state_bytes);
    std::vector<uint8_t> bad = blob;
    bad[16 + 149] = 'X';  // resampler magic: the CIC before it must stay untouched
    EXPECT_EQ(ddc_chain_set_state(b, bad.data(), bad.size()), -4);
    EXPECT_EQ(state_of(b, ddc_chain_get_state, ddc_chain_state_bytes), fresh);

    // The uncorrupted blob then loads into the same b.
    ASSERT_EQ(ddc_chain_set_state(b, blob.data(), blob.size()), 0);
    std::vector<cf32> ya(5000), yb(5000);
    const uint64_t ka = ddc_chain_execute(a, x.data() + 1234, 3766, ya.data(), ya.size());
    const uint64_t kb = ddc_chain_execute(b, x.data() + 1234, 3766, yb.data(), yb.size());
    ASSERT_EQ(ka, kb);
    // After the load both chains produce identical outputs for the rest of the input.
    EXPECT_TRUE(std::equal(ya.begin(), ya.begin() + ka, yb.begin()));
    ddc_chain_free(a);
    ddc_chain_free(b);
}

// ---------------------------------------------------------------- Ddc

TEST(Ddc, MixesToneToDc) {
    // An LO at -0.1 moves the tone at +0.1 to DC, and a ratio of 1/8 turns 8000 inputs into 1000
    // outputs.
    ddc_t* d = ddc_create(-0.1, 1.0 / 8);
    ASSERT_NE(d, nullptr);
    const std::vector<cf32> x = tone(8000, 0.1, 0.5);
    std::vector<cf32> y(1000);
    ASSERT_EQ(ddc_execute(d, x.data(), x.size(), y.data(), y.size()), 1000u);
    // The first outputs hold the CIC start-up transient.
    for (size_t k = 4; k < y.size(); ++k) {
        // The tone's amplitude of 0.5 comes through the mixer and decimator.
        EXPECT_NEAR(y[k].real(), 0.5, 2e-4) << k;
        EXPECT_NEAR(y[k].imag(), 0.0, 2e-4) << k;
    }
    ddc_free(d);
}

TEST(Ddc, RefusesBadRatio) {
    // Ratios of zero, below zero or NaN are refused.
    EXPECT_EQ(ddc_create(0.0, 0.0), nullptr);
    EXPECT_EQ(ddc_create(0.0, -1.0), nullptr);
    EXPECT_EQ(ddc_create(0.0, std::numeric_limits<double>::quiet_NaN()), nullptr);
    // A NaN frequency is still accepted at creation.
    ddc_t* d = ddc_create(std::numeric_limits<double>::quiet_NaN(), 0.5);
    ASSERT_NE(d, nullptr);
    ddc_free(d);
}

TEST(Ddc, BlockSizeDoesNotMatter) {
    const std::vector<cf32> x = tone(20000, 0.013);
    // 0.125 plans a CIC alone and 0.064 a CIC followed by a resampler.
    for (double ratio : {0.125, 0.064, 0.3}) {
        ddc_t* a = ddc_create(0.2, ratio);
        ddc_t* b = ddc_create(0.2, ratio);
        std::vector<cf32> ya(x.size()), yb;
        ya.resize(ddc_execute(a, x.data(), x.size(), ya.data(), ya.size()));
        yb = chunked([b](const cf32* p, uint64_t n, cf32* o, uint64_t cap) {
            return ddc_execute(b, p, n, o, cap);
        }, x, 777);
        EXPECT_EQ(ya, yb) << ratio;
        ddc_free(a);
        ddc_free(b);
    }
}

TEST(Ddc, RetuneIsPhaseContinuousAndBlobNeedsSameRatio) {
    ddc_t* a = ddc_create(0.05, 0.125);
    ddc_t* b = ddc_create(0.05, 0.125);
    ddc_t* other = ddc_create(0.05, 0.0625);
    const std::vector<cf32> x = tone(4000, 0.01);
    std::vector<cf32> y(4000), ya(4000), yb(4000);
    ddc_execute(a, x.data(), 1003, y.data(), y.size());
    ddc_set_freq(a, -0.2);
    // Retuning keeps the accumulated phase of 1003 increments, taken modulo 2^32 by the cast, and
    // changes only the increment.
    EXPECT_EQ(ddc_lo(a)->phase, static_cast<uint32_t>(1003u * lo_phase_inc(0.05)));
    EXPECT_EQ(ddc_lo(a)->phase_inc, lo_phase_inc(-0.2));

    std::vector<uint8_t> blob = state_of(a, ddc_get_state, ddc_state_bytes);
    // 44 bytes for the Ddc header and its LO part, then the chain's 16-byte header and the
    // 149-byte CIC blob.
    ASSERT_EQ(blob.size(), 44u + 16 + 149);
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "DDC_");
    EXPECT_EQ(std::string(blob.begin() + 24, blob.begin() + 28), "LO__");
    EXPECT_EQ(std::string(blob.begin() + 44, blob.begin() + 48), "RCVT");
    // The ratio 0.0625 gives a blob of the same size, so refusing it depends on its contents, not
    // its length.
    ASSERT_EQ(ddc_state_bytes(other), blob.size());
    const std::vector<uint8_t> other_before = state_of(other, ddc_get_state, ddc_state_bytes);
    EXPECT_EQ(ddc_set_state(other, blob.data(), blob.size()), -4);
    // The refused load left the other Ddc unchanged.
    EXPECT_EQ(state_of(other, ddc_get_state, ddc_state_bytes), other_before);
    std::vector<uint8_t> bad = blob;
    bad[44 + 16 + 144] = 9;  // CIC phase count >= R: the LO phase must not change either
    const std::vector<uint8_t> b_before = state_of(b, ddc_get_state, ddc_state_bytes);
    EXPECT_EQ(ddc_set_state(b, bad.data(), bad.size()), -4);
    // A bad CIC field late in the blob must leave the LO, stored earlier, unchanged too.
    EXPECT_EQ(state_of(b, ddc_get_state, ddc_state_bytes), b_before);

    ASSERT_EQ(ddc_set_state(b, blob.data(), blob.size()), 0);
    // Sets b's frequency to the same -0.2 that a now uses, so both continue with matching LO
    // settings.
    ddc_set_freq(b, -0.2);
    const uint64_t ka = ddc_execute(a, x.data() + 1003, 2997, ya.data(), ya.size());
    const uint64_t kb = ddc_execute(b, x.data() + 1003, 2997, yb.data(), yb.size());
    ASSERT_EQ(ka, kb);
    // After the load both Ddcs produce identical outputs for the remaining 2997 inputs.
    EXPECT_EQ(ya, yb);
    ddc_reset(a);
    // Reset returns the LO phase to zero.
    EXPECT_EQ(ddc_lo(a)->phase, 0u);
    ddc_free(a);
    ddc_free(b);
    ddc_free(other);
}
