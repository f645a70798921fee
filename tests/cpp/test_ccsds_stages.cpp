// Coding stage kernels against short reference models: CRC-16, randomisers,
// the convolutional encoder, the interleaver and the Reed-Solomon code.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "kymo/ccsds_rs.hpp"
#include "kymo/ccsds_tm.hpp"
#include "kymo/crc16.hpp"
#include "kymo/frame_stages.hpp"

using namespace vx;
using Bits = std::vector<uint8_t>;

namespace {

// Expands octets into one byte per bit, most significant bit first, each byte 0 or 1.
Bits unpack(const Bits& octets) {
    Bits b;
    for (uint8_t o : octets)
        for (int i = 7; i >= 0; --i) b.push_back(o >> i & 1);
    return b;
}

// The same n and seed always give the same bits, so failures reproduce.
Bits random_bits(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bits b(n);
    for (auto& x : b) x = rng() & 1;
    return b;
}

// Bitwise CRC model: register starts at 0xFFFF, each input bit is XORed with the top register bit,
// and a 1 there adds 0x1021 after the shift; there is no final XOR.
uint16_t crc_model(const Bits& b) {
    uint16_t r = 0xFFFF;
    for (uint8_t bit : b) {
        const unsigned f = (bit & 1) ^ (r >> 15);
        r = static_cast<uint16_t>(r << 1);
        if (f) r ^= 0x1021;
    }
    return r;
}

// Fills the stage descriptor with kind, depth and unit in the first, fourth and fifth fields and
// fixed values 0, 1, 0, 0 elsewhere.
kymo_stage_t stage(uint32_t kind, uint32_t depth, uint32_t unit = 0) {
    return kymo_stage_t{kind, 0, 1, depth, unit, 0, 0};
}

}  // namespace

