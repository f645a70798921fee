// The gain-control loop against a direct transcription of its recursion: the
// model uses frexp/ldexp where the core manipulates exponent bits, plain
// std::complex arithmetic and a scalar lane sum, and must agree bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "autogain/autogain_core.hpp"

using namespace vx;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Mirrors the core's dB-to-gain: a is the base-2 exponent of the gain, split into integer k and
// fraction f, with 2^f from a quartic in c = f · ln 2. NaN or anything below -1023 clamps to -1023
// and returns exactly 0; above 1023 clamps so the gain stays finite. 0 dB gives k = 0, f = 0, p =
// 1, gain 1.
double model_db_to_gain(double x_db) {
    double a = x_db * 0.16609640474436813;
    if (std::isnan(a) || a < -1023) a = -1023;
    if (a > 1023) a = 1023;
    const double k = std::floor(a), f = a - k, c = 0.6931471805599453 * f;
    const double p = ((((f * 0.028881132523331052 + 0.16666666666666666) * c + 0.5) * c + 1.0) * c + 1.0);
    return k == -1023 ? 0.0 : std::ldexp(1.0, static_cast<int>(k)) * p;
}

// Mirrors the core's power-to-dB: a 1e-30 floor, then clamping to [1e-30, 2^257] with NaN sent to
// the top; frexp splits off exponent e and mantissa m in [1, 2), whose logarithm comes from a
// short series in u. So -5 reads like 0 and NaN like 2^257, as the first test checks.
double model_power_to_db(double p) {
    double x = p + 1e-30;
    if (!(x >= 1e-30 && x <= 0x1p257)) x = x < 1e-30 ? 1e-30 : 0x1p257;
    int e2;
    const double half = std::frexp(x, &e2);  // x = half * 2^e2, half in [0.5, 1)
    const double m = half * 2.0, e = e2 - 1;
    const double u = (m - 1) / (m + 1);
    return (e + (u * u * 0.3333333333333333 + 1.0) * (u * 2.885390081777927)) * 3.010299956639812;
}

// NaN goes to the negative limit; anything else is clamped to [-t, t].
float model_clip(float c, float t) { return std::isnan(c) ? -t : std::min(t, std::max(-t, c)); }

double model_ema(double s, double x, double a) { return a >= 1 ? x : (x - s) * a + s; }

// d EMA steps of weight a folded into one weight, 1 - (1 - a)^d, via log1p and expm1; a = 0.5 and
// d = 2 give 0.75.
double model_alpha_decim(double a, uint64_t d) {
    if (d < 2) return a;
    if (a <= 0) return 0;
    if (a >= 1) return 1;
    return -std::expm1(std::log1p(-a) * static_cast<double>(d));
}

// Holds the same loop state that expect_same_loop compares bit for bit against autogain_t.
struct Model {
    double ref_db, loop_bw, alpha;
    uint64_t decim = 8;
    double clip_db = 120;
    uint64_t period = 1;
    double gain_db = 0, p_avg, g_last = 1;
    uint64_t since = 0;
    float clip_lin;
    std::vector<float> gains, levels;  // what the probes would report

    Model(double r, double bw, double al) : ref_db(r), loop_bw(bw), alpha(al) {
        // The average starts at the reference power, so a first sample at that power keeps the
        // level on the reference and the gain unmoved.
        p_avg = std::pow(10.0, r / 10);
        clip_lin = static_cast<float>(model_db_to_gain(clip_db));
    }

