/*
 * Builds and drives the LFSR declared in pn.hpp. pn_create validates the width and seed through
 * pn_check, masks poly and seed to the register width, and precomputes the Fibonacci tap mask.
 * pn_next then advances the register one chip at a time. pn_reset returns the register to the
 * stored seed. The state functions save and restore only the register through the PnBlob layout,
 * so the polynomial, width and form must already match on the restoring generator.
 */
#include "kymo/pn.hpp"


#include "core/blob.hpp"
#include "core/make_core.hpp"
#include "core/status.hpp"

namespace vx {

namespace {
// Blob description for the state functions: fields() visits only reg, so the mask, seed and form
// are not part of the saved state.
struct PnBlob {
    static constexpr char kMagic[4] = {'P', 'N', '_', '_'};
    static constexpr uint16_t kLayout = 1;
    template <class Io, class P>
    static void fields(Io& io, P& pn) {
        io.u64(pn.reg);
    }
};

// Low `length` bits set, so length 5 gives 0x1F. Width 64 is handled separately because shifting a
// 64-bit 1 by 64 is undefined.
uint64_t low_bits(uint32_t length) {
    return length >= 64 ? ~uint64_t{0} : (uint64_t{1} << length) - 1;
}
}  // namespace

// One mask per width, indexed by width minus KYMO_MLS_MIN_LENGTH. Each trailing comment gives the
// widths covered by that row.
const uint64_t kymo_synth_mls_poly[PN_MAX_LENGTH - KYMO_MLS_MIN_LENGTH + 1] = {
    0x3,                0x5,                0x9,                0x12,               // 2..5
    0x21,               0x41,               0x8E,               0x108,              // 6..9
    0x204,              0x402,              0x829,              0x100D,             // 10..13
    0x2015,             0x4001,             0x8016,             0x10004,            // 14..17
    0x20013,            0x40013,            0x80004,            0x100002,           // 18..21
    0x200001,           0x400010,           0x80000D,           0x1000004,          // 22..25
    0x2000023,          0x4000013,          0x8000004,          0x10000002,         // 26..29
    0x20000029,         0x40000004,         0x80000057,         0x100000029,        // 30..33
    0x200000073,        0x400000002,        0x80000003B,        0x100000001F,       // 34..37
    0x2000000031,       0x4000000008,       0x800000001C,       0x10000000004,      // 38..41
    0x2000000001F,      0x4000000002C,      0x80000000032,      0x10000000000D,     // 42..45
    0x200000000097,     0x400000000010,     0x80000000005B,     0x1000000000038,    // 46..49
    0x200000000000E,    0x4000000000025,    0x8000000000004,    0x10000000000023,   // 50..53
    0x2000000000003E,   0x40000000000023,   0x8000000000004A,   0x100000000000016,  // 54..57
    0x200000000000031,  0x40000000000003D,  0x800000000000001,  0x1000000000000013, // 58..61
    0x2000000000000034, 0x4000000000000001, 0x800000000000000D,                     // 62..64
};

uint64_t kymo_mls_poly(uint32_t n) {
    // Widths 0, 1 and above 64 have no entry and give 0, which callers treat as having no built-in
    // mask.
    if (n < KYMO_MLS_MIN_LENGTH || n > PN_MAX_LENGTH) return 0;
    return kymo_synth_mls_poly[n - KYMO_MLS_MIN_LENGTH];
}

bool pn_check(uint64_t seed, uint32_t length, refusal_t* why, const char* length_name) {
    if (length == 0 || length > PN_MAX_LENGTH)
        return refuse(why, "%s must be 1 .. %u, got %u", length_name, PN_MAX_LENGTH, length);
    if (seed == 0) return refuse(why, "seed must be non-zero, got 0");
    return true;
}

pn_t* pn_create(uint64_t poly, uint64_t seed, uint32_t length, int32_t lfsr) {
    // No refusal sink is passed, so the reason is dropped and only the null result reports
    // failure.
    if (!pn_check(seed, length, nullptr)) return nullptr;
    pn_t* pn = make_core<pn_t>();
    if (pn == nullptr) return nullptr;
    pn->reg_mask = low_bits(length);
    pn->poly = poly & pn->reg_mask;
    pn->seed = seed & pn->reg_mask;
    pn->reg = pn->seed;
    pn->lfsr = lfsr == PN_FIBONACCI ? PN_FIBONACCI : PN_GALOIS;
    pn->top_bit = static_cast<int32_t>(length - 1);
    // Fibonacci taps are poly shifted up one with bit 0 added, then masked. For width 4 and poly
    // 0x9: (0x12 | 1) & 0xF = 0x3.
    if (pn->lfsr == PN_FIBONACCI) pn->fib_taps = ((pn->poly << 1) | 1u) & pn->reg_mask;
    return pn;
}

uint64_t pn_generate(pn_t* pn, uint64_t n, uint8_t* out, uint64_t cap) {
    // Clamping to cap keeps writes inside the caller's buffer even when n is larger.
    const uint64_t m = n < cap ? n : cap;
    for (uint64_t i = 0; i < m; ++i) out[i] = pn_next(pn);
    return m;
}

void pn_reset(pn_t* pn) { pn->reg = pn->seed; }

uint64_t pn_max_out(const pn_t*) { return 0; }

size_t pn_state_bytes(const pn_t* pn) { return blob::state_bytes<PnBlob>(*pn); }

void pn_get_state(const pn_t* pn, uint8_t* dst) { blob::get_state<PnBlob>(*pn, dst); }

int pn_set_state(pn_t* pn, const uint8_t* src, size_t len) {
    return blob::set_state<PnBlob>(*pn, src, len);
}

bool pn_state_valid(const pn_t* pn, const uint8_t* src, size_t len) {
    return blob::state_valid<PnBlob>(*pn, src, len);
}

void pn_destroy(pn_t* pn) { delete pn; }

}  // namespace vx
