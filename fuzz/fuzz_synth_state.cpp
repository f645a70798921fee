// Restores arbitrary bytes as synthesiser state blobs (with every component
// present in some configuration) and as PN, Gold and noise blobs, then runs
// each: a refused blob must change nothing, an accepted one must never lead to
// an out-of-bounds access.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kymo/awgn.hpp"
#include "kymo/gold.hpp"
#include "kymo/pn.hpp"
#include "kymo/synth.hpp"

using namespace vx;

namespace {

kymo_synth_t* make(uint8_t pick) {
    switch (pick % 5) {
    case 0: {  // oscillator, FIR shaping, noise, PN
        kymo_synth_t* s = kymo_synth_create(KYMO_SYNTH_BPSK, 1e3, 10.0, 10.0, 0, 1, 3, 7, 0, 0, 0);
        const float taps[7] = {0.1f, 0.2f, 0.4f, 1.0f, 0.4f, 0.2f, 0.1f};
        kymo_synth_set_rrc(s, taps, 7);
        return s;
    }
    case 1: {  // interpolator, PN
        kymo_synth_t* s = kymo_synth_create(KYMO_SYNTH_QPSK, 1e3, 0.0, 100.0, 0, 1, 4, 9, 0, 1, 0);
        const float taps[9] = {0.1f, 0.2f, 0.4f, 0.8f, 1.0f, 0.8f, 0.4f, 0.2f, 0.1f};
        kymo_synth_set_rrc(s, taps, 9);
        return s;
    }
    case 2: {  // bits pattern
        kymo_synth_t* s = kymo_synth_create(KYMO_SYNTH_BITS, 1e3, 1.0, 100.0, 0, 0, 2, 7, 0, 0, 0);
        const uint8_t bits[5] = {1, 0, 1, 1, 0};
        kymo_synth_set_bits(s, bits, 5, 2);
        return s;
    }
    case 3: {  // continuous DSSS with prbs data and a window
        kymo_synth_t* s = kymo_synth_create(KYMO_SYNTH_DSSS, 1e3, 0.0, 20.0, 0, 0, 1, 7, 0, 0, 0);
        const uint8_t code[4] = {0, 1, 1, 0};
        kymo_synth_set_dsss_cont(s, code, 4, 1.5, KYMO_DSSS_DATA_PRBS, nullptr, 0);
        kymo_synth_set_dsss_window(s, 1, 3);
        return s;
    }
    default: {  // symbols and a pinned chirp share nothing but the scalar fields
        kymo_synth_t* s = kymo_synth_create(KYMO_SYNTH_SYMBOLS, 1e3, 0.0, 100.0, 0, 0, 3, 7, 0, 0, 0);
        const cf32 sym[3] = {{1, 0}, {0, 1}, {-1, 0}};
        kymo_synth_set_symbols(s, sym, 3);
        return s;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    const uint8_t* blob = data + 1;
    const size_t len = size - 1;
    std::vector<cf32> out(300);
    if (pick < 200) {
        kymo_synth_t* s = make(pick);
        if (s == nullptr) return 0;
        std::vector<uint8_t> before(kymo_synth_state_bytes(s)), after(before.size());
        kymo_synth_get_state(s, before.data());
        // Also try the blob padded or cut to this synthesiser's exact size, and
        // this synthesiser's own blob with the input XORed into its payload.
        std::vector<uint8_t> fitted(blob, blob + len);
        fitted.resize(before.size());
        std::vector<uint8_t> mutated = before;
        for (size_t i = 0; i < len; ++i) mutated[16 + i % (mutated.size() - 16)] ^= blob[i];
        for (const std::vector<uint8_t>& b :
             {std::vector<uint8_t>(blob, blob + len), fitted, mutated}) {
            kymo_synth_get_state(s, before.data());
            if (kymo_synth_set_state(s, b.data(), b.size()) != 0) {
                kymo_synth_get_state(s, after.data());
                if (before != after) __builtin_trap();
            }
        }
        kymo_synth_steps(s, out.data(), out.size());
        kymo_synth_destroy(s);
    } else if (pick < 220) {
        pn_t* pn = pn_create(0x41, 1, 7, pick & 1);
        uint8_t chips[64];
        if (pn_set_state(pn, blob, len) == 0) pn_generate(pn, 64, chips, 64);
        pn_destroy(pn);
    } else if (pick < 240) {
        gold_t* g = gold_create(934, 350, 567, 73, 10);
        uint8_t chips[64];
        if (gold_set_state(g, blob, len) == 0) gold_generate(g, 64, chips, 64);
        gold_destroy(g);
    } else {
        kymo_awgn_t* g = kymo_awgn_create(pick, 1.0f);
        if (kymo_awgn_set_state(g, blob, len) == 0) kymo_awgn_generate(g, 64, out.data(), 64);
        kymo_awgn_destroy(g);
    }
    return 0;
}