    // Per-sample path: the linear gain is recomputed only at the start of each update period,
    // power is measured on the gained sample before clipping, and every P samples gain_db moves by
    // the level error times 4 · loop_bw · P. A period of 0 acts as 1.
    std::complex<float> step(std::complex<float> x) {
        const uint64_t P = period ? period : 1;
        if (since == 0) g_last = model_db_to_gain(gain_db);
        const float g = static_cast<float>(g_last);
        const float yr = g * x.real(), yi = g * x.imag();
        double pw = double(yr) * double(yr) + double(yi) * double(yi);
        // NaN or overflowing power is pinned to 2^257, so a NaN sample pulls the gain down but
        // keeps it finite.
        if (!(pw >= 0 && pw <= 0x1p257)) pw = 0x1p257;
        p_avg = model_ema(p_avg, pw, alpha);
        if (++since >= P) {
            const double level = model_power_to_db(p_avg);
            // Example: ref 0, loop_bw 0.0025, alpha 0.05; after a sample of 1, a sample of 4 gives
            // p_avg = 1 + 0.05 · 15 = 1.75, a level near 2.43 dB and gain_db near -2.43 · 0.01 =
            // -0.0243.
            gain_db = (ref_db - level) * ((double(P) * 4.0) * loop_bw) + gain_db;
            // Refreshed at each update, so a changed clip_db takes effect only from the next
            // update.
            clip_lin = static_cast<float>(model_db_to_gain(clip_db));
            since = 0;
            gains.push_back(float(gain_db));
            levels.push_back(float(level));
        }
        return {model_clip(yr, clip_lin), model_clip(yi, clip_lin)};
    }

    // Block path: blocks of decim samples (0 or 1 meaning single samples, the last block possibly
    // shorter) ramp the gain from the previous end gain a to E, the gain of the current gain_db;
    // each block's mean power updates the average once with alpha scaled to v samples, and gain_db
    // moves once with 4 · loop_bw scaled alike.
    void steps(const std::vector<std::complex<float>>& x, std::vector<std::complex<float>>& y) {
        const uint64_t n = x.size(), b = decim > 1 ? decim : 1;
        const float t = static_cast<float>(model_db_to_gain(clip_db));
        double a = g_last;
        for (uint64_t s = 0; s < n; s += b) {
            const uint64_t v = std::min(b, n - s);
            const double ac = model_alpha_decim(alpha, v), kc = model_alpha_decim(4 * loop_bw, v);
            const double E = model_db_to_gain(gain_db);
            // Sample k gets a + (k + 1) · G, landing on E at the block's last sample: a = 1, E =
            // 2, v = 4 give 1.25, 1.5, 1.75, 2.
            const double G = (E - a) * (1.0 / double(v));
            std::vector<float> parts;
            for (uint64_t k = 0; k < v; ++k) {
                const float g = static_cast<float>(double(k + 1) * G + a);
                parts.push_back(g * x[s + k].real());
                parts.push_back(g * x[s + k].imag());
            }
            float S = 0;
            size_t first = 0;
            // The sum of squares keeps a fixed order, the first multiple of 8 parts round-robin
            // into 8 lanes combined pairwise as written, then the rest one by one; another order
            // changes the float result. With v = 5 there are 10 parts: 8 in lanes, 2 after.
            if (parts.size() >= 8) {
                float lane[8] = {};
                first = parts.size() / 8 * 8;
                for (size_t i = 0; i < first; ++i) lane[i % 8] += parts[i] * parts[i];
                S = ((lane[1] + lane[5]) + (lane[3] + lane[7])) + ((lane[0] + lane[4]) + (lane[2] + lane[6]));
            }
            for (size_t i = first; i < parts.size(); ++i) S += parts[i] * parts[i];
            for (uint64_t k = 0; k < v; ++k)
                y[s + k] = {model_clip(parts[2 * k], t), model_clip(parts[2 * k + 1], t)};
            // Mean power per sample; NaN is pinned to 2^257 as in step().
            double L = (1.0 / double(v)) * double(S);
            if (!(L >= 0 && L <= 0x1p257)) L = L < 0 ? 0 : 0x1p257;
            p_avg = model_ema(p_avg, L, ac);
            const double level = model_power_to_db(p_avg);
            gain_db = (ref_db - level) * kc + gain_db;
            gains.push_back(float(gain_db));
            levels.push_back(float(level));
            a = E;
        }
        g_last = a;
    }
};

// A phasor turning 0.01 rad per sample with Gaussian noise of deviation 0.1 on each part, seeded
// so every run sees the same input.
std::vector<std::complex<float>> noisy_tone(size_t n, float amp, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.0f, 0.1f);
    std::vector<std::complex<float>> x(n);
    for (size_t i = 0; i < n; ++i) {
        const float ph = 0.01f * static_cast<float>(i);
        // an amplitude step halfway through makes the loop move both ways
        const float A = i < n / 2 ? amp : amp * 0.01f;
        x[i] = {A * std::cos(ph) + nd(rng), A * std::sin(ph) + nd(rng)};
    }
    return x;
}

