// PSD core: arrangement, normalisation and averaging against a direct
// periodogram model, creation rules, and the nested state blob.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <cstring>
#include <random>
#include <vector>

#include "core/blob.hpp"
#include "spectrum/psd_core.hpp"
#include "spectrum/window.hpp"

using namespace vx;

namespace {

struct PsdDeleter {
    // Wraps psd_free so every Psd is released even when an ASSERT ends a test early.
    void operator()(psd_t* p) const { psd_free(p); }
};
using Psd = std::unique_ptr<psd_t, PsdDeleter>;

Psd make(uint64_t n, unsigned window = WINDOW_HANN, float beta = 0.0f, uint64_t zero_pad = 1,
         double full_scale = 1.0, int bits = 0) {
    // Every instance runs at fs = 1000; defaults are a Hann window, padding factor 1, full scale 1
    // and bits 0.
    return Psd(psd_create(n, 1000.0, window, beta, zero_pad, full_scale, bits));
}

std::vector<cf32> noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> g;
    std::vector<cf32> x(n);
    for (auto& v : x) v = cf32(g(rng), g(rng));
    return x;
}

std::vector<float> read_all(psd_t* p) {
    std::vector<float> out(psd_nfft(p));
    EXPECT_EQ(psd_read(p, out.data(), out.size()), out.size());
    return out;
}

// Mean over segments of |DFT_nfft(w x_seg)|^2 / (sum w)^2, DC at nfft/2, in double.
std::vector<double> periodogram(const std::vector<cf32>& x, size_t n, size_t nfft,
                                const std::vector<float>& w) {
    // Only whole segments count; trailing samples short of n are ignored.
    const size_t segs = x.size() / n;
    double s1 = 0;
    for (float v : w) s1 += v;
    std::vector<double> out(nfft, 0.0);
    for (size_t s = 0; s < segs; ++s)
        for (size_t k = 0; k < nfft; ++k) {
            cf64 acc = 0;
            for (size_t j = 0; j < n; ++j) {
                // Reducing j*k modulo nfft keeps the angle within one turn, limiting rounding for
                // large products.
                const double a = -2 * M_PI * double((j * k) % nfft) / nfft;
                acc += double(w[j]) * cf64(x[s * n + j]) * cf64(std::cos(a), std::sin(a));
            }
            // Shifting by nfft/2 puts DC at index nfft/2: with nfft 8, bin 0 lands at 4 and bin 5,
            // a negative frequency, at 1.
            out[(k + nfft / 2) % nfft] += std::norm(acc) / (s1 * s1) / segs;
        }
    return out;
}

TEST(Psd, TransformLengthAndReference) {
    struct Case {
        uint64_t n, zero_pad, nfft;
    };
    // nfft is n times the padding factor rounded up to a power of two, factor 0 acting as 1: 100*4
    // = 400 gives 512; the blob is 8 bytes per bin plus 40.
    for (const Case c : {Case{2, 1, 2}, Case{2, 0, 2}, Case{100, 4, 512}, Case{1000, 1, 1024},
                         Case{512, 2, 1024}}) {
        Psd p = make(c.n, WINDOW_KAISER, 0.0f, c.zero_pad);
        ASSERT_TRUE(p) << c.n;
        EXPECT_EQ(psd_nfft(p.get()), c.nfft);
        EXPECT_EQ(psd_n(p.get()), c.n);
        EXPECT_EQ(psd_state_bytes(p.get()), 8 * c.nfft + 40);
    }
    Psd p = make(64, WINDOW_HANN, 0.0f, 1, 1.0, 12);
    // Twelve bits give a full scale of 2^11 = 2048; with bits 0 the full_scale argument is taken
    // as given.
    EXPECT_EQ(psd_full_scale(p.get()), 2048.0);
    EXPECT_EQ(psd_bits(p.get()), 12);
    EXPECT_EQ(psd_full_scale(make(64, WINDOW_HANN, 0, 1, 0.5).get()), 0.5);
    EXPECT_EQ(psd_fs(p.get()), 1000.0);
    std::vector<float> w(64);
    window_hann(w.data(), 64);
    double s1 = 0, s2 = 0;
    for (float v : w) s1 += v, s2 += double(v) * v;
    // Equivalent noise bandwidth in bins: n * sum(w^2) / (sum w)^2.
    EXPECT_DOUBLE_EQ(psd_enbw(p.get()), 64 * s2 / (s1 * s1));
}

