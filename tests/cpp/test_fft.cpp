// FFT engine against a direct double-precision DFT, for every size class.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "spectrum/fft.hpp"

using namespace vx;

namespace {

using cvec = std::vector<cf32>;

// Direct DFT in double with the exponent index reduced modulo n.
std::vector<cf64> dft(const cvec& x, int sign) {
    // Roots are tabulated once; t steps by k and wraps at n, giving j·k mod n without forming the
    // product. Any sign not below zero, including 0, takes the positive exponent.
    const size_t n = x.size();
    std::vector<cf64> y(n), root(n);
    const double dir = sign < 0 ? -1.0 : 1.0;
    for (size_t t = 0; t < n; ++t) {
        const double a = dir * 2.0 * M_PI * static_cast<double>(t) / static_cast<double>(n);
        root[t] = cf64(std::cos(a), std::sin(a));
    }
    for (size_t k = 0; k < n; ++k) {
        cf64 acc = 0.0;
        size_t t = 0;
        for (size_t j = 0; j < n; ++j) {
            acc += cf64(x[j]) * root[t];
            t += k;
            if (t >= n) t -= n;
        }
        y[k] = acc;
    }
    return y;
}

cvec noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g;
    cvec x(n);
    for (auto& v : x) v = cf32(g(rng), g(rng));
    return x;
}

// Output starts as -7 - 7i so a bin the transform failed to write stands out; every call must
// return n.
cvec run(uint64_t n, int sign, const cvec& x) {
    fft_t* f = fft_create(n, sign);
    EXPECT_NE(f, nullptr);
    cvec y(n, cf32(-7.0f, -7.0f));
    EXPECT_EQ(fft_execute(f, x.data(), y.data(), n), n);
    fft_free(f);
    return y;
}

struct SizeCase {
    uint64_t n;
    bool single;  // expected to take the vectorised single-precision path
};

class FftSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FftSizes, MatchesDirectDftBothDirections) {
    const SizeCase c = GetParam();
    // Sign 0 is included; the reference treats it as +1, so the engine must take the inverse
    // direction for it.
    for (int sign : {-1, 0, 1}) {
        const cvec x = noise(c.n, static_cast<unsigned>(c.n) + 3);
        fft_t* f = fft_create(c.n, sign);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(fft_size(f), c.n);
        EXPECT_EQ(fft_single_precision(f), c.single);
        cvec y(c.n);
        ASSERT_EQ(fft_execute(f, x.data(), y.data(), c.n), c.n);
        fft_free(f);
        const std::vector<cf64> ref = dft(x, sign);
        double err2 = 0.0, ref2 = 0.0, max_err = 0.0;
        for (size_t k = 0; k < c.n; ++k) {
            const double e = std::abs(cf64(y[k]) - ref[k]);
            err2 += e * e;
            max_err = std::max(max_err, e);
            ref2 += std::norm(ref[k]);
            // The per-bin bound is |ref|·2^-23 plus a small floor: a bin of magnitude 32 may be
            // off by about 3.8e-6.
            if (!c.single) {
                // Computed in double, rounded once: within half an ulp per component.
                const double tol = std::ldexp(std::abs(ref[k]), -23) + 1e-9 * std::sqrt(c.n);
                ASSERT_LE(e, tol) << "n=" << c.n << " sign=" << sign << " bin " << k;
            }
        }
        // Single precision: rms error within a few float32 roundings per
        // pass, growing with the number of passes (log2 n).
        const double rel = std::sqrt(err2 / ref2);
        const double log2n = std::log2(static_cast<double>(c.n));
        // For n = 1024, log2 n = 10, so the single-precision rms bound is 2.5e-7, while the double
        // path must stay under 1e-7 at every size.
        EXPECT_LT(rel, c.single ? 2.5e-8 * log2n : 1e-7) << "n=" << c.n << " sign=" << sign;
        if (c.single) {
            // The worst bin, measured against the rms bin magnitude, must stay below 1e-7·log2 n,
            // that is 1e-6 at n = 1024.
            EXPECT_LT(max_err / std::sqrt(ref2 / c.n), 1e-7 * log2n) << "n=" << c.n;
        }
    }
}

// 1016 = 2·4·127 and 732 = 4·61·3 are multiples of 4 but not of 16, so they are expected on the
// double path.
INSTANTIATE_TEST_SUITE_P(
    AllClasses, FftSizes,
    ::testing::Values(
        // vectorised: multiples of 16 with factors 2, 3, 5 only
        SizeCase{16, true}, SizeCase{32, true}, SizeCase{48, true}, SizeCase{64, true},
        SizeCase{80, true}, SizeCase{96, true}, SizeCase{128, true}, SizeCase{144, true},
        SizeCase{240, true}, SizeCase{256, true}, SizeCase{288, true}, SizeCase{400, true},
        SizeCase{512, true},
        SizeCase{720, true}, SizeCase{768, true}, SizeCase{1024, true}, SizeCase{1200, true},
        SizeCase{2000, true}, SizeCase{2048, true}, SizeCase{3600, true}, SizeCase{3840, true},
        SizeCase{4096, true}, SizeCase{8192, true},
        // double precision: small, not a multiple of 16, other primes, Bluestein
        SizeCase{1, false}, SizeCase{2, false}, SizeCase{3, false}, SizeCase{4, false},
        SizeCase{5, false}, SizeCase{7, false}, SizeCase{8, false}, SizeCase{12, false},
        SizeCase{24, false}, SizeCase{40, false}, SizeCase{49, false}, SizeCase{97, false},
        SizeCase{100, false}, SizeCase{112, false}, SizeCase{121, false}, SizeCase{1000, false},
        SizeCase{1009, false}, SizeCase{2 * 4 * 127, false}, SizeCase{4 * 61 * 3, false},
        SizeCase{4097, false}, SizeCase{10007, false}),
    [](const auto& info) {
        // Test names are n followed by the size, such as n1024.
        std::string name = "n";
        name += std::to_string(info.param.n);
        return name;
    });