// Bit comparison, so -0 and +0 differ and identical NaNs match, unlike ==.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, 4) == 0; }
bool same_bits(double a, double b) { return std::memcmp(&a, &b, 8) == 0; }

void expect_same_samples(const std::vector<std::complex<float>>& got,
                         const std::vector<std::complex<float>>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(same_bits(got[i].real(), want[i].real()) &&
                    same_bits(got[i].imag(), want[i].imag()))
            << "sample " << i << ": " << got[i] << " vs " << want[i];
    }
}

void expect_same_loop(const autogain_t* a, const Model& m) {
    EXPECT_TRUE(same_bits(a->gain_db, m.gain_db)) << a->gain_db << " vs " << m.gain_db;
    EXPECT_TRUE(same_bits(a->p_avg, m.p_avg));
    EXPECT_TRUE(same_bits(a->g_last, m.g_last));
    EXPECT_EQ(a->since_update, m.since);
}

}  // namespace

TEST(AutogainFastMath, MatchesModelAndIsAccurate) {
    for (double db = -400; db <= 400; db += 0.37) {
        const double g = autogain_fast_db_to_gain(db);
        ASSERT_TRUE(same_bits(g, model_db_to_gain(db))) << db;
        ASSERT_NEAR(g / std::pow(10.0, db / 20), 1.0, 1.5e-3) << db;  // 0.013 dB: the quartic at f -> 1
    }
    for (double p = 1e-25; p < 1e70; p *= 1.7) {
        const double l = autogain_fast_power_to_db(p);
        ASSERT_TRUE(same_bits(l, model_power_to_db(p))) << p;
        ASSERT_NEAR(l, 10 * std::log10(p), 0.01) << p;
    }
    EXPECT_EQ(autogain_fast_db_to_gain(kNaN), 0.0);
    EXPECT_EQ(autogain_fast_db_to_gain(-1e9), 0.0);
    EXPECT_TRUE(std::isfinite(autogain_fast_db_to_gain(1e9)));
    EXPECT_EQ(autogain_fast_db_to_gain(0.0), 1.0);
    // Model's clip_db of 120 dB comes out as 999451.5 in float rather than 1e6, the
    // approximation's error at that point.
    EXPECT_EQ(static_cast<float>(autogain_fast_db_to_gain(120.0)), 999451.5f);
    EXPECT_TRUE(same_bits(autogain_fast_power_to_db(kNaN), model_power_to_db(0x1p257)));
    EXPECT_TRUE(same_bits(autogain_fast_power_to_db(-5.0), model_power_to_db(0.0)));
}

TEST(AutogainStep, MatchesModelPerSampleWithUpdatePeriods) {
    const auto x = noisy_tone(3000, 3.0f, 1);
    // A period of 0 checks that it acts as 1; the 3 dB clip makes clipping happen on the
    // amplitude-3 tone.
    for (uint64_t period : {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{16}}) {
        for (double clip_db : {120.0, 3.0}) {
            autogain_t* a = autogain_create(-3.0, 0.01, 0.1);
            Model m(-3.0, 0.01, 0.1);
            a->gain_update_period = m.period = period;
            a->clip_db = m.clip_db = clip_db;
            std::vector<std::complex<float>> got, want;
            for (const auto& s : x) {
                got.push_back(autogain_step(a, s));
                want.push_back(m.step(s));
            }
            expect_same_samples(got, want);
            expect_same_loop(a, m);
            autogain_free(a);
        }
    }
}

TEST(AutogainStep, DocumentedNumbers) {
    autogain_t* a = autogain_create(0.0, 0.0025, 0.05);
    EXPECT_EQ(autogain_step(a, {1, 0}), cf32(1, 0));
    EXPECT_EQ(a->gain_db, 0.0);
    EXPECT_EQ(autogain_step(a, {4, 0}), cf32(4, 0));
    EXPECT_NEAR(a->gain_db, -0.024276, 5e-7);
    autogain_free(a);
}