TEST(Psd, CreateRefusals) {
    EXPECT_FALSE(make(1));
    EXPECT_FALSE(make(0));
    EXPECT_FALSE(make(64, 3));
    EXPECT_FALSE(make(64, WINDOW_HANN, 0, 1, 0.0, 0));    // no reference at all
    EXPECT_FALSE(make(64, WINDOW_HANN, 0, 1, -1.0, 0));
    EXPECT_FALSE(make(64, WINDOW_HANN, 0, 1, NAN, 0));
    EXPECT_FALSE(make(64, WINDOW_HANN, 0, 1, 1.0, 5000));  // 2^4999 is not a number we hold
    EXPECT_FALSE(make(2, WINDOW_HANN));                    // [0, 0] cannot be normalised
    EXPECT_FALSE(make(64, WINDOW_KAISER, NAN));
    // n times padding of 2^40 is refused, as is a padding factor whose product with 64 does not
    // fit in 64 bits.
    EXPECT_FALSE(make(uint64_t{1} << 20, WINDOW_HANN, 0, uint64_t{1} << 20));
    EXPECT_FALSE(make(64, WINDOW_HANN, 0, UINT64_MAX));
    EXPECT_TRUE(make(64, WINDOW_HANN, 0, 1, 0.0, 8));      // bits supply the reference
    // Kaiser with beta 0 is rectangular, so length 2 has a nonzero sum and is accepted.
    EXPECT_TRUE(make(2, WINDOW_KAISER));
    for (double fs : {0.0, -1.0, double(NAN), double(INFINITY)})
        EXPECT_EQ(psd_create(64, fs, WINDOW_HANN, 0, 1, 1.0, 0), nullptr) << fs;
    psd_free(nullptr);
}

TEST(Psd, ConstantInputRectangularWindow) {
    Psd p = make(64, WINDOW_KAISER, 0.0f, 1);
    std::vector<float> out(64);
    EXPECT_EQ(psd_read(p.get(), out.data(), 64), 0u);
    const std::vector<cf32> ones(64, cf32(1, 0));
    EXPECT_EQ(psd_execute(p.get(), ones.data(), 64), 1u);
    out = read_all(p.get());
    // With a rectangular window |sum w|^2 / (sum w)^2 = 1, so unit input puts exactly 1 in the DC
    // bin at 32 and 0 elsewhere.
    for (size_t i = 0; i < 64; ++i) EXPECT_NEAR(out[i], i == 32 ? 1.0 : 0.0, 1e-6) << i;

    // Zero padding: even offsets from DC stay empty, odd ones carry the leakage.
    Psd q = make(64, WINDOW_KAISER, 0.0f, 2);
    psd_execute(q.get(), ones.data(), 64);
    out = read_all(q.get());
    const std::vector<double> ref = periodogram(ones, 64, 128, std::vector<float>(64, 1.0f));
    for (size_t i = 0; i < 128; ++i) {
        EXPECT_NEAR(out[i], ref[i], 1e-6) << i;
        const long offset = long(i) - 64;
        if (offset % 2 != 0) {
            EXPECT_GT(out[i], 1e-5) << i;
        } else if (offset != 0) {
            EXPECT_NEAR(out[i], 0.0, 1e-6) << i;
        }
    }
}

TEST(Psd, TonesReadTheirPowerWhateverTheWindow) {
    const uint64_t n = 256;
    for (unsigned window : {0u, 1u, 2u})
        for (int bin : {0, 5, -17}) {
            // Padding 4 makes nfft 1024; a tone at an integer bin of n lands on nfft/2 +
            // bin*nfft/n (512 - 68 = 444 for bin -17), and dividing by (sum w)^2 makes it read
            // amp^2 for every window.
            Psd p = make(n, window, 6.0f, 4);
            const uint64_t nfft = psd_nfft(p.get());
            const double amp = 0.25;
            std::vector<cf32> x(2 * n);
            for (size_t j = 0; j < x.size(); ++j) {
                const double a = 2 * M_PI * bin * double(j) / n;
                x[j] = cf32(float(amp * std::cos(a)), float(amp * std::sin(a)));
            }
            psd_execute(p.get(), x.data(), x.size());
            const std::vector<float> out = read_all(p.get());
            const long at = long(nfft / 2) + bin * long(nfft / n);
            EXPECT_NEAR(out[at], amp * amp, 1e-6)
                << window << " " << bin;
        }
}

TEST(Psd, AveragedPeriodogramMatchesDirectModel) {
    const uint64_t n = 48;
    for (unsigned window : {0u, 1u, 2u}) {
        Psd p = make(n, window, 4.5f, 3);  // nfft 256
        const std::vector<cf32> x = noise(5 * n + 7, window);
        // Each call keeps only its whole segments: the half segment past 2n is not carried over,
        // so the second call restarts at 2n and still yields the reference's segments three to
        // five.
        EXPECT_EQ(psd_execute(p.get(), x.data(), 2 * n + n / 2), 2u);
        EXPECT_EQ(psd_execute(p.get(), x.data() + 2 * n, 3 * n + 7), 3u);
        EXPECT_EQ(psd_count(p.get()), 5u);
        std::vector<float> w(n);
        window_fill(w.data(), n, window, 4.5f);
        const std::vector<double> ref = periodogram(x, n, 256, w);
        const std::vector<float> out = read_all(p.get());
        double peak = 0;
        for (double v : ref) peak = std::max(peak, v);
        for (size_t i = 0; i < 256; ++i) EXPECT_NEAR(out[i], ref[i], 2e-6 * peak) << window << " " << i;
    }
}

