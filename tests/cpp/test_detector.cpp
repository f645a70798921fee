// Correlation detector against a direct circular cross-correlation
// y[k] = sum_m x[(m + k) mod L] conj(t[m]), computed here in double.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "detector/det_private.hpp"

using namespace vx;

namespace {

// Each sample takes two draws from a seeded Mersenne Twister, so a seed always reproduces the same
// template or input.
std::vector<cf32> noise(uint64_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> g;
    std::vector<cf32> v(n);
    for (cf32& s : v) s = cf32(g(gen), g(gen));
    return v;
}

// Circular shift right by `by`: x[m] = t[(m - by) mod n], written as (m + n - by) % n to stay
// unsigned, so by must not exceed n. With n = 8 and by = 3, x[3] = t[0], and the correlation lines
// up x[m + 3] with t[m], peaking at k = 3.
std::vector<cf32> rotate(const std::vector<cf32>& t, uint64_t by) {
    const uint64_t n = t.size();
    std::vector<cf32> x(n);
    for (uint64_t m = 0; m < n; ++m) x[m] = t[(m + n - by) % n];
    return x;
}

// Quadratic reference in double that reads x circularly with the template's length n; at k equal
// to the rotation every product is |t[m]|², summing to the template energy.
std::vector<std::complex<double>> direct_corr(const std::vector<cf32>& x, const std::vector<cf32>& t) {
    const uint64_t n = t.size();
    std::vector<std::complex<double>> y(n);
    for (uint64_t k = 0; k < n; ++k)
        for (uint64_t m = 0; m < n; ++m)
            y[k] += std::complex<double>(x[(m + k) % n]) * std::conj(std::complex<double>(t[m]));
    return y;
}

// Owns one detector for a test scope; the default lo..hi spans every lag, since out-of-range
// bounds are clipped to the last lag.
struct Det {
    det_t* d;
    Det(const std::vector<cf32>& t, float threshold = 0, uint64_t lo = 0, uint64_t hi = UINT64_MAX)
        : d(det_create(t.data(), t.size(), 1, lo, hi, threshold)) {}
    ~Det() { det_free(d); }
};

}  // namespace

// The cases expect the ring capacity to be the template length rounded up to a power of two and at
// least 512, and the blob to be 8 bytes per template sample, 8 per ring slot and 72 more: for
// length 1000, 8000 + 8192 + 72 = 16264.
TEST(Detector, RingCapacityAndBlobSize) {
    struct Case { uint64_t len, cap; };
    for (const Case c : {Case{512, 512}, Case{1000, 1024}, Case{8, 512}}) {
        Det det(noise(c.len, 1));
        ASSERT_NE(det.d, nullptr);
        EXPECT_EQ(det.d->ring->cap, c.cap);
        EXPECT_EQ(det_state_bytes(det.d), 8 * c.len + 8 * c.cap + 72);
    }
    EXPECT_EQ(det_create(nullptr, 8, 1, 0, 7, 0), nullptr);
    const cf32 one{1, 0};
    EXPECT_EQ(det_create(&one, 0, 1, 0, 0, 0), nullptr);
    det_free(nullptr);
}

TEST(Detector, CorrelationPeaksAtTheRotation) {
    // 64 runs the single-precision transform, 24 the double one.
    for (uint64_t len : {64u, 24u, 1000u}) {
        const auto t = noise(len, 7);
        double energy = 0;
        // The energy is the correlation magnitude expected at the rotation lag, and 1e-4 of it is
        // the tolerance for every bin.
        for (const cf32& v : t) energy += std::norm(std::complex<double>(v));
        for (uint64_t lag : {uint64_t{0}, uint64_t{5}, len - 3}) {
            SCOPED_TRACE(testing::Message() << "L=" << len << " lag=" << lag);
            // A fresh detector per lag, so each feed of exactly len samples completes one block
            // from an empty ring and writes one record.
            Det det(t);
            const auto x = rotate(t, lag);
            det_record_t rec[2];
            ASSERT_EQ(det_feed(det.d, x.data(), len, rec, 2), 1u);
            EXPECT_EQ(rec[0].peak_idx, lag);
            EXPECT_NEAR(rec[0].peak, energy, 1e-4 * energy);
            EXPECT_EQ(rec[0].zero, 0u);
            const auto want = direct_corr(x, t);
            // All len bins of the last correlation must match the double reference, not only the
            // peak bin.
            const cf32* y = det_corr_out(det.d);
            for (uint64_t k = 0; k < len; ++k) {
                ASSERT_NEAR(y[k].real(), want[k].real(), 1e-4 * energy) << k;
                ASSERT_NEAR(y[k].imag(), want[k].imag(), 1e-4 * energy) << k;
            }
        }
    }
}

