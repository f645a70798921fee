// The down-converter's block paths against short models of the documented
// arithmetic: the CIC's integer filter, the oscillator's table product and the
// rate-1 resampler's tap-order sums. Every comparison is exact.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <algorithm>
#include <random>
#include <vector>

#include "core/blob.hpp"
#include "spectrum/cic.hpp"
#include "spectrum/halfband.hpp"
#include "spectrum/ddc.hpp"
#include "spectrum/lo.hpp"
#include "spectrum/resampler.hpp"

using namespace vx;

namespace {

// Noise with a few values the CIC must saturate or ignore, placed inside
// whole blocks so the block path meets them.
std::vector<cf32> awkward_noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g(0.0f, 0.6f);
    std::vector<cf32> x(n);
    for (cf32& v : x) v = cf32(g(rng), g(rng));
    for (size_t i : {size_t{300}, n / 2, n - 40}) x[i] = cf32(2.5f, -7.0f);
    x[n / 3] = cf32(NAN, 1.0f);
    x[n / 3 + 1] = cf32(-2.0f, 1.99993896484375f);  // the two ends of the range
    return x;
}

// Fourth-order CIC one sample at a time, as documented: offset binary in,
// four wrapping integrators, four combs at each output, bits shift..shift+15 out.
struct CicModel {
    uint32_t R, shift, phase = 0;
    uint64_t integ[2][4] = {}, comb[2][4] = {};
    bool clip = false;

    explicit CicModel(uint32_t r) : R(r), shift(4 * static_cast<uint32_t>(std::log2(r))) {}

    uint64_t offset(float v) {
        const float q = v * 16384.0f;
        if (q < -32768.0f || q > 32767.0f) clip = true;
        const int32_t i = q < -32768.0f ? -32768 : q > 32767.0f ? 32767 : q == q ? int32_t(q) : 0;
        return static_cast<uint64_t>(i + 32768);
    }
    void feed(cf32 x, std::vector<cf32>& out) {
        const uint64_t v[2] = {offset(x.real()), offset(x.imag())};
        for (int c = 0; c < 2; ++c) {
            integ[c][0] += v[c];
            for (int k = 1; k < 4; ++k) integ[c][k] += integ[c][k - 1];
        }
        if (++phase < R) return;
        phase = 0;
        float y[2];
        for (int c = 0; c < 2; ++c) {
            uint64_t d = integ[c][3];
            for (int k = 0; k < 4; ++k) {
                const uint64_t next = d - comb[c][k];
                comb[c][k] = d;
                d = next;
            }
            y[c] = static_cast<float>((d >> shift) & 0xFFFF) * 0x1p-14f - 2.0f;
        }
        out.emplace_back(y[0], y[1]);
    }
    // The state blob's body, in its documented order.
    void expect_state(const cic_t* c) const {
        std::vector<uint8_t> b(cic_state_bytes(c));
        cic_get_state(c, b.data());
        const uint8_t* p = b.data() + blob::kHeaderBytes;
        for (int c2 : {0, 1})
            for (int k = 0; k < 4; ++k, p += 8) EXPECT_EQ(blob::get_u64(p), integ[c2][k]);
        for (int c2 : {0, 1})
            for (int k = 0; k < 4; ++k, p += 8) EXPECT_EQ(blob::get_u64(p), comb[c2][k]);
        EXPECT_EQ(blob::get_u32(p), phase);
        EXPECT_EQ(p[4] != 0, clip);
    }
};

// x * (cos, sin) from the sine table, formed as documented.
cf32 mixed(const float* t, uint32_t phase, cf32 x) {
    const uint32_t i = phase >> 16;
    const float c = t[(i + 16384) & 0xFFFF], s = t[i];
    return {x.real() * c - x.imag() * s, x.real() * s + x.imag() * c};
}

const size_t kChunks[] = {1, 5, 131, 1000, 4096, 9001};

}  // namespace