TEST(Psd, PartialSegmentsResetAndShortRead) {
    Psd p = make(32, WINDOW_KAISER, 0.0f, 1);
    std::vector<cf32> x(80, cf32(1, 0));
    // 31 samples make no segment, so the next read writes nothing and out[0] keeps -1.
    EXPECT_EQ(psd_execute(p.get(), x.data(), 31), 0u);
    std::vector<float> out(40, -1.0f);
    EXPECT_EQ(psd_read(p.get(), out.data(), 32), 0u);
    EXPECT_EQ(out[0], -1.0f);
    std::fill(x.begin() + 32, x.end(), cf32(2, 0));
    EXPECT_EQ(psd_execute(p.get(), x.data(), 80), 2u);  // segments at 1 and at 2
    // Capacity 17 limits the write to indices 0..16, which reaches DC at 32/2 = 16 and leaves
    // out[17] alone.
    EXPECT_EQ(psd_read(p.get(), out.data(), 17), 17u);
    EXPECT_NEAR(out[16], 2.5, 1e-6);  // mean of powers 1 and 4 at DC
    EXPECT_EQ(out[17], -1.0f);
    psd_reset(p.get());
    EXPECT_EQ(psd_count(p.get()), 0u);
    EXPECT_EQ(psd_read(p.get(), out.data(), 32), 0u);
    // After reset one segment of twos averages only itself: power 4.
    psd_execute(p.get(), x.data() + 32, 32);
    EXPECT_NEAR(read_all(p.get())[16], 4.0, 1e-6);
}

TEST(Psd, StateBlobLayoutAndRoundTrip) {
    Psd a = make(100, WINDOW_BLACKMAN_HARRIS, 0.0f, 2);  // nfft 256
    const std::vector<cf32> x = noise(700, 9);
    psd_execute(a.get(), x.data(), 300);
    std::vector<uint8_t> blob(psd_state_bytes(a.get()));
    ASSERT_EQ(blob.size(), 8 * 256 + 40u);
    psd_get_state(a.get(), blob.data());
    // Outer header: tag, u16 fields of 1 at 4 and 6, total size at 8; the nested block from 16 has
    // its own tag and a size at 24 equal to the total less 16; the segment count, 300/100 = 3,
    // sits at 32.
    EXPECT_EQ(std::memcmp(blob.data(), "PSD ", 4), 0);
    EXPECT_EQ(blob::get_u16(&blob[4]), 1);
    EXPECT_EQ(blob::get_u16(&blob[6]), 1);
    EXPECT_EQ(blob::get_u32(&blob[8]), 8 * 256 + 40u);
    EXPECT_EQ(std::memcmp(&blob[16], "ATRC", 4), 0);
    EXPECT_EQ(blob::get_u32(&blob[24]), 8 * 256 + 24u);
    EXPECT_EQ(blob::get_u64(&blob[32]), 3u);

    Psd b = make(100, WINDOW_BLACKMAN_HARRIS, 0.0f, 2);
    // A twin with the same settings restores the same spectrum, and after 400 more samples both
    // hold 7 segments with identical averages.
    ASSERT_EQ(psd_set_state(b.get(), blob.data(), blob.size()), 0);
    EXPECT_EQ(read_all(b.get()), read_all(a.get()));
    psd_execute(a.get(), x.data() + 300, 400);
    psd_execute(b.get(), x.data() + 300, 400);
    EXPECT_EQ(read_all(b.get()), read_all(a.get()));
    EXPECT_EQ(psd_count(b.get()), 7u);
}

TEST(Psd, StateBlobRefusalsChangeNothing) {
    Psd a = make(64, WINDOW_HANN, 0.0f, 1);
    const std::vector<cf32> x = noise(128, 4);
    psd_execute(a.get(), x.data(), 128);
    std::vector<uint8_t> good(psd_state_bytes(a.get()));
    psd_get_state(a.get(), good.data());
    Psd other = make(64, WINDOW_HANN, 0.0f, 2);  // nfft 128: different length
    std::vector<uint8_t> longer(psd_state_bytes(other.get()));
    psd_get_state(other.get(), longer.data());
    // A well-formed blob from a different nfft is refused.
    EXPECT_EQ(psd_set_state(a.get(), longer.data(), longer.size()), -4);

    // Flipping one bit at any of these header offsets is refused.
    for (size_t offset : {0u, 4u, 6u, 8u, 16u, 20u, 22u, 24u}) {
        std::vector<uint8_t> bad = good;
        bad[offset] ^= 1;
        EXPECT_EQ(psd_set_state(a.get(), bad.data(), bad.size()), -4) << offset;
    }
    EXPECT_EQ(psd_set_state(a.get(), good.data(), good.size() - 1), -4);
    EXPECT_EQ(psd_set_state(a.get(), good.data(), 10), -4);
    EXPECT_EQ(psd_set_state(a.get(), nullptr, good.size()), -4);
    std::vector<uint8_t> now(good.size());
    psd_get_state(a.get(), now.data());
    // After every refusal the state still serialises to the original bytes.
    EXPECT_EQ(now, good);
}

}  // namespace
