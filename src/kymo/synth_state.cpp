// The synthesiser's nested state blob: its scalar fields, the presence of each
// component, then each present component's own complete blob.
#include <vector>

#include "core/blob.hpp"
#include "core/status.hpp"
#include "kymo/synth.hpp"

namespace vx {

namespace {

constexpr char kMagic[4] = {'K', 'Y', 'M', 'S'};
constexpr uint16_t kLayout = 2;
constexpr size_t kFixedBytes = 83;
constexpr size_t kFlagsAt = 78;

// One present-or-absent component, seen through its blob functions.
struct Part {
    bool present;
    size_t (*bytes)(const kymo_synth_t*);
    void (*get)(const kymo_synth_t*, uint8_t*);
    int (*set)(kymo_synth_t*, const uint8_t*, size_t);
};

Part parts_of(const kymo_synth_t* s, int i) {
    switch (i) {
    case 0:
        return {s->fir != nullptr, [](const kymo_synth_t* x) { return fir_state_bytes(x->fir); },
                [](const kymo_synth_t* x, uint8_t* d) { fir_get_state(x->fir, d); },
                [](kymo_synth_t* x, const uint8_t* b, size_t n) { return fir_set_state(x->fir, b, n); }};
    case 1:
        return {s->interp != nullptr,
                [](const kymo_synth_t* x) { return resamp_state_bytes(x->interp); },
                [](const kymo_synth_t* x, uint8_t* d) { resamp_get_state(x->interp, d); },
                [](kymo_synth_t* x, const uint8_t* b, size_t n) {
                    return resamp_set_state(x->interp, b, n);
                }};
    case 2:
        return {s->lo != nullptr, [](const kymo_synth_t* x) { return lo_state_bytes(x->lo); },
                [](const kymo_synth_t* x, uint8_t* d) { lo_get_state(x->lo, d); },
                [](kymo_synth_t* x, const uint8_t* b, size_t n) { return lo_set_state(x->lo, b, n); }};
    case 3:
        return {s->awgn != nullptr,
                [](const kymo_synth_t* x) { return kymo_awgn_state_bytes(x->awgn); },
                [](const kymo_synth_t* x, uint8_t* d) { kymo_awgn_get_state(x->awgn, d); },
                [](kymo_synth_t* x, const uint8_t* b, size_t n) {
                    return kymo_awgn_set_state(x->awgn, b, n);
                }};
    default:
        return {s->pn != nullptr, [](const kymo_synth_t* x) { return pn_state_bytes(x->pn); },
                [](const kymo_synth_t* x, uint8_t* d) { pn_get_state(x->pn, d); },
                [](kymo_synth_t* x, const uint8_t* b, size_t n) { return pn_set_state(x->pn, b, n); }};
    }
}

constexpr int kParts = 5;

}  // namespace

size_t kymo_synth_state_bytes(const kymo_synth_t* s) {
    size_t total = kFixedBytes;
    for (int i = 0; i < kParts; ++i) {
        const Part p = parts_of(s, i);
        if (p.present) total += p.bytes(s);
    }
    return total;
}

void kymo_synth_get_state(const kymo_synth_t* s, uint8_t* dst) {
    blob::write_header(dst, kMagic, kLayout, kymo_synth_state_bytes(s));
    blob::Writer w(dst + blob::kHeaderBytes);
    w.u32(static_cast<uint32_t>(s->sym_pos));
    w.f32(s->cur_re);
    w.f32(s->cur_im);
    w.u64(s->pattern_pos);
    w.u64(s->symbols_pos);
    w.f64(s->chirp_phase);
    w.u64(s->chirp_n);
    w.u64(s->chip_count);
    w.u64(s->last_symbol);
    w.bytes(&s->held_bit, 1);
    w.bytes(&s->interp_primed, 1);
    for (int i = 0; i < kParts; ++i) {
        const uint8_t flag = parts_of(s, i).present ? 1 : 0;
        w.bytes(&flag, 1);
    }
    for (int i = 0; i < kParts; ++i) {
        const Part p = parts_of(s, i);
        if (!p.present) continue;
        p.get(s, w.at());
        w.skip(p.bytes(s));
    }
}

int kymo_synth_set_state(kymo_synth_t* s, const uint8_t* src, size_t len) {
    if (!blob::header_ok(src, len, kMagic, kLayout, kymo_synth_state_bytes(s)))
        return VX_ERR_INVALID;
    for (int i = 0; i < kParts; ++i)
        if (src[kFlagsAt + i] != (parts_of(s, i).present ? 1 : 0)) return VX_ERR_INVALID;

    // Keep each component's current blob, so a refusal part-way through can
    // put back the components already restored.
    std::vector<uint8_t> saved;
    try {
        saved.resize(kymo_synth_state_bytes(s));
    } catch (...) {
        return VX_ERR_INVALID;
    }
    kymo_synth_get_state(s, saved.data());
    size_t at = kFixedBytes;
    for (int i = 0; i < kParts; ++i) {
        const Part p = parts_of(s, i);
        if (!p.present) continue;
        const size_t n = p.bytes(s);
        if (p.set(s, src + at, n) != VX_OK) {
            size_t back = kFixedBytes;
            for (int j = 0; j < i; ++j) {
                const Part q = parts_of(s, j);
                if (!q.present) continue;
                q.set(s, saved.data() + back, q.bytes(s));
                back += q.bytes(s);
            }
            return VX_ERR_INVALID;
        }
        at += n;
    }

    blob::Reader r(src + blob::kHeaderBytes);
    s->sym_pos = static_cast<int32_t>(r.u32());
    s->cur_re = r.f32();
    s->cur_im = r.f32();
    s->pattern_pos = r.u64();
    s->symbols_pos = r.u64();
    s->chirp_phase = r.f64();
    s->chirp_n = r.u64();
    s->chip_count = r.u64();
    s->last_symbol = r.u64();
    s->held_bit = r.at()[0];
    s->interp_primed = r.at()[1];
    return VX_OK;
}

}  // namespace vx