TEST(Detector, MedianOverTheWindow) {
    // A unit impulse template makes the correlation equal the input, so the
    // magnitudes are the input's: 1, 2, ..., 8 (peak 8 at lag 7).
    std::vector<cf32> t(8), x(8);
    // Since conj(t[0]) = 1 and every other tap is zero, y[k] = x[k]; the samples are purely
    // imaginary, so a peak of 8 shows magnitudes, not real parts, are compared.
    t[0] = 1;
    for (int k = 0; k < 8; ++k) x[k] = cf32(0, static_cast<float>(k + 1));
    struct Case { uint64_t lo, hi; float noise; };
    const Case cases[] = {
        {6, 2, 5},       // bounds swapped: window 2..6 = 3..7, middle 5
        {2, 5, 5},       // even count 3, 4, 5, 6: the upper middle
        {3, 100, 6},     // clipped to 3..7
        {100, 200, 8},   // both clipped: the last lag alone
    };
    for (const Case& c : cases) {
        Det det(t, 0, c.lo, c.hi);
        det_record_t rec;
        ASSERT_EQ(det_feed(det.d, x.data(), 8, &rec, 1), 1u);
        EXPECT_EQ(rec.peak_idx, 7u);
        EXPECT_FLOAT_EQ(rec.peak, 8);
        // The ratio is peak over noise: with noise 5 it is 8 / 5 = 1.6.
        EXPECT_FLOAT_EQ(rec.noise, c.noise) << c.lo << ".." << c.hi;
        EXPECT_FLOAT_EQ(rec.ratio, 8 / c.noise);
    }
    // Zero noise gives ratio 0, which never passes a positive threshold.
    const std::vector<cf32> zeros(8);
    Det det(t, 0.5f);
    det_record_t rec;
    // An all-zero block still completes a correlation, setting fired to 1, but its record fails
    // the threshold and nothing is written.
    EXPECT_EQ(det_feed(det.d, zeros.data(), 8, &rec, 1), 0u);
    EXPECT_EQ(det.d->fired, 1u);
    EXPECT_EQ(det.d->noise, 0.0f);
    EXPECT_EQ(det.d->ratio, 0.0f);
}

// 192 samples make three 64-sample blocks; threshold 0 writes a record for each, while 1e9 writes
// none though fired still reads 1.
TEST(Detector, ThresholdGatesRecordsNotOutputs) {
    const auto t = noise(64, 3);
    const auto x = noise(64 * 3, 4);
    det_record_t rec[4];
    Det every(t, 0);
    EXPECT_EQ(det_feed(every.d, x.data(), x.size(), rec, 4), 3u);
    Det none(t, 1e9f);
    EXPECT_EQ(det_feed(none.d, x.data(), x.size(), rec, 4), 0u);
    EXPECT_EQ(none.d->fired, 1u);
    // A new threshold applies from the next block: 64 more samples give one record; det_reset then
    // clears fired.
    det_set_threshold(none.d, 0);
    EXPECT_EQ(det_feed(none.d, x.data(), 64, rec, 4), 1u);
    det_reset(none.d);
    EXPECT_EQ(none.d->fired, 0u);
}