TEST(AutogainStep, ClipsAfterMeasuringAndSurvivesNaN) {
    autogain_t* a = autogain_create(0.0, 0.0025, 0.05);
    a->clip_db = 0.0;
    autogain_reset(a);
    const cf32 y = autogain_step(a, {3.0f, -2.0f});
    EXPECT_EQ(y, cf32(1.0f, -1.0f));
    Model m(0.0, 0.0025, 0.05);
    m.clip_db = 0.0;
    // The constructor computed clip_lin for 120 dB before clip_db changed, and step() recomputes
    // it only at an update, so it is set by hand to the 0 dB value of 1.
    m.clip_lin = 1.0f;
    m.step({3.0f, -2.0f});
    EXPECT_EQ(a->gain_db, m.gain_db);  // moved by the unclipped power of 13
    EXPECT_LT(a->gain_db, -0.02);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A NaN real part comes out as -1, the negative clip limit, and its power is pinned so gain_db
    // and p_avg stay finite.
    const cf32 z = autogain_step(a, {nan, 0.5f});
    EXPECT_EQ(z.real(), -1.0f);
    EXPECT_EQ(z.imag(), m.step({nan, 0.5f}).imag());
    EXPECT_TRUE(std::isfinite(a->gain_db));
    EXPECT_EQ(a->gain_db, m.gain_db);
    EXPECT_TRUE(std::isfinite(a->p_avg));
    autogain_free(a);
}

TEST(AutogainSteps, MatchesModelAcrossDecimationsAndRaggedEnds) {
    const auto x = noisy_tone(2053, 2.0f, 2);
    // decim 0 acts as 1; 3 and 13 leave a short block before the 1000-sample split, 4 and 8 one at
    // the end, and 5000 makes each call one short block.
    for (uint64_t decim : {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{4}, uint64_t{8},
                           uint64_t{13}, uint64_t{5000}}) {
        for (double clip_db : {120.0, 2.0}) {
            autogain_t* a = autogain_create(1.0, 0.004, 0.2);
            Model m(1.0, 0.004, 0.2);
            a->decim = m.decim = decim;
            a->clip_db = m.clip_db = clip_db;
            std::vector<std::complex<float>> got(x.size()), want(x.size());
            // two calls: the second starts from the first's end gain
            autogain_steps(a, x.data(), got.data(), 1000);
            autogain_steps(a, x.data() + 1000, got.data() + 1000, x.size() - 1000);
            std::vector<std::complex<float>> x1(x.begin(), x.begin() + 1000), y1(1000);
            std::vector<std::complex<float>> x2(x.begin() + 1000, x.end()), y2(x2.size());
            m.steps(x1, y1);
            m.steps(x2, y2);
            std::copy(y1.begin(), y1.end(), want.begin());
            std::copy(y2.begin(), y2.end(), want.begin() + 1000);
            expect_same_samples(got, want);
            expect_same_loop(a, m);
            autogain_free(a);
        }
    }
}

TEST(AutogainSteps, InPlaceEmptyAndNaN) {
    auto x = noisy_tone(64, 1.0f, 3);
    x[10] = {std::numeric_limits<float>::quiet_NaN(), 1.0f};
    autogain_t* a = autogain_create(0.0, 0.01, 0.05);
    autogain_t* b = autogain_create(0.0, 0.01, 0.05);
    std::vector<std::complex<float>> y(x.size());
    autogain_steps(a, x.data(), y.data(), x.size());
    // Writing over the input must give the same output as a separate buffer, including around the
    // NaN at sample 10.
    autogain_steps(b, x.data(), x.data(), x.size());
    expect_same_samples(x, y);
    EXPECT_TRUE(std::isfinite(a->gain_db));
    const double before = a->gain_db;
    // A zero-length call with null buffers must leave the loop untouched.
    autogain_steps(a, nullptr, nullptr, 0);
    EXPECT_EQ(a->gain_db, before);
    autogain_free(a);
    autogain_free(b);
}