// A unit impulse transforms to all ones and a constant back to n at bin 0, so neither direction
// scales by 1/n.
TEST(Fft, ImpulseAndConstantAreUnscaled) {
    for (uint64_t n : {8u, 48u, 112u, 1024u}) {
        cvec impulse(n), ones(n, cf32(1.0f, 0.0f));
        impulse[0] = 1.0f;
        const cvec bins = run(n, -1, impulse);
        for (uint64_t k = 0; k < n; ++k) {
            EXPECT_NEAR(bins[k].real(), 1.0f, 1e-6f) << n;
            EXPECT_NEAR(bins[k].imag(), 0.0f, 1e-6f) << n;
        }
        const cvec back = run(n, 1, ones);
        EXPECT_NEAR(back[0].real(), static_cast<float>(n), 1e-6f * n) << n;
        for (uint64_t k = 1; k < n; ++k) EXPECT_LT(std::abs(back[k]), 1e-4f) << n << " " << k;
    }
}

TEST(Fft, ForwardThenInverseScalesByN) {
    for (uint64_t n : {8u, 48u, 80u, 112u, 1024u, 1009u}) {
        const cvec x = noise(n, 11);
        // Forward then inverse yields n·x, so dividing by n must recover the input within 2e-5.
        const cvec y = run(n, 1, run(n, -1, x));
        for (uint64_t j = 0; j < n; ++j)
            EXPECT_LT(std::abs(y[j] / static_cast<float>(n) - x[j]), 2e-5f) << n << " " << j;
    }
}

// Asking for 3 bins writes exactly 3, leaving the 9 + 9i sentinel at out[3]; they equal the full
// transform's bins bit for bit, and a count of 0 returns 0.
TEST(Fft, ShortOutputWritesOnlyTheFirstBins) {
    const uint64_t n = 1024;
    const cvec x = noise(n, 5);
    const cvec full = run(n, -1, x);
    fft_t* f = fft_create(n, -1);
    ASSERT_NE(f, nullptr);
    cvec out(5, cf32(9.0f, 9.0f));
    for (int rep = 0; rep < 2; ++rep) {  // second call reuses the scratch
        EXPECT_EQ(fft_execute(f, x.data(), out.data(), 3), 3u);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(out[k], full[k]);
        EXPECT_EQ(out[3], cf32(9.0f, 9.0f));
    }
    EXPECT_EQ(fft_execute(f, x.data(), out.data(), 0), 0u);
    fft_free(f);
}

// An offset of one float leaves buffers only 4-byte aligned; those bins and an in-place run must
// still equal the aligned run exactly, so neither alignment nor aliasing may change the
// arithmetic.
TEST(Fft, UnalignedAndInPlaceBuffersGiveTheSameBins) {
    for (uint64_t n : {48u, 1024u, 24u}) {
        const cvec x = noise(n, 2);
        const cvec ref = run(n, -1, x);
        fft_t* f = fft_create(n, -1);
        // Inputs and outputs starting one sample, and half a sample, into a buffer.
        cvec in(n + 1), out(n + 1);
        std::copy(x.begin(), x.end(), in.begin() + 1);
        ASSERT_EQ(fft_execute(f, in.data() + 1, out.data() + 1, n), n);
        for (uint64_t k = 0; k < n; ++k) EXPECT_EQ(out[k + 1], ref[k]);
        std::vector<float> raw(2 * n + 3), rawout(2 * n + 3);
        std::memcpy(raw.data() + 1, x.data(), n * sizeof(cf32));
        ASSERT_EQ(fft_execute(f, reinterpret_cast<const cf32*>(raw.data() + 1),
                              reinterpret_cast<cf32*>(rawout.data() + 1), n),
                  n);
        EXPECT_EQ(std::memcmp(rawout.data() + 1, ref.data(), n * sizeof(cf32)), 0);
        cvec inplace = x;
        ASSERT_EQ(fft_execute(f, inplace.data(), inplace.data(), n), n);
        EXPECT_EQ(inplace, ref);
        fft_free(f);
    }
}

TEST(Fft, RefusalsAndNullArguments) {
    // Sizes 0 and UINT64_MAX are refused; null buffers or a null plan make execute return 0, and
    // fft_size of null is 0.
    EXPECT_EQ(fft_create(0, -1), nullptr);
    EXPECT_EQ(fft_create(UINT64_MAX, -1), nullptr);
    fft_free(nullptr);
    fft_t* f = fft_create(16, -1);
    cvec a(16);
    EXPECT_EQ(fft_execute(f, nullptr, a.data(), 16), 0u);
    EXPECT_EQ(fft_execute(f, a.data(), nullptr, 16), 0u);
    EXPECT_EQ(fft_execute(nullptr, a.data(), a.data(), 16), 0u);
    EXPECT_EQ(fft_size(nullptr), 0u);
    fft_free(f);
}

}  // namespace