// Blocks of 8 and 16 samples, groups of eight blocks, unaligned starts from odd
// chunks, and saturated or NaN inputs inside a block: all as the model.
TEST(CicBlocks, MatchIntegerModel) {
    const std::vector<cf32> x = awkward_noise(40000, 3);
    for (uint32_t R : {2u, 8u, 16u, 64u, 2048u}) {
        CicModel model(R);
        std::vector<cf32> want;
        for (cf32 v : x) model.feed(v, want);
        cic_t* c = cic_create(R);
        std::vector<cf32> got;
        for (size_t i = 0, k = 0; i < x.size(); ++k) {
            const size_t n = std::min(kChunks[k % 6], x.size() - i);
            std::vector<cf32> y(n / R + 1);
            const uint64_t m = cic_execute(c, x.data() + i, n, y.data(), y.size());
            got.insert(got.end(), y.begin(), y.begin() + m);
            i += n;
        }
        EXPECT_EQ(got, want) << "R " << R;
        model.expect_state(c);
        cic_free(c);
    }
}

// The down-converter's fused mixing CIC (alone, and ahead of a resampler)
// equals the oscillator product fed to the model; the oscillator ends where
// n increments put it.
TEST(CicBlocks, MixedInputMatchesOscillatorProduct) {
    const std::vector<cf32> x = awkward_noise(30000, 5);
    const float* table = lo_sine_table();
    for (double ratio : {1.0 / 8, 1.0 / 64}) {
        const double f = 0.0195;
        const uint32_t R = static_cast<uint32_t>(std::lround(1.0 / ratio));
        CicModel model(R);
        std::vector<cf32> want;
        const uint32_t inc = lo_phase_inc(f);
        for (size_t i = 0; i < x.size(); ++i)
            model.feed(mixed(table, static_cast<uint32_t>(i) * inc, x[i]), want);
        ddc_t* d = ddc_create(f, ratio);
        std::vector<cf32> got;
        for (size_t i = 0, k = 0; i < x.size(); ++k) {
            const size_t n = std::min(kChunks[k % 6], x.size() - i);
            std::vector<cf32> y(n / R + 1);
            const uint64_t m = ddc_execute(d, x.data() + i, n, y.data(), y.size());
            got.insert(got.end(), y.begin(), y.begin() + m);
            i += n;
        }
        EXPECT_EQ(got, want) << ratio;
        EXPECT_EQ(ddc_lo(d)->phase, static_cast<uint32_t>(x.size()) * inc);
        ddc_free(d);
    }
}

// The mixing CIC, with and without its wide kernel (taken wherever the CPU
// has it), against the model: random chunk sizes (whole groups and
// stragglers), short output room, saturated and NaN components, quiet
// stretches the wide kernel runs through, and restores of arbitrary states
// (integrators and combs no input could have left).
TEST(CicBlocks, MixedKernelsMatchModelFromAnyState) {
    std::vector<cf32> x = awkward_noise(60000, 13);
    for (size_t i = 10000; i < 50000; ++i) x[i] *= 0.3f;
    const float* table = lo_sine_table();
    for (uint32_t R : {8u, 16u, 64u}) {
        for (bool wide : {true, false}) {
            std::mt19937_64 rng(R);
            CicModel model(R);
            cic_t* c = cic_create(R);
            cic_use_wide(c, wide);
            lo_t* lo = lo_create(-40e3 / 2.048e6);
            std::vector<cf32> got, want;
            for (size_t i = 0, k = 0; i < x.size(); ++k) {
                if (k % 7 == 3) {
                    for (auto* lane : {model.integ, model.comb})
                        for (int c2 = 0; c2 < 2; ++c2)
                            for (int j = 0; j < 4; ++j) lane[c2][j] = rng();
                    model.phase = static_cast<uint32_t>(rng() % R);
                    model.clip = rng() % 2;
                    std::vector<uint8_t> b(cic_state_bytes(c));
                    cic_get_state(c, b.data());
                    uint8_t* p = b.data() + blob::kHeaderBytes;
                    for (auto* lane : {model.integ, model.comb})
                        for (int c2 = 0; c2 < 2; ++c2)
                            for (int j = 0; j < 4; ++j, p += 8) blob::put_u64(p, lane[c2][j]);
                    blob::put_u32(p, model.phase);
                    p[4] = model.clip;
                    ASSERT_EQ(cic_set_state(c, b.data(), b.size()), 0);
                }
                const size_t n = std::min<size_t>(rng() % 3000 + 1, x.size() - i);
                const size_t cap = k % 5 == 4 ? n / R / 2 : k % 5 == 2 ? 0 : n / R + 1;
                std::vector<cf32> y(cap + 1), call;
                const uint32_t phase = lo->phase;
                const uint64_t m = cic_execute_mixed(c, lo, x.data() + i, n, y.data(), cap);
                got.insert(got.end(), y.begin(), y.begin() + m);
                for (size_t j = 0; j < n; ++j)
                    model.feed(mixed(table, phase + static_cast<uint32_t>(j) * lo->phase_inc,
                                     x[i + j]),
                               call);
                want.insert(want.end(), call.begin(), call.begin() + std::min(call.size(), cap));
                i += n;
            }
            EXPECT_EQ(got, want) << "R " << R << " wide " << wide;
            model.expect_state(c);
            lo_free(lo);
            cic_free(c);
        }
    }
}