TEST(AutogainSteps, ConvergesToDocumentedLevels) {
    autogain_t* a = autogain_create(0.0, 0.0025, 0.05);
    // Amplitude 4 is power 16, about 12 dB above a 0 dB reference, so the gain settles near -12 dB
    // and the gained output power near 1.
    std::vector<cf32> x(1000, cf32(4, 0)), y(1000);
    autogain_steps(a, x.data(), y.data(), 1000);
    EXPECT_NEAR(a->gain_db, -12.0, 0.05);
    autogain_steps(a, x.data(), y.data(), 8);
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(std::norm(y[i]), 1.0, 0.005);
    autogain_reset(a);
    EXPECT_EQ(a->gain_db, 0.0);
    EXPECT_EQ(autogain_applied_gain_db(a), 0.0);
    autogain_free(a);
}

TEST(AutogainAppliedGain, SaturatesNonPositiveGain) {
    autogain_t* a = autogain_create(0.0, 0.0025, 0.05);
    a->g_last = 0.5;
    EXPECT_NEAR(autogain_applied_gain_db(a), 20 * std::log10(0.5), 1e-12);
    for (double g : {0.0, -1.0, kNaN}) {
        a->g_last = g;
        // Zero, negative and NaN gains read as the dB of the smallest normal double rather than
        // -inf or NaN.
        EXPECT_NEAR(autogain_applied_gain_db(a), 20 * std::log10(2.2250738585072014e-308), 1e-9);
    }
    autogain_free(a);
}

namespace {
// Counts samples until the gain comes within tol of err, feeding unit power (0.6² + 0.8² = 1)
// scaled by 10^(-err/20). Refused arguments (bw not positive, alpha outside (0, 1], tol not
// positive, err not finite, any NaN) give 0, an err already within tol gives 1, and no arrival
// within floor(16 / bw) + 1 samples gives 0.
uint64_t model_settling(double bw, double alpha, double err, double tol) {
    if (!(alpha <= 1 && bw > 0 && alpha > 0 && tol > 0 && std::isfinite(err))) return 0;
    if (std::fabs(err) <= tol) return 1;
    Model m(0.0, bw, alpha);
    m.p_avg = 1.0;
    const float e = static_cast<float>(std::pow(10.0, -0.05 * err));
    const uint64_t N = static_cast<uint64_t>(std::floor(16 / bw));
    for (uint64_t i = 1; i <= N + 1; ++i) {
        // the model's step on a sample whose gained parts are (g·e)·0.6, (g·e)·0.8:
        // feed it through a gain-one copy of the per-sample arithmetic
        if (m.since == 0) m.g_last = model_db_to_gain(m.gain_db);
        const float ge = static_cast<float>(m.g_last) * e;
        const float yr = ge * 0.6f, yi = ge * 0.8f;
        double pw = double(yr) * yr + double(yi) * yi;
        if (!(pw >= 0 && pw <= 0x1p257)) pw = 0x1p257;
        m.p_avg = model_ema(m.p_avg, pw, alpha);
        m.gain_db = (0.0 - model_power_to_db(m.p_avg)) * ((1.0 * 4.0) * bw) + m.gain_db;
        if (std::fabs(m.gain_db - err) <= tol) return i;
    }
    return 0;
}
}  // namespace

TEST(AutogainSettling, MatchesModelAndRefusals) {
    struct Case { double bw, alpha, err, tol; };
    // Rows from the eighth on are refusals: zero or negative bw, alpha above 1 or at 0, non-finite
    // err, tol 0, and NaN bw or alpha.
    const Case cases[] = {
        {0.0025, 0.05, 0.0, 0.5},  {0.0025, 0.05, 6.0, 0.5},  {0.0025, 0.05, -6.0, 0.5},
        {0.01, 0.2, 20.0, 0.1},    {0.01, 1.0, -30.0, 1.0},   {0.001, 0.01, 3.0, 0.25},
        {0.5, 1.0, 40.0, 0.01},    {0.0, 0.05, 6.0, 0.5},     {-0.1, 0.05, 6.0, 0.5},
        {0.01, 1.5, 6.0, 0.5},     {0.01, 0.0, 6.0, 0.5},     {0.01, 0.05, kNaN, 0.5},
        {0.01, 0.05, INFINITY, 0.5}, {0.01, 0.05, 6.0, 0.0},  {kNaN, 0.05, 6.0, 0.5},
        {0.01, kNaN, 6.0, 0.5},
    };
    for (const Case& c : cases)
        EXPECT_EQ(autogain_settling_samples(c.bw, c.alpha, c.err, c.tol),
                  model_settling(c.bw, c.alpha, c.err, c.tol))
            << c.bw << " " << c.alpha << " " << c.err << " " << c.tol;
    EXPECT_EQ(autogain_settling_samples(0.0025, 0.05, 0.0, 0.5), 1u);
    EXPECT_GT(autogain_settling_samples(0.0025, 0.05, 6.0, 0.5), 100u);
    // floor(16 / loop_bw) beyond 64 bits: refused rather than converted out of range
    EXPECT_EQ(autogain_settling_samples(1e-300, 0.05, 6.0, 0.5), 0u);
    EXPECT_EQ(autogain_settling_samples(4.9e-324, 0.05, 6.0, 0.5), 0u);
}

