/*
 * Implements Reed-Solomon coding over GF(2^symsize), with a configurable codec and a fixed CCSDS
 * instance built once in g_tables. init_codec fills the log and antilog tables, the generator
 * polynomial and precomputed syndrome exponents. rs_encode divides by the generator, and rs_decode
 * runs syndromes, Berlekamp-Massey, a Chien search and Forney. The CCSDS wrappers convert each
 * octet through a bit matrix on the way in and out, the interleaved forms spread depth codewords
 * symbol by symbol over a block, and the stage functions apply this to one bit per byte.
 */
#include "kymo/ccsds_rs.hpp"

#include <cstring>
#include <mutex>
#include <numeric>
#include <vector>

#include "core/make_core.hpp"

namespace vx {
namespace {

// Multiplies through logarithms. The sum of two logs reaches at most 2 nn - 2, which alpha_to
// covers because it is extended past nn.
uint8_t gf_mul(const rs_codec_t* rs, unsigned a, unsigned b) {
    if (a == 0 || b == 0) return 0;
    return static_cast<uint8_t>(rs->alpha_to[rs->index_of[a] + rs->index_of[b]]);
}

// alpha^e for any non-negative exponent.
unsigned gf_pow(const rs_codec_t* rs, uint64_t e) { return rs->alpha_to[e % rs->nn]; }

// Rows of the dual-basis conversions: bit 7 of the octet selects row 0.
constexpr uint8_t kDualToConvRows[8] = {0xC5, 0x42, 0x2E, 0xFD, 0xF0, 0x79, 0xAC, 0xCC};
// build_matrix turns each row set into a 256-entry table, one per direction.
constexpr uint8_t kConvToDualRows[8] = {0x8D, 0xEF, 0xEC, 0x86, 0xFA, 0x99, 0xAF, 0x7B};

// Holds the codec and both conversion tables of the fixed instance, written once by init_tables.
struct Tables {
    rs_codec_t codec;
    uint8_t dual_to_conv[256];
    uint8_t conv_to_dual[256];
};

Tables g_tables;
// call_once in tables() makes the first caller build g_tables and every other caller wait for it.
std::once_flag g_once;

void build_matrix(const uint8_t (&rows)[8], uint8_t* table) {
    for (unsigned x = 0; x < 256; ++x) {
        uint8_t v = 0;
        // Each set input bit XORs in one row, which is a GF(2) matrix product: x = 0x81 gives
        // rows[0] ^ rows[7].
        for (int r = 0; r < 8; ++r)
            if (x >> (7 - r) & 1u) v ^= rows[r];
        table[x] = v;
    }
}

bool init_codec(rs_codec_t* rs, uint32_t symsize, uint32_t gfpoly, uint32_t nroots, uint32_t fcr,
                uint32_t prim) {
    // Symbols must fit in the uint8 words and the fixed tables used below.
    if (symsize < 2 || symsize > 8) return false;
    const uint32_t size = 1u << symsize, nn = size - 1;
    // gfpoly is given without the x^symsize term, which the reduction mask drops, so it must be
    // odd and below size.
    if ((gfpoly & 1u) == 0 || gfpoly >= size) return false;
    // An even count of at most 64 roots fits the 64-entry work arrays of rs_encode and rs_decode.
    // nroots below nn leaves at least one information symbol.
    if (nroots % 2 != 0 || nroots < 2 || nroots > 64 || nroots >= nn) return false;
    // prim coprime with nn makes alpha^prim another generator, so the root powers below are
    // distinct.
    if (prim == 0 || std::gcd(prim, nn) != 1) return false;
    *rs = rs_codec_t{};
    rs->symsize = symsize;
    rs->nn = nn;
    rs->nroots = nroots;
    rs->fcr = fcr;
    rs->prim = prim;
    // nn marks a log not yet set; index_of[0] keeps it as the log of zero.
    for (uint32_t i = 0; i < size; ++i) rs->index_of[i] = static_cast<uint16_t>(nn);
    uint32_t sr = 1;
    for (uint32_t i = 0; i < nn; ++i) {
        // Meeting an element already logged before nn steps means alpha's order is below nn.
        if (rs->index_of[sr] != nn) return false;  // came back early: not primitive
        rs->index_of[sr] = static_cast<uint16_t>(i);
        rs->alpha_to[i] = static_cast<uint16_t>(sr);
        sr <<= 1;
        // Shifting multiplies by alpha; when the x^symsize bit appears, XOR with gfpoly and the
        // mask reduce it.
        if (sr & size) sr = (sr ^ gfpoly) & nn;
    }
    // After nn steps alpha must be back at 1.
    if (sr != 1) return false;
    // Entries nn to 2 nn repeat the cycle, so a sum of two logs can index the table without a
    // modulo.
    for (uint32_t i = nn; i < 2 * nn + 1; ++i) rs->alpha_to[i] = rs->alpha_to[i - nn];
    // g(x) = prod (x - alpha^(prim (fcr + j)))
    rs->genpoly[0] = 1;
    // Each step multiplies genpoly by (x + root). It works from the top coefficient down, so
    // genpoly[i - 1] still holds its old value when read.
    for (uint32_t j = 0; j < nroots; ++j) {
        const unsigned root = gf_pow(rs, static_cast<uint64_t>(prim) * (fcr + j));
        rs->genpoly[j + 1] = 1;
        for (uint32_t i = j; i > 0; --i)
            rs->genpoly[i] = rs->genpoly[i - 1] ^ gf_mul(rs, rs->genpoly[i], root);
        rs->genpoly[0] = gf_mul(rs, rs->genpoly[0], root);
    }
    // syn_pow[s][i] is the log of root_i^(nn - 1 - s), so each syndrome term becomes one table
    // lookup; symbol 0 is the highest power of x.
    for (uint32_t i = 0; i < nroots; ++i) {
        const uint64_t log_root = (static_cast<uint64_t>(prim) * (fcr + i)) % nn;
        for (uint32_t s = 0; s < nn; ++s)
            rs->syn_pow[s][i] = static_cast<uint8_t>(log_root * (nn - 1 - s) % nn);
    }
    return true;
}

void init_tables() {
    // Symbol size 8 and 32 roots give nn = 255 and 223 information symbols.
    init_codec(&g_tables.codec, 8, 0x87, 32, 112, 11);
    build_matrix(kDualToConvRows, g_tables.dual_to_conv);
    build_matrix(kConvToDualRows, g_tables.conv_to_dual);
}

const Tables& tables() {
    std::call_once(g_once, init_tables);
    return g_tables;
}

// Packs eight bytes per octet, first byte to bit 7, keeping only bit 0 of each.
void pack_octets(const uint8_t* bits, uint64_t octets, uint8_t* out) {
    for (uint64_t i = 0; i < octets; ++i) {
        const uint8_t* b = bits + 8 * i;
        out[i] = static_cast<uint8_t>((b[0] & 1) << 7 | (b[1] & 1) << 6 | (b[2] & 1) << 5 |
                                      (b[3] & 1) << 4 | (b[4] & 1) << 3 | (b[5] & 1) << 2 |
                                      (b[6] & 1) << 1 | (b[7] & 1));
    }
}

void unpack_octets(const uint8_t* octets, uint64_t n, uint8_t* bits) {
    for (uint64_t i = 0; i < n; ++i)
        for (int b = 0; b < 8; ++b) bits[8 * i + b] = static_cast<uint8_t>(octets[i] >> (7 - b) & 1);
}

// Depth of a stage whose cover is a whole number of interleaved codewords, or 0.
uint32_t stage_depth(const kymo_stage_t* stage, const uint8_t* bits, uint64_t n) {
    if (stage == nullptr || bits == nullptr) return 0;
    const uint32_t I = stage->depth;
    // The bit count must be exactly depth codewords of 255 octets; depth 2 needs 4080 bits.
    if (I < 1 || I > 8 || n != static_cast<uint64_t>(I) * CCSDS_RS_N * 8) return 0;
    return I;
}

}  // namespace

rs_codec_t* rs_create(uint32_t symsize, uint32_t gfpoly, uint32_t nroots, uint32_t fcr,
                      uint32_t prim) {
    auto* rs = make_core<rs_codec_t>();
    // Returns null on allocation failure or on arguments that init_codec refuses.
    if (rs != nullptr && !init_codec(rs, symsize, gfpoly, nroots, fcr, prim)) {
        delete rs;
        return nullptr;
    }
    return rs;
}

void rs_free(rs_codec_t* rs) { delete rs; }

// Encodes systematically. The remainder of info x^R divided by genpoly is fed one symbol per step
// through the LFSR in rem, with info[0] the highest power. check receives the remainder highest
// coefficient first.
void rs_encode(const rs_codec_t* rs, const uint8_t* info, uint8_t* check) {
    const uint32_t R = rs->nroots, k = rs->nn - R;
    uint8_t rem[64] = {};  // rem[i]: coefficient of x^i of the running remainder
    for (uint32_t s = 0; s < k; ++s) {
        const unsigned fb = info[s] ^ rem[R - 1];
        for (uint32_t i = R - 1; i > 0; --i)
            rem[i] = static_cast<uint8_t>(rem[i - 1] ^ gf_mul(rs, fb, rs->genpoly[i]));
        rem[0] = gf_mul(rs, fb, rs->genpoly[0]);
    }
    for (uint32_t l = 0; l < R; ++l) check[l] = rem[R - 1 - l];
}

// Corrects word (nn symbols, word[0] the highest power) in place. It returns the number of symbols
// corrected, 0 when every syndrome is zero, or -1 when the word is beyond repair. word is written
// only after every check has passed.
int rs_decode(const rs_codec_t* rs, uint8_t* word) {
    const uint32_t nn = rs->nn, R = rs->nroots;
    // S_i = sum over symbols of r_s root_i^(nn - 1 - s); symbols outermost so the
    // roots accumulate independently.
    unsigned S[64] = {};
    for (uint32_t s = 0; s < nn; ++s) {
        // Zero symbols add nothing and have no logarithm.
        if (word[s] == 0) continue;
        const unsigned lr = rs->index_of[word[s]];
        const uint8_t* w = rs->syn_pow[s];
        for (uint32_t i = 0; i < R; ++i) S[i] ^= rs->alpha_to[lr + w[i]];
    }
    bool clean = true;
    for (uint32_t i = 0; i < R; ++i) clean = clean && S[i] == 0;
    if (clean) return 0;

    // Berlekamp-Massey: error locator lambda(x) of degree L.
    unsigned lambda[130] = {1}, B[130] = {1}, T[130];
    uint32_t L = 0, m = 1;
    unsigned b = 1;
    for (uint32_t r = 0; r < R; ++r) {
        unsigned d = S[r];
        // d is the discrepancy between S[r] and what the current lambda predicts.
        for (uint32_t i = 1; i <= L; ++i) d ^= gf_mul(rs, lambda[i], S[r - i]);
        if (d == 0) {
            ++m;
            continue;
        }
        // coef = d / b
        const unsigned coef = rs->alpha_to[(rs->index_of[d] + nn - rs->index_of[b]) % nn];
        std::memcpy(T, lambda, sizeof T);
        // The update lambda <- lambda - (d/b) x^m B spans the whole 130-entry array.
        for (uint32_t i = 0; i + m < 130; ++i) lambda[i + m] ^= gf_mul(rs, coef, B[i]);
        // When 2L <= r, the locator length grows, the old lambda becomes the new B and b becomes
        // d.
        if (2 * L <= r) {
            L = r + 1 - L;
            std::memcpy(B, T, sizeof B);
            b = d;
            m = 1;
        } else {
            ++m;
        }
    }
    // More than R/2 errors cannot be corrected, and L = 0 with nonzero syndromes is inconsistent.
    if (L == 0 || L > R / 2) return -1;
    // Any nonzero coefficient above L means lambda is not of degree L.
    for (uint32_t i = L + 1; i < 130; ++i)
        if (lambda[i] != 0) return -1;

    // Chien search over every position; position p is the coefficient of x^p.
    uint32_t where[64];
    uint32_t found = 0;
    for (uint32_t p = 0; p < nn; ++p) {
        // This is the log of X^-1 with X = alpha^(prim p), reduced to the range 0 to nn - 1.
        const uint64_t lx = (nn - (static_cast<uint64_t>(rs->prim) * p) % nn) % nn;  // log X^-1
        unsigned v = 0;
        for (uint32_t j = 0; j <= L; ++j)
            if (lambda[j]) v ^= rs->alpha_to[(rs->index_of[lambda[j]] + j * lx) % nn];
        if (v == 0) {
            // More roots than the degree, or fewer at the end, means the locator does not fit the
            // word.
            if (found == L) return -1;
            where[found++] = p;
        }
    }
    if (found != L) return -1;

    // Forney: e = X^(1 - fcr) omega(X^-1) / lambda'(X^-1), omega = S lambda mod x^R.
    unsigned omega[64];
    // omega = S lambda, truncated to degree R - 1.
    for (uint32_t i = 0; i < R; ++i) {
        unsigned v = 0;
        for (uint32_t j = 0; j <= i && j <= L; ++j) v ^= gf_mul(rs, S[i - j], lambda[j]);
        omega[i] = v;
    }
    unsigned mag[64];
    for (uint32_t k = 0; k < L; ++k) {
        const uint64_t lX = (static_cast<uint64_t>(rs->prim) * where[k]) % nn;
        const uint64_t lXinv = (nn - lX) % nn;
        unsigned num = 0, den = 0;
        for (uint32_t i = 0; i < R; ++i)
            if (omega[i]) num ^= rs->alpha_to[(rs->index_of[omega[i]] + i * lXinv) % nn];
        // In characteristic 2 the formal derivative keeps only odd powers: j lambda_j x^(j-1) for
        // odd j.
        for (uint32_t j = 1; j <= L; j += 2)
            if (lambda[j]) den ^= rs->alpha_to[(rs->index_of[lambda[j]] + (j - 1) * lXinv) % nn];
        if (den == 0) return -1;
        // The X^(1 - fcr) factor as a log: fcr = 112 with nn = 255 gives 144.
        const uint64_t one_minus_fcr = (nn + 1 - rs->fcr % nn) % nn;
        const uint64_t lscale = (lX * one_minus_fcr) % nn;
        if (num == 0) return -1;  // a located error of magnitude zero: not a valid decode
        mag[k] = rs->alpha_to[(rs->index_of[num] + lscale + nn - rs->index_of[den]) % nn];
    }
    // Position p is the coefficient of x^p, which is symbol nn - 1 - p.
    for (uint32_t k = 0; k < L; ++k) word[nn - 1 - where[k]] ^= static_cast<uint8_t>(mag[k]);
    return static_cast<int>(L);
}

// Each accessor goes through tables(), so the first use builds the shared tables.
const rs_codec_t* ccsds_rs_codec() { return &tables().codec; }
uint8_t ccsds_dual_to_conv(uint8_t x) { return tables().dual_to_conv[x]; }
uint8_t ccsds_conv_to_dual(uint8_t x) { return tables().conv_to_dual[x]; }

void ccsds_rs_encode(const uint8_t* info, uint8_t* check) {
    const Tables& t = tables();
    // Octets are converted into the codec's representation before encoding, and the check symbols
    // are converted back.
    uint8_t conv[CCSDS_RS_K], chk[32];
    for (uint32_t i = 0; i < CCSDS_RS_K; ++i) conv[i] = t.dual_to_conv[info[i]];
    rs_encode(&t.codec, conv, chk);
    for (uint32_t l = 0; l < 32; ++l) check[l] = t.conv_to_dual[chk[l]];
}

int ccsds_rs_decode(uint8_t* word) {
    const Tables& t = tables();
    uint8_t conv[CCSDS_RS_N];
    for (uint32_t i = 0; i < CCSDS_RS_N; ++i) conv[i] = t.dual_to_conv[word[i]];
    const int rc = rs_decode(&t.codec, conv);
    // Only a corrected word is converted back and written; on 0 or -1 word is left untouched.
    if (rc > 0)
        for (uint32_t i = 0; i < CCSDS_RS_N; ++i) word[i] = t.conv_to_dual[conv[i]];
    return rc;
}

// Depths 1 to 5 and 8 are accepted; 0, 6 and 7 are refused.
bool ccsds_rs_depth_ok(uint32_t depth) { return (depth >= 1 && depth <= 5) || depth == 8; }

uint64_t ccsds_rs_encode_interleaved(const uint8_t* info, uint32_t depth, uint8_t* out) {
    if (!ccsds_rs_depth_ok(depth) || info == nullptr || out == nullptr) return 0;
    const uint32_t I = depth;
    // memmove lets out overlap info or be the same buffer.
    if (out != info) std::memmove(out, info, static_cast<size_t>(I) * CCSDS_RS_K);
    uint8_t cw[CCSDS_RS_K], check[32];
    for (uint32_t j = 0; j < I; ++j) {
        for (uint32_t s = 0; s < CCSDS_RS_K; ++s) cw[s] = out[I * s + j];
        ccsds_rs_encode(cw, check);
        for (uint32_t l = 0; l < 32; ++l) out[I * (CCSDS_RS_K + l) + j] = check[l];
    }
    return static_cast<uint64_t>(I) * CCSDS_RS_N;
}

uint64_t ccsds_rs_decode_interleaved(uint8_t* block, uint32_t depth, ccsds_rs_summary_t* summary) {
    if (!ccsds_rs_depth_ok(depth) || block == nullptr) return 0;
    const uint32_t I = depth;
    // A failed codeword is counted and left as received.
    ccsds_rs_summary_t sum{I, 0, 0, 0};
    uint8_t cw[CCSDS_RS_N];
    for (uint32_t j = 0; j < I; ++j) {
        for (uint32_t s = 0; s < CCSDS_RS_N; ++s) cw[s] = block[I * s + j];
        const int rc = ccsds_rs_decode(cw);
        if (rc < 0) {
            ++sum.failed;
        } else if (rc > 0) {
            for (uint32_t s = 0; s < CCSDS_RS_N; ++s) block[I * s + j] = cw[s];
            ++sum.corrected;
            sum.symbols += static_cast<uint32_t>(rc);
        }
    }
    if (summary != nullptr) *summary = sum;
    return static_cast<uint64_t>(I) * CCSDS_RS_K;
}

int rs_stage_apply(const kymo_stage_t* stage, uint8_t* bits, uint64_t n, void*) {
    const uint32_t I = stage_depth(stage, bits, n);
    if (I == 0) return -1;
    uint8_t block[8 * CCSDS_RS_N];
    pack_octets(bits, static_cast<uint64_t>(I) * CCSDS_RS_K, block);
    // Depth 6 or 7 passes stage_depth but is refused here, giving -1.
    if (ccsds_rs_encode_interleaved(block, I, block) == 0) return -1;
    unpack_octets(block, static_cast<uint64_t>(I) * CCSDS_RS_N, bits);
    return 0;
}

int rs_stage_undo(const kymo_stage_t* stage, uint8_t* bits, uint64_t n,
                  kymo_stage_check_t* result, void*) {
    const uint32_t I = stage_depth(stage, bits, n);
    if (I == 0) return -1;
    uint8_t block[8 * CCSDS_RS_N];
    pack_octets(bits, static_cast<uint64_t>(I) * CCSDS_RS_N, block);
    ccsds_rs_summary_t sum;
    if (ccsds_rs_decode_interleaved(block, I, &sum) == 0) return -1;
    // Bits are rewritten from the whole block, which leaves codewords that failed as they were
    // received.
    unpack_octets(block, static_cast<uint64_t>(I) * CCSDS_RS_N, bits);
    if (result != nullptr)
        *result = kymo_stage_check_t{I, I - sum.failed, sum.corrected, sum.symbols, 1};
    return 0;
}

}  // namespace vx
