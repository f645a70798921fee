// Where a run of bits comes from: a literal array, a PN or Gold generator with
// its settings, or a dotted 1,0,1,0 pattern. Shared by frame fields and the
// synthesiser's DSSS burst.
#pragma once
#include <cstdint>

namespace vx {

enum kymo_seq_kind_t : uint32_t {
    KYMO_SEQ_LITERAL = 0,
    KYMO_SEQ_PN = 1,
    KYMO_SEQ_GOLD = 2,
    KYMO_SEQ_DOTTED = 3,
};

struct kymo_seq_t {
    uint32_t kind;         // kymo_seq_kind_t
    uint64_t len;          // literal: bits in data; generated kinds: bits to generate
    const uint8_t* data;   // literal bits, one per byte (lowest bit counts); else null
    uint64_t poly;         // pn: feedback mask, 0 = the maximal-length mask for reg_bits
    uint64_t seed;         // pn: initial register, 0 reads as 1
    uint32_t reg_bits;     // pn and gold: register width
    uint32_t lfsr;         // pn: 0 galois, 1 fibonacci
    uint64_t taps_a, seed_a;  // gold: first register
    uint64_t taps_b, seed_b;  // gold: second register
};

// Writes the first `n` bits of `seq` from its initial state into `out` (0 or 1
// each) and returns how many were written: `n`, or fewer when the sequence
// cannot be produced (a literal without data or shorter than `n`, a generator
// that cannot be created, an unknown kind).
uint64_t kymo_seq_generate(const kymo_seq_t* seq, uint8_t* out, uint64_t n);

}  // namespace vx
