// Noise generator seeding and blob layout, burst loading and the synthesiser's
// all-or-nothing restore: the parts Python cannot reach directly.
#include <gtest/gtest.h>

#include <vector>

#include "core/blob.hpp"
#include "kymo/awgn.hpp"
#include "kymo/synth.hpp"

using namespace vx;

namespace {

// SplitMix64 as published: state += golden gamma, then the finaliser.
uint64_t splitmix_next(uint64_t* state) {
    // The state is advanced before mixing, so even a seed of 0 yields a mixed first word rather
    // than 0.
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Fills n samples with one kymo_synth_steps call; tests that drop the result use it only to
// advance the synthesiser's state.
std::vector<cf32> run(kymo_synth_t* s, uint64_t n) {
    std::vector<cf32> v(n);
    kymo_synth_steps(s, v.data(), n);
    return v;
}

}  // namespace

TEST(Awgn, SeedingAndBlobLayout) {
    for (uint64_t seed : {0ull, 1ull, 0xFFFFFFFFull}) {
        uint64_t st = seed;
        uint64_t x[12];
        // Twelve reference words cover every index read below, since x[lane + k] reaches at most 7
        // + 3 = 10.
        for (uint64_t& v : x) v = splitmix_next(&st);
        kymo_awgn_t* g = kymo_awgn_create(seed, 1.0f);
        std::vector<uint8_t> blob(kymo_awgn_state_bytes(g));
        // The synth restore test below finds the noise blob by this same 304-byte size.
        ASSERT_EQ(blob.size(), 304u);
        kymo_awgn_get_state(g, blob.data());
        // Offset 16 holds the first four outputs; offset 48 holds a 4-by-8 table, row k then lane,
        // where lane L of row k is output L + k: k = 1, lane 2 sits at 48 + 8*10 = 128 and equals
        // x[3].
        for (int k = 0; k < 4; ++k) EXPECT_EQ(blob::get_u64(&blob[16 + 8 * k]), x[k]);
        for (int k = 0; k < 4; ++k)
            for (int lane = 0; lane < 8; ++lane)
                EXPECT_EQ(blob::get_u64(&blob[48 + 8 * (8 * k + lane)]), x[lane + k]);
        if (seed == 0) {
            // A fixed constant pins the seed-0 output, so the helper and the generator cannot
            // drift together unnoticed.
            EXPECT_EQ(x[0], 0xE220A8397B1DCDAFull);
        }
        kymo_awgn_destroy(g);
    }
}

TEST(Awgn, StreamResetCapAndRestore) {
    kymo_awgn_t* a = kymo_awgn_create(42, 0.5f);
    kymo_awgn_t* b = kymo_awgn_create(42, 0.5f);
    std::vector<cf32> x(100), y(100);
    EXPECT_EQ(kymo_awgn_generate(a, 100, x.data(), 100), 100u);
    // A 500-sample request into a 100-sample buffer yields only 100, matching a's stream: the
    // buffer caps the count.
    EXPECT_EQ(kymo_awgn_generate(b, 500, y.data(), 100), 100u);
    EXPECT_EQ(x, y);
    kymo_awgn_reset(a);
    kymo_awgn_generate(a, 100, y.data(), 100);
    EXPECT_EQ(x, y);
    std::vector<uint8_t> blob(304);
    // Snapshot taken mid-stream; b restored from it must continue exactly as a does.
    kymo_awgn_get_state(a, blob.data());
    kymo_awgn_generate(a, 100, x.data(), 100);
    ASSERT_EQ(kymo_awgn_set_state(b, blob.data(), blob.size()), 0);
    kymo_awgn_generate(b, 100, y.data(), 100);
    EXPECT_EQ(x, y);
    // Byte 5 lies before the state words at offset 16, and changing it makes the restore refuse
    // with -4.
    blob[5] = 9;
    EXPECT_EQ(kymo_awgn_set_state(b, blob.data(), blob.size()), -4);
    kymo_awgn_destroy(a);
    kymo_awgn_destroy(b);
}

TEST(Synth, BurstLoading) {
    kymo_synth_t* s = kymo_synth_create(KYMO_SYNTH_DSSS, 1.0, 0.0, 100.0, 0, 0, 2, 7, 0, 0, 0.0);
    ASSERT_NE(s, nullptr);
    const uint8_t chips[3] = {0, 3, 1};  // lowest bits count
    EXPECT_EQ(kymo_synth_load_burst(s, nullptr, 0), -1);
    ASSERT_EQ(kymo_synth_load_burst(s, chips, 3), 0);
    const auto y = run(s, 8);
    // Two samples per chip, low bit 0 giving +1 and 1 giving -1 (3 has low bit 1); after the third
    // chip the burst starts again.
    const float want[8] = {1, 1, -1, -1, -1, -1, 1, 1};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(y[i].real(), want[i]) << i;
    kymo_synth_destroy(s);

    kymo_synth_t* t = kymo_synth_create(KYMO_SYNTH_TONE, 1.0, 0.0, 100.0, 0, 0, 2, 7, 0, 0, 0.0);
    EXPECT_EQ(kymo_synth_load_burst(t, chips, 3), 0);
    // A tone synthesiser accepts the burst but keeps no chip pattern.
    EXPECT_TRUE(t->pattern.empty());
    kymo_synth_destroy(t);
}

TEST(Synth, RefusedRestoreChangesNothing) {
    // Oscillator, interpolator, noise and PN present: damage the noise blob so
    // the refusal comes after the interpolator and oscillator were accepted.
    kymo_synth_t* s = kymo_synth_create(KYMO_SYNTH_QPSK, 1e3, 50.0, 10.0, 0, 3, 4, 7, 0, 0, 0.0);
    std::vector<float> taps(17, 0.25f);
    ASSERT_EQ(kymo_synth_set_rrc(s, taps.data(), taps.size()), 0);
    run(s, 333);
    std::vector<uint8_t> blob(kymo_synth_state_bytes(s));
    kymo_synth_get_state(s, blob.data());
    run(s, 100);
    std::vector<uint8_t> before(blob.size()), after(blob.size());
    // before is 100 steps past blob, so a half-applied restore of the oscillator or interpolator
    // would make after differ.
    kymo_synth_get_state(s, before.data());

    // The noise blob is the 304 bytes ending 24 bytes before the end of the whole blob.
    const size_t awgn_at = blob.size() - 24 - 304;
    ASSERT_EQ(std::string(reinterpret_cast<char*>(&blob[awgn_at]), 4), "AWGN");
    blob[awgn_at] = 'X';
    EXPECT_EQ(kymo_synth_set_state(s, blob.data(), blob.size()), -4);
    kymo_synth_get_state(s, after.data());
    EXPECT_EQ(before, after);
    EXPECT_EQ(kymo_synth_set_state(s, blob.data(), blob.size() - 1), -4);
    blob[awgn_at] = 'A';
    // With the tag put back the same blob is accepted, so the tag alone caused the refusals.
    EXPECT_EQ(kymo_synth_set_state(s, blob.data(), blob.size()), 0);
    kymo_synth_destroy(s);
}
