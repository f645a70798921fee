#include "kymo/kymo_seq.hpp"

namespace vx {

uint64_t kymo_seq_generate(const kymo_seq_t* seq, uint8_t* out, uint64_t n) {
    if (seq == nullptr || out == nullptr) return 0;
    switch (seq->kind) {
    case KYMO_SEQ_LITERAL: {
        if (seq->data == nullptr || seq->len < n) return 0;
        for (uint64_t i = 0; i < n; ++i) out[i] = seq->data[i] & 1u;
        return n;
    }
    case KYMO_SEQ_DOTTED:
        for (uint64_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(~i & 1u);
        return n;
    default:
        return 0;
    }
}

}  // namespace vx
