// The synthesiser's nested state blob: its scalar fields, the presence of each
// component, then each present component's own complete blob.
#include "core/blob.hpp"
#include "core/status.hpp"
#include "kymo/synth.hpp"

namespace vx {

namespace {

struct SynthBlob {
    static constexpr char kMagic[4] = {'K', 'Y', 'M', 'S'};
    static constexpr uint16_t kLayout = 2;
    template <class Io, class S>
    static void fields(Io& io, S& s) {
        io.u32(s.sym_pos);
        io.f32(s.cur_re);
        io.f32(s.cur_im);
        io.u64(s.pattern_pos);
        io.u64(s.symbols_pos);
        io.f64(s.chirp_phase);
        io.u64(s.chirp_n);
        io.u64(s.chip_count);
        io.u64(s.last_symbol);
        io.u8(s.held_bit);
        io.u8(s.interp_primed);
        // A restore needs the same components as the synthesiser that wrote the blob.
        for (const bool present : {s.fir != nullptr, s.interp != nullptr, s.lo != nullptr,
                                   s.awgn != nullptr, s.pn != nullptr})
            io.u8(present, blob::equals(uint8_t{present}));
        if (s.fir) io.nested(s.fir, kFirState);
        if (s.interp) io.nested(s.interp, kResampState);
        if (s.lo) io.nested(s.lo, kLoState);
        if (s.awgn) io.nested(s.awgn, kAwgnState);
        if (s.pn) io.nested(s.pn, kPnState);
    }
};

}  // namespace

size_t kymo_synth_state_bytes(const kymo_synth_t* s) { return blob::state_bytes<SynthBlob>(*s); }

void kymo_synth_get_state(const kymo_synth_t* s, uint8_t* dst) {
    blob::get_state<SynthBlob>(*s, dst);
}

int kymo_synth_set_state(kymo_synth_t* s, const uint8_t* src, size_t len) {
    return blob::set_state<SynthBlob>(*s, src, len);
}

}  // namespace vx