TEST(LoMix, EqualsTableProduct) {
    const std::vector<cf32> x = awkward_noise(1003, 7);
    const float* table = lo_sine_table();
    for (double f : {0.0, 0.3, -0.0195}) {
        lo_t* lo = lo_create(f);
        lo->phase = 0x89ABCDEFu;
        const uint32_t start = lo->phase, inc = lo->phase_inc;
        std::vector<cf32> y(x.size());
        lo_mix(lo, x.data(), x.size(), y.data());
        for (size_t i = 0; i < x.size(); ++i) {
            const cf32 want = mixed(table, start + static_cast<uint32_t>(i) * inc, x[i]);
            // Bitwise, NaN included.
            EXPECT_EQ(std::memcmp(&y[i], &want, sizeof want), 0) << f << " " << i;
        }
        EXPECT_EQ(lo->phase, start + static_cast<uint32_t>(x.size()) * inc);
        lo_free(lo);
    }
}

// Ratio 1 with the built-in 19-tap bank: each output is the row's taps over
// the ring, summed in tap order, before its input enters; caps and chunking
// leave the same stream and the same ring as one-at-a-time interpolation.
TEST(ResamplerRateOne, MatchesTapOrderSums) {
    const std::vector<cf32> x = awkward_noise(20000, 9);
    resamp_t* r = resamp_create(1.0);
    resamp_t* one = resamp_create(1.0);
    const uint64_t T = r->taps_per_phase;
    const float* h = r->bank.data();
    std::vector<cf32> hist(T);  // newest first
    std::vector<cf32> got, want;
    for (size_t i = 0, k = 0; i < x.size(); ++k) {
        const size_t n = std::min(kChunks[k % 6], x.size() - i);
        const size_t cap = k % 4 == 3 ? n / 2 : n;  // a short cap leaves inputs unused
        std::vector<cf32> y(n);
        const uint64_t m = resamp_execute(r, x.data() + i, n, y.data(), cap);
        ASSERT_EQ(m, cap);
        got.insert(got.end(), y.begin(), y.begin() + m);
        for (size_t j = 0; j < m; ++j) {
            float re = 0.0f, im = 0.0f;
            for (uint64_t t = 0; t < T; ++t) {
                re += h[t] * hist[t].real();
                im += h[t] * hist[t].imag();
            }
            want.emplace_back(re, im);
            hist.insert(hist.begin(), x[i + j]);
            hist.pop_back();
            resamp_interp_one(one, x[i + j]);
        }
        i += n;
    }
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(cf32)), 0);  // NaN too
    std::vector<uint8_t> a(resamp_state_bytes(r)), b(resamp_state_bytes(one));
    resamp_get_state(r, a.data());
    resamp_get_state(one, b.data());
    EXPECT_EQ(a, b);
    resamp_free(r);
    resamp_free(one);
}