TEST(Crc16, KnownValuesAndModel) {
    // The nine ASCII digits as 72 bits.
    const Bits check = unpack({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    EXPECT_EQ(crc16_bits(check.data(), check.size()), 0x29B1);
    const uint8_t one = 1, zero = 0;
    // One 1 bit: feedback 1 ^ 1 = 0, so the register just shifts, 0xFFFF to 0xFFFE.
    EXPECT_EQ(crc16_bits(&one, 1), 0xFFFE);
    // One 0 bit: feedback 0 ^ 1 = 1, so 0xFFFE ^ 0x1021 = 0xEFDF.
    EXPECT_EQ(crc16_bits(&zero, 1), 0xEFDF);
    // No bits leave the starting value.
    EXPECT_EQ(crc16_bits(nullptr, 0), 0xFFFF);
    for (size_t n : {3u, 8u, 13u, 64u, 1001u}) {
        Bits b = random_bits(n, static_cast<unsigned>(n));
        for (auto& x : b) x |= 0xA;  // only the lowest bit counts
        Bits low = b;
        // The model sees only the low bits, so agreement shows crc16_bits ignores the higher bits
        // of each byte.
        for (auto& x : low) x &= 1;
        EXPECT_EQ(crc16_bits(b.data(), n), crc_model(low)) << n;
    }
}

TEST(Crc16, StageWritesTrailerAndChecksIt) {
    Bits span = unpack({'1', '2', '3', '4', '5', '6', '7', '8', '9'});
    // 16 zero bits appended to hold the trailer, 88 bits in all.
    span.resize(72 + 16, 0);
    const kymo_stage_t st = stage(KYMO_STAGE_CRC16, 0);
    // The CRC of the first 72 bits is written into the last 16.
    ASSERT_EQ(crc16_stage_apply(&st, span.data(), span.size(), nullptr), 0);
    // 0x29B1 written most significant bit first, the check value asserted above.
    const Bits want = {0, 0, 1, 0, 1, 0, 0, 1, 1, 0, 1, 1, 0, 0, 0, 1};
    EXPECT_EQ(Bits(span.end() - 16, span.end()), want);
    kymo_stage_check_t r{};
    ASSERT_EQ(crc16_stage_undo(&st, span.data(), span.size(), &r, nullptr), 0);
    EXPECT_EQ(r.units, 1u);
    EXPECT_EQ(r.ok, 1u);
    EXPECT_EQ(r.reversed, 1u);
    // Flipping any single bit, in the data or in the trailer, must make the check fail while undo
    // still returns 0.
    for (size_t i = 0; i < span.size(); ++i) {
        Bits bad = span;
        bad[i] ^= 1;
        ASSERT_EQ(crc16_stage_undo(&st, bad.data(), bad.size(), &r, nullptr), 0);
        EXPECT_EQ(r.ok, 0u) << i;
    }
    Bits sixteen(16, 0);
    // 16 bits leave room for the trailer but no data, which both directions refuse with -1.
    EXPECT_EQ(crc16_stage_apply(&st, sixteen.data(), 16, nullptr), -1);
    EXPECT_EQ(crc16_stage_undo(&st, sixteen.data(), 16, &r, nullptr), -1);
}

TEST(Randomiser, FirstBitsAndPeriodAgainstRegisterModel) {
    // Each case gives the stage depth, the register's taps, starting value and width, and the
    // first 64 bits the model must produce.
    struct Case { uint32_t depth; uint32_t taps, seed, width; Bits first64; } cases[] = {
        {2, 0x95, 0xFF, 8, unpack({0xFF, 0x48, 0x0E, 0xC0, 0x9A, 0x0D, 0x70, 0xBC})},
        {0, 0x10004, 0x38E3, 17, unpack({0x1C, 0x71, 0xB9, 0x1B, 0xA9, 0xBA, 0x84, 0x57})},
        {1, 0x10004, 0x38E3, 17, unpack({0x1C, 0x71, 0xB9, 0x1B, 0xA9, 0xBA, 0x84, 0x57})},
    };
    for (const auto& c : cases) {
        const size_t n = 140000;  // beyond one period of either register
        Bits model(n);
        uint32_t reg = c.seed;
        // The model register outputs its top bit, then shifts left and feeds in the parity of the
        // tapped bits.
        for (size_t i = 0; i < n; ++i) {
            // Masking to the width keeps bits shifted past the top out of the output and the
            // parity.
            reg &= (1u << c.width) - 1;
            model[i] = reg >> (c.width - 1) & 1;
            reg = reg << 1 | static_cast<uint32_t>(__builtin_popcount(reg & c.taps) & 1);
        }
        EXPECT_EQ(Bits(model.begin(), model.begin() + 64), c.first64) << c.depth;
        // Randomising all zeros leaves exactly the sequence, so the stage output can be compared
        // with the model directly.
        Bits x(n, 0);
        const kymo_stage_t st = stage(KYMO_STAGE_RANDOMISE, c.depth);
        ASSERT_EQ(randomise_stage_apply(&st, x.data(), n, nullptr), 0);
        // Depths 0 and 1 both give the 17-bit sequence and depth 2 the 8-bit one.
        EXPECT_EQ(x, model) << c.depth;
        kymo_stage_check_t r{};
        ASSERT_EQ(randomise_stage_undo(&st, x.data(), n, &r, nullptr), 0);
        // Undo applies the same sequence again, returning the zeros.
        EXPECT_EQ(x, Bits(n, 0));
        // Only the sum of the three counters is checked here.
        EXPECT_EQ(r.units + r.ok + r.reversed, 3u);
    }
}

TEST(Convolutional, MatchesDelayLineModel) {
    Bits impulse = {1, 0, 0, 0, 0, 0, 0, 0};
    Bits out(16);
    uint32_t state = 0;
    // Rate 1/2: 8 input bits give 16 output bits, and the register state is carried through the
    // state pointer.
    ASSERT_EQ(conv_encode(&state, &CONV_CCSDS, impulse.data(), 8, out.data(), 16), 16u);
    EXPECT_EQ(out, (Bits{1, 0, 1, 1, 1, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}));
    Bits zeros(10, 0), zout(20);
    ASSERT_EQ(conv_stage_emit(nullptr, zeros.data(), 10, zout.data(), 20, nullptr), 20u);
    // With all-zero input the first output of each pair is 0 and the second 1, because the second
    // output is inverted (the 1 ^ in the model below).
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(zout[i], i % 2);

    const Bits in = random_bits(500, 7);
    // Bits before the start read as 0, matching an encoder whose register starts clear.
    auto x = [&](long i) { return i < 0 ? 0 : in[i]; };
    Bits want;
    for (long i = 0; i < 500; ++i) {
        // First output taps delays 0, 1, 2, 3 and 6; second output taps 0, 2, 3, 5 and 6 and is
        // inverted.
        want.push_back(x(i) ^ x(i - 1) ^ x(i - 2) ^ x(i - 3) ^ x(i - 6));
        want.push_back(1 ^ x(i) ^ x(i - 2) ^ x(i - 3) ^ x(i - 5) ^ x(i - 6));
    }
    // In place, the way a frame expands: the input sits at the end of the output.
    Bits buf(1000);
    std::memcpy(buf.data() + 500, in.data(), 500);
    // The input occupies the second half of the output buffer, so the encoder must not overwrite
    // input bits it has not yet read.
    ASSERT_EQ(conv_stage_emit(nullptr, buf.data() + 500, 500, buf.data(), 1000, nullptr), 1000u);
    EXPECT_EQ(buf, want);
    // An output capacity of 999, one short of 2 * 500, gives 0 output bits.
    EXPECT_EQ(conv_stage_emit(nullptr, in.data(), 500, buf.data(), 999, nullptr), 0u);
    EXPECT_EQ(conv_stage_emit(nullptr, in.data(), 0, buf.data(), 1000, nullptr), 0u);
    const conv_params_t bad_gen = {7, 2, {0x79, 0x80, 0, 0, 0, 0}, 0};
    // conv_encode refuses these parameters and returns 0 even for 5 input bits.
    EXPECT_EQ(conv_encode(nullptr, &bad_gen, in.data(), 5, buf.data(), 10), 0u);
}

TEST(Interleaver, PermutationsAndRefusals) {
    // Each case gives the depth (rows), the unit size and the expected order of 12 numbered items.
    struct Case { uint32_t rows, unit; Bits want; } cases[] = {
        {3, 1, {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11}},
        {2, 2, {0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11}},
        {0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {4, 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    };
    for (const auto& c : cases) {
        Bits b(12);
        for (int i = 0; i < 12; ++i) b[i] = static_cast<uint8_t>(i);
        const kymo_stage_t st = stage(KYMO_STAGE_INTERLEAVE, c.rows, c.unit);
        ASSERT_EQ(interleave_stage_apply(&st, b.data(), 12, nullptr), 0);
        EXPECT_EQ(b, c.want) << c.rows << "x" << c.unit;
        kymo_stage_check_t r{};
        ASSERT_EQ(interleave_stage_undo(&st, b.data(), 12, &r, nullptr), 0);
        // Undo must restore the original order in every case.
        for (int i = 0; i < 12; ++i) EXPECT_EQ(b[i], i);
        EXPECT_EQ(r.ok, 1u);
    }
    Bits ten(10);
    const kymo_stage_t three = stage(KYMO_STAGE_INTERLEAVE, 3);
    // 10 items do not split into 3 rows, so both directions refuse with -1.
    EXPECT_EQ(interleave_stage_apply(&three, ten.data(), 10, nullptr), -1);
    kymo_stage_check_t r{};
    EXPECT_EQ(interleave_stage_undo(&three, ten.data(), 10, &r, nullptr), -1);
    // An empty span is refused too.
    EXPECT_EQ(interleave_stage_apply(&three, ten.data(), 0, nullptr), -1);
}

// ---------------------------------------------------------------- Reed-Solomon

namespace {

// An independent model of the code: bitwise GF(2^8) arithmetic modulo 0x187,
// the generator as a product of its roots, long division for the check symbols.
unsigned gmul(unsigned a, unsigned b) {
    // Shift-and-add multiplication: each set bit of b adds the current a, and a is reduced
    // whenever doubling sets bit 8.
    unsigned r = 0;
    while (b) {
        if (b & 1) r ^= a;
        a <<= 1;
        if (a & 0x100) a ^= 0x187;
        b >>= 1;
    }
    return r;
}
// e multiplications by a, so e = 0 gives 1.
unsigned gpow(unsigned a, unsigned e) {
    unsigned r = 1;
    while (e--) r = gmul(r, a);
    return r;
}
// Multiplies the bit vector x by an 8x8 matrix given as rows; the most significant bit of x
// selects rows[0].
unsigned to_matrix(const uint8_t (&rows)[8], unsigned x) {
    unsigned v = 0;
    for (int r = 0; r < 8; ++r)
        if (x >> (7 - r) & 1) v ^= rows[r];
    return v;
}
// Used to turn each information octet into the representation the model divides in; its agreement
// with ccsds_dual_to_conv is tested below.
constexpr uint8_t kD2C[8] = {0xC5, 0x42, 0x2E, 0xFD, 0xF0, 0x79, 0xAC, 0xCC};
// Used to turn each remainder coefficient back into an output check symbol.
constexpr uint8_t kC2D[8] = {0x8D, 0xEF, 0xEC, 0x86, 0xFA, 0x99, 0xAF, 0x7B};

Bits model_check(const Bits& info_dual) {
    std::vector<unsigned> g = {1};  // g[i]: coefficient of x^i
    // 32 roots, the j-th being 2^(11 * j mod 255) for j = 112 to 143, so g has degree 32 and g[32]
    // = 1.
    for (unsigned j = 112; j <= 143; ++j) {
        const unsigned root = gpow(2, (11 * j) % 255);
        std::vector<unsigned> n(g.size() + 1, 0);
        // Multiplies g by (x + root); the first line adds x * g, the second root * g, and in this
        // field adding and subtracting are the same.
        for (size_t i = 0; i < g.size(); ++i) {
            n[i + 1] ^= g[i];
            n[i] ^= gmul(g[i], root);
        }
        g = n;
    }
    // dividend: info (x^254 first) followed by 32 zero coefficients
    std::vector<unsigned> d(255, 0);
    for (int s = 0; s < 223; ++s) d[s] = to_matrix(kD2C, info_dual[s]);
    // Long division: with g monic, step s at i = 0 clears d[s], and after 223 steps the remainder
    // lies in d[223] to d[254].
    for (int s = 0; s < 223; ++s) {
        const unsigned q = d[s];
        // A zero leading coefficient contributes nothing.
        if (!q) continue;
        for (int i = 0; i <= 32; ++i) d[s + i] ^= gmul(q, g[32 - i]);
    }
    Bits check(32);
    for (int l = 0; l < 32; ++l) check[l] = static_cast<uint8_t>(to_matrix(kC2D, d[223 + l]));
    return check;
}

Bits random_octets(size_t n, std::mt19937& rng) {
    Bits b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
}

}  // namespace

TEST(ReedSolomon, DualBasisTablesAreInverse) {
    for (unsigned x = 0; x < 256; ++x) {
        // Both directions round-trip all 256 values.
        EXPECT_EQ(ccsds_conv_to_dual(ccsds_dual_to_conv(static_cast<uint8_t>(x))), x);
        // ccsds_dual_to_conv equals the matrix product with kD2C for every octet.
        EXPECT_EQ(ccsds_dual_to_conv(static_cast<uint8_t>(x)), to_matrix(kD2C, x));
    }
}

TEST(ReedSolomon, CheckSymbolsMatchIndependentEncoder) {
    std::mt19937 rng(11);
    for (int t = 0; t < 5; ++t) {
        // 5 random 223-octet blocks, each encoded by the library and by the model.
        const Bits info = random_octets(223, rng);
        Bits check(32);
        ccsds_rs_encode(info.data(), check.data());
        EXPECT_EQ(check, model_check(info)) << t;
    }
}

TEST(ReedSolomon, GenericConstructorRefusals) {
    // Each row gives symbol size, polynomial, root count, first root, root step and whether
    // creation should succeed; the first row uses the model's 8 bits, 32 roots, first root 112 and
    // step 11.
    struct Case { uint32_t sym, poly, roots, fcr, prim; bool ok; } cases[] = {
        {8, 0x87, 32, 112, 11, true}, {8, 0x1D, 32, 0, 1, true}, {4, 0x3, 4, 1, 1, true},
        {1, 0x1, 2, 0, 1, false},     {9, 0x11, 2, 0, 1, false}, {8, 0x86, 32, 0, 1, false},
        {8, 0x187, 32, 0, 1, false},  {8, 0x87, 33, 0, 1, false}, {8, 0x87, 0, 0, 1, false},
        {8, 0x87, 66, 0, 1, false},   {3, 0x3, 8, 0, 1, false},  {8, 0x87, 32, 0, 0, false},
        {8, 0x87, 32, 0, 5, false},   {8, 0x01, 32, 0, 1, false},
    };
    for (const auto& c : cases) {
        rs_codec_t* rs = rs_create(c.sym, c.poly, c.roots, c.fcr, c.prim);
        // Only success or refusal is checked here, not the resulting code.
        EXPECT_EQ(rs != nullptr, c.ok) << c.sym << " " << c.poly << " " << c.roots << " " << c.prim;
        rs_free(rs);
    }
}

namespace {

// Encodes random information for depth I through the stage, as bits.
Bits encoded_block(uint32_t I, std::mt19937& rng) {
    Bits bits(static_cast<size_t>(I) * 2040, 0);
    // The seed is drawn from rng, so each call in a test gets different information.
    const Bits info = random_bits(static_cast<size_t>(I) * 1784, rng());
    std::copy(info.begin(), info.end(), bits.begin());
    const kymo_stage_t st = stage(KYMO_STAGE_RS, I);
    // EXPECT rather than ASSERT because the function returns a value.
    EXPECT_EQ(rs_stage_apply(&st, bits.data(), bits.size(), nullptr), 0);
    return bits;
}

// Corrupts symbol s of codeword j (octet I*s + j) with a non-zero pattern.
void hit(Bits& bits, uint32_t I, uint32_t j, uint32_t s, std::mt19937& rng) {
    // A pattern from 1 to 255 is never zero, so the symbol always changes.
    const uint8_t pattern = static_cast<uint8_t>(rng() % 255 + 1);
    // Bits are stored most significant first within each octet.
    for (int b = 0; b < 8; ++b) bits[8 * (I * s + j) + b] ^= pattern >> (7 - b) & 1;
}

}  // namespace

TEST(ReedSolomon, InterleavedLayoutAndCleanUndo) {
    std::mt19937 rng(5);
    for (uint32_t I : {1u, 2u, 3u, 4u, 5u, 8u}) {
        const Bits bits = encoded_block(I, rng);
        std::vector<uint8_t> oct(I * 255);
        for (size_t p = 0; p < oct.size(); ++p)
            for (int b = 0; b < 8; ++b) oct[p] = static_cast<uint8_t>(oct[p] << 1 | bits[8 * p + b]);
        for (uint32_t j = 0; j < I; ++j) {
            Bits info(223), check(32);
            // Symbol s of codeword j is octet I * s + j, so codewords interleave octet by octet;
            // for I = 3, codeword 1 symbol 2 is octet 7.
            for (int s = 0; s < 223; ++s) info[s] = oct[I * s + j];
            // The 32 check symbols follow the 223 information rows in the same interleaved order.
            for (int l = 0; l < 32; ++l) check[l] = oct[I * (223 + l) + j];
            EXPECT_EQ(check, model_check(info)) << I << "/" << j;
        }
        Bits rx = bits;
        kymo_stage_check_t r{};
        const kymo_stage_t st = stage(KYMO_STAGE_RS, I);
        // Undo on an error-free block must change nothing, count every codeword as ok and report
        // no corrections.
        ASSERT_EQ(rs_stage_undo(&st, rx.data(), rx.size(), &r, nullptr), 0);
        EXPECT_EQ(rx, bits);
        EXPECT_EQ(r.units, I);
        EXPECT_EQ(r.ok, I);
        EXPECT_EQ(r.corrected + r.symbols, 0u);
    }
}

TEST(ReedSolomon, CorrectsUpTo16SymbolsPerCodewordAtEveryDepth) {
    std::mt19937 rng(9);
    for (uint32_t I : {1u, 2u, 3u, 4u, 5u, 8u}) {
        const Bits tx = encoded_block(I, rng);
        const kymo_stage_t st = stage(KYMO_STAGE_RS, I);
        // 16 is the most a code with 32 check symbols can correct, (255 - 223) / 2.
        for (uint32_t errs = 1; errs <= 16; ++errs) {
            Bits rx = tx;
            for (uint32_t j = 0; j < I; ++j) {
                std::vector<uint32_t> pos(255);
                for (uint32_t s = 0; s < 255; ++s) pos[s] = s;
                // Shuffling all 255 positions makes the errs errors hit distinct symbols of each
                // codeword.
                std::shuffle(pos.begin(), pos.end(), rng);
                for (uint32_t e = 0; e < errs; ++e) hit(rx, I, j, pos[e], rng);
            }
            kymo_stage_check_t r{};
            ASSERT_EQ(rs_stage_undo(&st, rx.data(), rx.size(), &r, nullptr), 0);
            EXPECT_EQ(rx, tx) << I << " " << errs;
            EXPECT_EQ(r.ok, I);
            // corrected counts codewords that needed repair, symbols counts the repaired symbols,
            // here errs in each codeword.
            EXPECT_EQ(r.corrected, I);
            EXPECT_EQ(r.symbols, I * errs);
        }
    }
}

TEST(ReedSolomon, SeventeenErrorsFailAndLeaveTheCodewordAsReceived) {
    std::mt19937 rng(13);
    for (uint32_t I : {1u, 4u, 8u}) {
        const Bits tx = encoded_block(I, rng);
        Bits rx = tx;
        // 17 errors at symbols 1, 4, ..., 49 of codeword 0, one past what can be corrected.
        for (uint32_t s = 0; s < 17; ++s) hit(rx, I, 0, 3 * s + 1, rng);  // codeword 0 only
        // For I = 1 the last codeword is codeword 0 itself, giving it 18 errors, and the expected
        // ok count I - 1 = 0 still holds.
        hit(rx, I, I - 1, 200, rng);                                       // one more elsewhere
        const Bits received = rx;
        kymo_stage_check_t r{};
        const kymo_stage_t st = stage(KYMO_STAGE_RS, I);
        // A codeword that cannot be decoded still leaves undo returning 0; the failure shows only
        // in the counters.
        ASSERT_EQ(rs_stage_undo(&st, rx.data(), rx.size(), &r, nullptr), 0);
        EXPECT_EQ(r.units, I);
        EXPECT_EQ(r.ok, I - 1);
        // Codeword 0's octets are I * s, all of which must still hold the received bits.
        for (uint32_t s = 0; s < 255; ++s)  // codeword 0 untouched by the decoder
            for (int b = 0; b < 8; ++b)
                EXPECT_EQ(rx[8 * (I * s) + b], received[8 * (I * s) + b]);
    }
}

TEST(ReedSolomon, BurstAcrossOneRowIsOneSymbolPerCodeword) {
    std::mt19937 rng(17);
    for (uint32_t I : {1u, 2u, 3u, 4u, 5u, 8u}) {
        const Bits tx = encoded_block(I, rng);
        Bits rx = tx;
        // 16 consecutive rows of I octets: a burst of 16 * I octets.
        for (size_t b = 8 * I * 40; b < 8 * I * 56; ++b) rx[b] ^= 1;
        kymo_stage_check_t r{};
        const kymo_stage_t st = stage(KYMO_STAGE_RS, I);
        ASSERT_EQ(rs_stage_undo(&st, rx.data(), rx.size(), &r, nullptr), 0);
        EXPECT_EQ(rx, tx);
        EXPECT_EQ(r.symbols, 16 * I);
    }
}

TEST(ReedSolomon, StageRefusals) {
    Bits bits(8 * 2040, 0);
    kymo_stage_check_t r{};
    // Depths 0, 6, 7 and 9 and lengths other than depth * 2040 bits are refused; the accepted
    // depths in the tests above are 1 to 5 and 8.
    struct Case { uint32_t depth; size_t n; } cases[] = {
        {0, 2040}, {1, 2048}, {1, 2032}, {6, 6 * 2040}, {7, 7 * 2040}, {9, 2040}, {2, 2040},
    };
    for (const auto& c : cases) {
        // The buffer is sized to the case's length, with at least one element.
        bits.assign(std::max<size_t>(c.n, 1), 0);
        const kymo_stage_t st = stage(KYMO_STAGE_RS, c.depth);
        EXPECT_EQ(rs_stage_apply(&st, bits.data(), c.n, nullptr), -1) << c.depth << " " << c.n;
        // Undo must refuse the same descriptors as apply.
        EXPECT_EQ(rs_stage_undo(&st, bits.data(), c.n, &r, nullptr), -1);
    }
}
