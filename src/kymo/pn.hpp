// Maximal-length sequence generator: a binary LFSR of 1..64 stages in Galois
// or Fibonacci form, and the table of canonical feedback masks.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/blob.hpp"
#include "core/refusal.hpp"

namespace vx {

inline constexpr int32_t PN_GALOIS = 0;
inline constexpr int32_t PN_FIBONACCI = 1;

// Register widths: any up to PN_MAX_LENGTH; canonical masks for
// KYMO_MLS_MIN_LENGTH .. PN_MAX_LENGTH, indexed by length - KYMO_MLS_MIN_LENGTH.
inline constexpr uint32_t PN_MAX_LENGTH = 64;
inline constexpr uint32_t KYMO_MLS_MIN_LENGTH = 2;
extern const uint64_t kymo_synth_mls_poly[PN_MAX_LENGTH - KYMO_MLS_MIN_LENGTH + 1];

// The table entry for length n, or 0 when the table has none.
uint64_t kymo_mls_poly(uint32_t n);

struct pn_t {
    uint64_t poly;      // feedback mask, masked to the register width
    uint64_t seed;      // initial register value, masked
    uint64_t reg;
    uint64_t reg_mask;  // low `length` bits set
    int32_t lfsr;       // PN_GALOIS or PN_FIBONACCI
    uint64_t fib_taps;  // Fibonacci tap mask ((poly << 1) | 1) & reg_mask; 0 for Galois
    int32_t top_bit;    // length - 1, where Fibonacci feedback enters
};

// Null when pn_check refuses, or on allocation failure. Any lfsr code other
// than PN_FIBONACCI selects the Galois form.
pn_t* pn_create(uint64_t poly, uint64_t seed, uint32_t length, int32_t lfsr);
// False (and why, naming the width `length_name`) when length is 0 or above
// PN_MAX_LENGTH or seed is 0.
bool pn_check(uint64_t seed, uint32_t length, refusal_t* why, const char* length_name = "length");

// One chip (the register's lowest bit), then the register advances.
inline uint8_t pn_next(pn_t* pn) {
    const uint64_t r = pn->reg;
    const uint8_t chip = static_cast<uint8_t>(r & 1u);
    if (pn->lfsr == PN_FIBONACCI) {
        const uint64_t fb = static_cast<uint64_t>(__builtin_parityll(r & pn->fib_taps));
        pn->reg = (fb << pn->top_bit) | (r >> 1);
    } else {
        pn->reg = ((r >> 1) ^ (pn->poly & (0 - static_cast<uint64_t>(chip)))) & pn->reg_mask;
    }
    return chip;
}

// Writes min(n, cap) chips (bytes 0 or 1) to out; returns the count written.
uint64_t pn_generate(pn_t* pn, uint64_t n, uint8_t* out, uint64_t cap);
void pn_reset(pn_t* pn);
// The generator imposes no bound of its own on a request: always 0.
uint64_t pn_max_out(const pn_t* pn);
size_t pn_state_bytes(const pn_t* pn);
void pn_get_state(const pn_t* pn, uint8_t* dst);
// Replaces the register only; -4 (nothing changed) for a foreign blob.
int pn_set_state(pn_t* pn, const uint8_t* src, size_t len);
bool pn_state_valid(const pn_t* pn, const uint8_t* src, size_t len);
// The four blob functions, for a core that nests this blob in its own.
inline constexpr blob::Part<pn_t> kPnState{pn_state_bytes, pn_get_state,
                                           pn_state_valid, pn_set_state};
void pn_destroy(pn_t* pn);

}  // namespace vx
