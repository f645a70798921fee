// PN and Gold generators against bit-by-bit shift-register models.
#include <gtest/gtest.h>

#include <vector>

#include "kymo/gold.hpp"
#include "kymo/pn.hpp"

using namespace vx;

namespace {

// Galois LFSR as an array of stages: output stage 0; every stage moves down
// one place and stage k takes the output when bit k of the mask is set.
std::vector<int> galois_model(uint64_t poly, uint64_t seed, int n, size_t count) {
    // Stage k starts as bit k of the seed. Each step outputs stage 0, shifts down, clears the top,
    // then XORs the output into every stage whose mask bit is set. Example with n=2, mask 0b11,
    // seed 1: {1,0} gives 1 and becomes {1,1}, which gives 1 and becomes {0,1}, which gives 0 and
    // becomes {1,0}, so the period is 3.
    std::vector<int> st(n), out;
    for (int k = 0; k < n; ++k) st[k] = (seed >> k) & 1;
    for (size_t i = 0; i < count; ++i) {
        const int o = st[0];
        out.push_back(o);
        for (int k = 0; k < n - 1; ++k) st[k] = st[k + 1];
        // Clearing the top stage makes it take exactly the output when mask bit n-1 is set, and 0
        // when it is not. Otherwise it would keep the bit that has just moved down.
        st[n - 1] = 0;
        for (int k = 0; k < n; ++k)
            if ((poly >> k) & 1) st[k] ^= o;
    }
    return out;
}

// Fibonacci LFSR: output stage 0; the new top stage is the XOR of stage 0 and
// of every stage k + 1 whose mask bit k is set.
std::vector<int> fibonacci_model(uint64_t poly, uint64_t seed, int n, size_t count) {
    // Mask bit k taps stage k+1, so the loop stops at k+1 < n. Any mask bit from n-1 up has no
    // stage to tap and is ignored here.
    std::vector<int> st(n), out;
    for (int k = 0; k < n; ++k) st[k] = (seed >> k) & 1;
    for (size_t i = 0; i < count; ++i) {
        out.push_back(st[0]);
        int fb = st[0];
        for (int k = 0; k + 1 < n; ++k)
            if ((poly >> k) & 1) fb ^= st[k + 1];
        for (int k = 0; k < n - 1; ++k) st[k] = st[k + 1];
        st[n - 1] = fb;
    }
    return out;
}

// The buffer's capacity equals count, so any short return fails the expectation. The bytes are
// widened to int so they compare directly with the models' vectors.
std::vector<int> chips(pn_t* pn, size_t count) {
    std::vector<uint8_t> buf(count);
    EXPECT_EQ(pn_generate(pn, count, buf.data(), count), count);
    return std::vector<int>(buf.begin(), buf.end());
}

}  // namespace

// 127 chips is 2^7-1, one full period of a 7-stage register. The test expects 64 ones in it as
// well as fixed leading chips for each form.
TEST(Pn, DocumentedSequences) {
    pn_t* g = pn_create(0x60, 1, 7, PN_GALOIS);
    const std::vector<int> want_g = {1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 1, 0};
    std::vector<int> got = chips(g, 127);
    EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 16), want_g);
    int ones = 0;
    for (int c : got) ones += c;
    EXPECT_EQ(ones, 64);
    pn_destroy(g);

    pn_t* f = pn_create(0x60, 1, 7, PN_FIBONACCI);
    EXPECT_EQ(chips(f, 16), (std::vector<int>{1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0, 1}));
    pn_destroy(f);

    // The table entry for width 7 is checked on its own, since its first chips differ from those
    // of mask 0x60.
    pn_t* t = pn_create(kymo_mls_poly(7), 1, 7, PN_GALOIS);
    EXPECT_EQ(chips(t, 16), (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 1, 0, 1, 0, 0, 1}));
    pn_destroy(t);
}

TEST(Pn, MatchesModelsForEveryWidth) {
    for (uint32_t n = 2; n <= 64; ++n) {
        const uint64_t poly = kymo_mls_poly(n);
        // OR-ing in 1 keeps bit 0 set, so the masked seed is nonzero for every width from 2 to 64.
        const uint64_t seed = 0x9E3779B97F4A7C15ull | 1u;
        // A shift of 1ull by 64 would be undefined, so width 64 takes the all-ones mask directly.
        // The models get the seed cut to the register's width.
        const uint64_t mask = n == 64 ? ~0ull : (1ull << n) - 1;
        for (int32_t form : {PN_GALOIS, PN_FIBONACCI}) {
            pn_t* pn = pn_create(poly, seed, n, form);
            ASSERT_NE(pn, nullptr);
            const auto want = form == PN_GALOIS ? galois_model(poly, seed & mask, n, 300)
                                                : fibonacci_model(poly, seed & mask, n, 300);
            EXPECT_EQ(chips(pn, 300), want) << "n=" << n << " form=" << form;
            pn_destroy(pn);
        }
    }
}