TEST(Detector, BlocksSpanFeeds) {
    const uint64_t len = 64;
    const auto t = noise(len, 5);
    const auto x = noise(3 * len, 6);
    Det split(t), whole(t);
    det_record_t rec[4], ref[4];
    ASSERT_EQ(det_feed(whole.d, x.data(), 2 * len, ref, 4), 2u);
    // 96 samples complete one block and leave 32 pending; the next 32 complete the second, whose
    // record must equal the single-feed reference exactly, so blocks do not depend on how input is
    // split.
    EXPECT_EQ(det_feed(split.d, x.data(), len + len / 2, rec, 4), 1u);
    EXPECT_EQ(mirror_ring_pending(split.d->ring), len / 2);
    EXPECT_EQ(det_feed(split.d, x.data() + len + len / 2, len / 2, rec + 1, 3), 1u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(rec[i].peak_idx, ref[i].peak_idx);
        EXPECT_EQ(rec[i].peak, ref[i].peak);
        EXPECT_EQ(rec[i].noise, ref[i].noise);
    }
    // Once max_records are written, what the ring has not taken (beyond its
    // 512 slots) is dropped; what it took stays pending.
    Det capped(t);
    const auto long_x = noise(1536, 10);
    // Of 1536 samples the ring takes 512, the first 64-sample block writes the only allowed
    // record, and 512 - 64 = 448 stay pending; the rest are discarded without raising the dropped
    // counter.
    EXPECT_EQ(det_feed(capped.d, long_x.data(), long_x.size(), rec, 1), 1u);
    EXPECT_EQ(mirror_ring_pending(capped.d->ring), 512 - len);
    EXPECT_EQ(capped.d->ring->dropped.load(), 0u);
}

TEST(Detector, BlobRestoresPendingSamples) {
    const uint64_t len = 1000;  // ring of 1024: pending samples sit across the wrap
    const auto t = noise(len, 8);
    const auto x = noise(4 * len, 9);
    Det a(t), b(t);
    det_record_t ra[4], rb[4];
    // One 1000-sample block is consumed and 500 samples remain pending when the state is saved.
    ASSERT_EQ(det_feed(a.d, x.data(), len + len / 2, ra, 4), 1u);
    std::vector<uint8_t> blob(det_state_bytes(a.d));
    det_get_state(a.d, blob.data());
    ASSERT_EQ(det_set_state(b.d, blob.data(), blob.size()), 0);
    EXPECT_EQ(b.d->peak_idx, a.d->peak_idx);
    EXPECT_EQ(b.d->peak, a.d->peak);
    EXPECT_EQ(b.d->fired, 1u);
    EXPECT_EQ(mirror_ring_pending(b.d->ring), len / 2);
    // Both resume with 500 pending plus 1300 new samples: 1800 make one more block with 800 left,
    // and the restored detector must match record and correlation bit for bit.
    ASSERT_EQ(det_feed(a.d, x.data() + 1500, 1300, ra, 4), 1u);
    ASSERT_EQ(det_feed(b.d, x.data() + 1500, 1300, rb, 4), 1u);
    EXPECT_EQ(ra[0].peak_idx, rb[0].peak_idx);
    EXPECT_EQ(ra[0].peak, rb[0].peak);
    EXPECT_EQ(ra[0].noise, rb[0].noise);
    for (uint64_t k = 0; k < len; ++k) ASSERT_EQ(det_corr_out(a.d)[k], det_corr_out(b.d)[k]);

    // Refusals leave the state alone.
    det_get_state(b.d, blob.data());
    std::vector<uint8_t> before = blob;
    auto refused = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> bad = blob;
        bad[at] = value;
        return det_set_state(b.d, bad.data(), bad.size()) == -4;
    };
    EXPECT_TRUE(refused(0, 'X'));                   // magic
    EXPECT_TRUE(refused(16, 'X'));                  // correlator magic
    EXPECT_TRUE(refused(24, 0));                    // correlator length
    EXPECT_TRUE(refused(40 + 8 * len + 1, 0x10));   // pending 4096 + ... > cap
    EXPECT_EQ(det_set_state(b.d, blob.data(), blob.size() - 1), -4);
    det_get_state(b.d, blob.data());
    // Reading the state back unchanged shows each refusal left every field as it was.
    EXPECT_EQ(blob, before);
}