TEST(AutogainState, BlobLayoutRoundTripAndRefusals) {
    autogain_t* a = autogain_create(-2.0, 0.003, 0.07);
    a->decim = 5;
    a->clip_db = 9.5;
    a->gain_update_period = 4;
    const auto x = noisy_tone(301, 1.5f, 4);
    for (const auto& s : x) autogain_step(a, s);
    // 120 bytes: a 16-byte header, gain_db at offset 64 (16 + 8 · 6), clip_lin as a float at 96
    // and zeros from 100 to the end.
    ASSERT_EQ(autogain_state_bytes(a), 120u);
    std::vector<uint8_t> blob(120);
    autogain_get_state(a, blob.data());
    EXPECT_EQ(std::memcmp(blob.data(), "AUT \x03\x00\x01\x00\x78\x00\x00\x00\x00\x00\x00\x00", 16), 0);
    double f;
    std::memcpy(&f, blob.data() + 16 + 8 * 6, 8);
    EXPECT_EQ(f, a->gain_db);
    float cl;
    std::memcpy(&cl, blob.data() + 96, 4);
    EXPECT_EQ(cl, a->clip_lin);
    for (int i = 100; i < 120; ++i) EXPECT_EQ(blob[i], 0) << i;

    autogain_t* b = autogain_create(0.0, 0.1, 0.5);
    vx_tlm_t ctx{};
    ASSERT_EQ(autogain_set_telemetry(b, &ctx, "b", 1), 0);
    ASSERT_EQ(autogain_set_state(b, blob.data(), blob.size()), 0);
    EXPECT_EQ(b->ref_db, -2.0);
    EXPECT_EQ(b->loop_bw, 0.003);
    EXPECT_EQ(b->alpha, 0.07);
    EXPECT_EQ(b->decim, 5u);
    EXPECT_EQ(b->clip_db, 9.5);
    EXPECT_EQ(b->gain_update_period, 4u);
    EXPECT_EQ(b->tlm, &ctx);  // the attachment is not part of the blob
    for (const auto& s : x) {
        const cf32 ya = autogain_step(a, s), yb = autogain_step(b, s);
        ASSERT_EQ(ya, yb);
    }
    std::vector<cf32> ya(x.size()), yb(x.size());
    autogain_steps(a, x.data(), ya.data(), x.size());
    autogain_steps(b, x.data(), yb.data(), x.size());
    expect_same_samples(ya, yb);

    // every header field is checked, and a refusal changes nothing
    std::vector<uint8_t> before(120), after(120);
    autogain_get_state(b, before.data());
    for (size_t off : {0u, 3u, 4u, 5u, 6u, 8u, 9u}) {
        auto bad = blob;
        bad[off] ^= 0x01;
        EXPECT_EQ(autogain_set_state(b, bad.data(), bad.size()), -4) << off;
    }
    // A length one short and a null source are refused too.
    EXPECT_EQ(autogain_set_state(b, blob.data(), 119), -4);
    EXPECT_EQ(autogain_set_state(b, nullptr, 120), -4);
    autogain_get_state(b, after.data());
    EXPECT_EQ(before, after);
    autogain_free(a);
    autogain_free(b);
}