// Halfband over odd chunks (a sample held between calls): each output is
// 0.5 a[9] + sum_i g[i] (b[1 + i] + b[18 - i]) over the even (a) and odd (b)
// input streams, newest first, summed in that order in float.
TEST(HalfbandBlocks, MatchFloatSums) {
    const std::vector<cf32> x = awkward_noise(20001, 11);
    const float design[9] = {
        0.001579053234308958f, -0.004675773438066244f, 0.010443178936839104f,
        -0.020174624398350716f, 0.035798925906419754f, -0.06086637079715729f,
        0.10411340743303299f,  -0.19753780961036682f, 0.6316009163856506f,
    };
    std::vector<cf32> a(9 + x.size() / 2), b(18 + x.size() / 2), want;  // zero history
    for (size_t m = 0; 2 * m + 1 < x.size(); ++m) {
        a[9 + m] = x[2 * m];
        b[18 + m] = x[2 * m + 1];
        float re = 0.5f * a[m].real(), im = 0.5f * a[m].imag();  // a[9] back from pair m
        for (int i = 0; i < 9; ++i) {
            const float g = 0.5f * design[i];
            const cf32 near = b[18 + m - 1 - i], far = b[m + i];
            re += g * (near.real() + far.real());
            im += g * (near.imag() + far.imag());
        }
        want.emplace_back(re, im);
    }
    halfband_t* h = halfband_create();
    std::vector<cf32> got;
    for (size_t i = 0, k = 0; i < x.size(); ++k) {
        const size_t n = std::min(kChunks[k % 6], x.size() - i);
        std::vector<cf32> y(n / 2 + 1);
        const uint64_t m = halfband_execute(h, x.data() + i, n, y.data(), y.size());
        got.insert(got.end(), y.begin(), y.begin() + m);
        i += n;
    }
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(cf32)), 0);
    halfband_free(h);
}

// Decimating form: each input, scaled by the ratio, adds h[T - 1 - k] times
// itself to partial sum k; an output is the oldest carried sum plus partial 0,
// the carries move up by one and the partials restart.
TEST(ResamplerDecimating, MatchesTransposedSums) {
    const std::vector<cf32> x = awkward_noise(20000, 13);
    for (double ratio : {0.3, 0.1875}) {
        resamp_t* r = resamp_create(ratio);
        const uint64_t T = r->taps_per_phase;
        std::vector<cf32> acc(T), carry(T - 1), want;
        uint32_t phase = 0;
        const float scale = static_cast<float>(ratio);
        for (cf32 v : x) {
            const float gr = v.real() * scale, gi = v.imag() * scale;
            const float* h = r->bank.data() + (phase >> (32 - r->phase_bits)) * T;
            for (uint64_t k = 0; k < T; ++k) {
                const float c = h[T - 1 - k];
                acc[k] = cf32(acc[k].real() + gr * c, acc[k].imag() + gi * c);
            }
            const uint32_t next = phase + r->phase_inc;
            const bool due = next < r->phase_inc;
            phase = next;
            if (!due) continue;
            want.push_back(carry[0] + acc[0]);
            for (uint64_t k = 0; k + 2 < T; ++k) carry[k] = carry[k + 1] + acc[k + 1];
            carry[T - 2] = acc[T - 1];
            std::fill(acc.begin(), acc.end(), cf32{});
        }
        std::vector<cf32> got;
        for (size_t i = 0, k = 0; i < x.size(); ++k) {
            const size_t n = std::min(kChunks[k % 6], x.size() - i);
            std::vector<cf32> y(n + 1);
            const uint64_t m = resamp_execute(r, x.data() + i, n, y.data(), y.size());
            got.insert(got.end(), y.begin(), y.begin() + m);
            i += n;
        }
        ASSERT_EQ(got.size(), want.size()) << ratio;
        EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(cf32)), 0) << ratio;
        resamp_free(r);
    }
}
