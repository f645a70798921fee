/*
 * Produces the first n bits of a sequence description by dispatching on its kind. Literal bits are
 * copied. The PN and Gold kinds build a fresh generator from the stored settings, run it once and
 * free it, and the dotted pattern is computed directly. Because a generator is created anew on
 * each call, generated kinds always restart from their initial state.
 */
#include "kymo/kymo_seq.hpp"

#include "kymo/gold.hpp"
#include "kymo/pn.hpp"

namespace vx {

uint64_t kymo_seq_generate(const kymo_seq_t* seq, uint8_t* out, uint64_t n) {
    if (seq == nullptr || out == nullptr) return 0;
    switch (seq->kind) {
    case KYMO_SEQ_LITERAL: {
        if (seq->data == nullptr || seq->len < n) return 0;
        for (uint64_t i = 0; i < n; ++i) out[i] = seq->data[i] & 1u;
        return n;
    }
    case KYMO_SEQ_PN: {
        const uint64_t poly = seq->poly != 0 ? seq->poly : kymo_mls_poly(seq->reg_bits);
        // Zero seeds become 1 here because pn_check refuses a zero seed and creation would fail.
        pn_t* pn = pn_create(poly, seq->seed != 0 ? seq->seed : 1, seq->reg_bits,
                             static_cast<int32_t>(seq->lfsr));
        if (pn == nullptr) return 0;
        const uint64_t got = pn_generate(pn, n, out, n);
        pn_destroy(pn);
        return got;
    }
    case KYMO_SEQ_GOLD: {
        gold_t* g = gold_create(seq->taps_a, seq->seed_a != 0 ? seq->seed_a : 1, seq->taps_b,
                                seq->seed_b != 0 ? seq->seed_b : 1, seq->reg_bits);
        if (g == nullptr) return 0;
        const uint64_t got = gold_generate(g, n, out, n);
        gold_destroy(g);
        return got;
    }
    case KYMO_SEQ_DOTTED:
        // ~i & 1 is 1 for even i, so the output reads 1,0,1,0 starting at index 0.
        for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(~i & 1u);
        return n;
    default:
        return 0;
    }
}

}  // namespace vx
