#include "spectrum/cic.hpp"

#include <algorithm>
#include <new>

#include "core/blob.hpp"
#include "core/status.hpp"

namespace vx {

namespace {

// One component: integrators, then the comb delays. Unsigned arithmetic gives
// the modulo-2^64 wrap the filter relies on.
struct Lane {
    uint64_t integ[4] = {};
    uint64_t comb[4] = {};
};

// Input component to offset binary (0..65535); flags clip when out of range.
inline uint64_t to_offset(float x, unsigned& clip) {
    const float q = x * 16384.0f;
    int32_t v;
    if (q < -32768.0f) {
        clip = 1;
        v = -32768;
    } else if (q > 32767.0f) {
        clip = 1;
        v = 32767;
    } else if (q == q) {
        v = static_cast<int32_t>(q);
    } else {
        v = 0;  // NaN carries no value
    }
    return static_cast<uint64_t>(v + 32768);
}
inline void integrate(Lane& l, uint64_t v) {
    l.integ[0] += v;
    l.integ[1] += l.integ[0];
    l.integ[2] += l.integ[1];
    l.integ[3] += l.integ[2];
}

inline uint64_t comb(Lane& l) {
    uint64_t d = l.integ[3];
    for (int k = 0; k < 4; ++k) {
        const uint64_t next = d - l.comb[k];
        l.comb[k] = d;
        d = next;
    }
    return d;
}
}  // namespace

struct cic_t {
    uint32_t R = 2;
    uint32_t shift = 4;
    Lane re, im;
    uint32_t phase_count = 0;
    bool clip = false;
};

cic_t* cic_create(uint32_t R) {
    if (R < 2 || R > 2048 || (R & (R - 1)) != 0) return nullptr;
    cic_t* c = new (std::nothrow) cic_t;
    if (c == nullptr) return nullptr;
    c->R = R;
    uint32_t log2r = 0;
    while ((1u << log2r) < R) ++log2r;
    c->shift = 4 * log2r;
    return c;
}

uint64_t cic_execute(cic_t* c, const cf32* x, uint64_t n, cf32* out, uint64_t cap) {
    if (c == nullptr || x == nullptr) return 0;
    Lane re = c->re, im = c->im;
    uint32_t phase = c->phase_count;
    const uint32_t R = c->R, shift = c->shift;
    unsigned clip = 0;
    uint64_t i = 0, j = 0;
    while (i < n) {
        // Integrate up to the next output, then run the combs once.
        const uint64_t run = std::min<uint64_t>(n - i, R - phase);
        for (uint64_t k = 0; k < run; ++k) {
            integrate(re, to_offset(x[i + k].real(), clip));
            integrate(im, to_offset(x[i + k].imag(), clip));
        }
        i += run;
        phase += static_cast<uint32_t>(run);
        if (phase != R) break;
        phase = 0;
        const uint64_t dr = comb(re), di = comb(im);
        if (j < cap) {
            const float yr = static_cast<float>((dr >> shift) & 0xFFFF) * 0x1p-14f - 2.0f;
            const float yi = static_cast<float>((di >> shift) & 0xFFFF) * 0x1p-14f - 2.0f;
            out[j++] = cf32{yr, yi};
        }
    }
    c->re = re;
    c->im = im;
    c->phase_count = phase;
    c->clip = c->clip || clip != 0;
    return j;
}

bool cic_clipped(const cic_t* c) { return c->clip; }
uint32_t cic_factor(const cic_t* c) { return c->R; }

void cic_reset(cic_t* c) {
    c->re = Lane{};
    c->im = Lane{};
    c->phase_count = 0;
    c->clip = false;
}

namespace {
struct CicBlob {
    static constexpr char kMagic[4] = {'C', 'I', 'C', '_'};
    static constexpr uint16_t kLayout = 2;
    template <class Io, class C>
    static void fields(Io& io, C& c) {
        io.u64s(c.re.integ, 4);
        io.u64s(c.im.integ, 4);
        io.u64s(c.re.comb, 4);
        io.u64s(c.im.comb, 4);
        io.u32(c.phase_count, blob::below(c.R));
        io.u8(c.clip);
    }
};
}  // namespace

size_t cic_state_bytes(const cic_t* c) { return blob::state_bytes<CicBlob>(*c); }

void cic_get_state(const cic_t* c, uint8_t* dst) { blob::get_state<CicBlob>(*c, dst); }

int cic_set_state(cic_t* c, const uint8_t* src, size_t len) {
    return blob::set_state<CicBlob>(*c, src, len);
}

bool cic_state_valid(const cic_t* c, const uint8_t* src, size_t len) {
    return blob::state_valid<CicBlob>(*c, src, len);
}

void cic_free(cic_t* c) { delete c; }

}  // namespace vx