// Starting from register value 1, the loop steps until the register returns to 1. An early return
// stops short of the period, and no return by then exits at period+1, so only a return at exactly
// the period passes.
TEST(Pn, TableEntriesAreMaximalLength) {
    for (uint32_t n = 2; n <= 20; ++n) {
        for (int32_t form : {PN_GALOIS, PN_FIBONACCI}) {
            pn_t* pn = pn_create(kymo_mls_poly(n), 1, n, form);
            const uint64_t period = (1ull << n) - 1;
            uint64_t steps = 0;
            do {
                pn_next(pn);
                ++steps;
            } while (pn->reg != 1 && steps <= period);
            EXPECT_EQ(steps, period) << "n=" << n << " form=" << form;
            pn_destroy(pn);
        }
    }
}

TEST(Pn, TableAndCreateEdges) {
    // The table answers 0 for widths 0, 1 and 65 and up. Creation refuses widths 0 and 65 and a
    // zero seed.
    EXPECT_EQ(kymo_mls_poly(0), 0u);
    EXPECT_EQ(kymo_mls_poly(1), 0u);
    EXPECT_EQ(kymo_mls_poly(65), 0u);
    EXPECT_EQ(kymo_mls_poly(64), 0x800000000000000Dull);
    EXPECT_EQ(pn_create(3, 1, 0, PN_GALOIS), nullptr);
    EXPECT_EQ(pn_create(3, 1, 65, PN_GALOIS), nullptr);
    EXPECT_EQ(pn_create(3, 0, 2, PN_GALOIS), nullptr);

    // At width 64 the register mask covers all 64 bits.
    pn_t* w = pn_create(kymo_mls_poly(64), ~0ull, 64, PN_GALOIS);
    EXPECT_EQ(w->reg_mask, ~0ull);
    pn_destroy(w);

    // A seed with no bit inside the register gives a zero register for good.
    pn_t* z = pn_create(0x41, 128, 7, PN_GALOIS);
    ASSERT_NE(z, nullptr);
    for (int c : chips(z, 50)) EXPECT_EQ(c, 0);
    pn_destroy(z);
}

// A request for 10 chips into a 4-byte buffer yields 4, and a request for 0 yields 0. After 12
// chips have been drawn, reset must replay the first 8.
TEST(Pn, ResetCapAndState) {
    pn_t* a = pn_create(0x41, 5, 7, PN_FIBONACCI);
    const auto first = chips(a, 8);
    uint8_t buf[4];
    EXPECT_EQ(pn_generate(a, 10, buf, 4), 4u);
    EXPECT_EQ(pn_generate(a, 0, buf, 4), 0u);
    pn_reset(a);
    EXPECT_EQ(chips(a, 8), first);

    // The 24-byte blob is loaded into a generator created with another seed, and that generator
    // must then continue exactly where the first one left off.
    std::vector<uint8_t> blob(pn_state_bytes(a));
    ASSERT_EQ(blob.size(), 24u);
    pn_get_state(a, blob.data());
    const auto next = chips(a, 20);
    pn_t* b = pn_create(0x41, 1, 7, PN_FIBONACCI);
    ASSERT_EQ(pn_set_state(b, blob.data(), blob.size()), 0);
    EXPECT_EQ(chips(b, 20), next);

    const uint64_t reg = b->reg;
    // Both a corrupted first byte and a blob one byte short are refused with -4, and the register
    // is left as it was.
    blob[0] = 'X';
    EXPECT_EQ(pn_set_state(b, blob.data(), blob.size()), -4);
    EXPECT_EQ(pn_set_state(b, blob.data(), blob.size() - 1), -4);
    EXPECT_EQ(b->reg, reg);
    pn_destroy(a);
    pn_destroy(b);
}

namespace {

// Two registers of stages 1..n; the output is stage n of A XOR stage n of B;
// each shifts up with the XOR of its tapped stages entering stage 1.
std::vector<int> gold_model(uint64_t ta, uint64_t sa, uint64_t tb, uint64_t sb, int n,
                            size_t count) {
    // Stage k takes seed bit k-1, and tap bit k-1 selects stage k. The output is read before the
    // shift, so the first chip comes from the seeds' top bits.
    std::vector<int> a(n + 1), b(n + 1), out;
    for (int k = 1; k <= n; ++k) {
        a[k] = (sa >> (k - 1)) & 1;
        b[k] = (sb >> (k - 1)) & 1;
    }
    for (size_t i = 0; i < count; ++i) {
        out.push_back(a[n] ^ b[n]);
        int fa = 0, fb = 0;
        for (int k = 1; k <= n; ++k) {
            if ((ta >> (k - 1)) & 1) fa ^= a[k];
            if ((tb >> (k - 1)) & 1) fb ^= b[k];
        }
        for (int k = n; k > 1; --k) {
            a[k] = a[k - 1];
            b[k] = b[k - 1];
        }
        a[1] = fa;
        b[1] = fb;
    }
    return out;
}

std::vector<int> gold_chips(gold_t* g, size_t count) {
    std::vector<uint8_t> buf(count);
    EXPECT_EQ(gold_generate(g, count, buf.data(), count), count);
    return std::vector<int>(buf.begin(), buf.end());
}

}  // namespace

// 2046 chips are two periods of a 10-stage pair. Chip i must equal chip i+1023, and one period
// must hold 512 ones. The model run with taps 934 and 567 and seeds 350 and 73 must reproduce all
// of them.
TEST(Gold, DefaultsGiveTheDocumentedCode) {
    gold_t* g = gold_create(GOLD_DEFAULT_TAPS_A, GOLD_DEFAULT_SEED_A, GOLD_DEFAULT_TAPS_B,
                            GOLD_DEFAULT_SEED_B, GOLD_DEFAULT_LENGTH);
    const auto two = gold_chips(g, 2046);
    EXPECT_EQ(std::vector<int>(two.begin(), two.begin() + 15),
              (std::vector<int>{0, 1, 0, 0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 1}));
    int ones = 0;
    for (size_t i = 0; i < 1023; ++i) {
        ones += two[i];
        EXPECT_EQ(two[i], two[i + 1023]);
    }
    EXPECT_EQ(ones, 512);
    EXPECT_EQ(two, gold_model(934, 350, 567, 73, 10, 2046));
    gold_destroy(g);
}

TEST(Gold, MatchesModelAcrossWidthsAndSeeds) {
    const struct { uint64_t ta, sa, tb, sb; uint32_t n; } cases[] = {
        {0x3, 1, 0x2, 3, 2},
        {0x12, 0x1F, 0x1B, 0x5, 5},
        {934, 1023, 567, 73, 10},
        {0x80000057, 0xDEADBEEF, 0x12345, 0x77, 32},
        {0x800000000000000Dull, ~0ull, 0x5ull << 60, 0x1234567890ull, 64},
        {934, 350, 567, 1024, 10},  // B has no bit inside the width: stays zero
    };
    for (const auto& c : cases) {
        gold_t* g = gold_create(c.ta, c.sa, c.tb, c.sb, c.n);
        ASSERT_NE(g, nullptr);
        // The model receives taps and seeds masked to the width. The last case's B seed 1024 is
        // only bit 10, which lies outside a 10-bit register.
        const uint64_t m = c.n == 64 ? ~0ull : (1ull << c.n) - 1;
        EXPECT_EQ(gold_chips(g, 400), gold_model(c.ta & m, c.sa & m, c.tb & m, c.sb & m, c.n, 400))
            << "n=" << c.n;
        gold_destroy(g);
    }
}

TEST(Gold, RefusalsResetAndState) {
    // A zero seed for either register and widths 0 and 65 are refused.
    EXPECT_EQ(gold_create(934, 0, 567, 73, 10), nullptr);
    EXPECT_EQ(gold_create(934, 350, 567, 0, 10), nullptr);
    EXPECT_EQ(gold_create(934, 350, 567, 73, 0), nullptr);
    EXPECT_EQ(gold_create(934, 350, 567, 73, 65), nullptr);

    gold_t* g = gold_create(934, 350, 567, 73, 10);
    // 341 chips are drawn before the 32-byte snapshot. Reset must replay the first 8, and loading
    // the snapshot must replay the 50 chips that followed it.
    const auto first = gold_chips(g, 8);
    gold_chips(g, 333);
    std::vector<uint8_t> blob(gold_state_bytes(g));
    ASSERT_EQ(blob.size(), 32u);
    gold_get_state(g, blob.data());
    const auto next = gold_chips(g, 50);
    gold_reset(g);
    EXPECT_EQ(gold_chips(g, 8), first);
    ASSERT_EQ(gold_set_state(g, blob.data(), blob.size()), 0);
    EXPECT_EQ(gold_chips(g, 50), next);
    // Byte 4 is altered and the load must fail with -4, leaving register A untouched.
    blob[4] = 2;
    const uint64_t a = g->state_a;
    EXPECT_EQ(gold_set_state(g, blob.data(), blob.size()), -4);
    EXPECT_EQ(g->state_a, a);
    gold_destroy(g);
}
