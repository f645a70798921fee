#include "spectrum/cic.hpp"

#include <algorithm>
#include <new>

#include "core/blob.hpp"
#include "core/simd.hpp"
#include "core/status.hpp"
#include "spectrum/lo.hpp"

namespace vx {

namespace {

// One component: integrators, then the comb delays. Unsigned arithmetic gives
// the modulo-2^64 wrap the filter relies on.
struct Lane {
    uint64_t integ[4] = {};
    uint64_t comb[4] = {};
};

using simd::kLanes;
using simd::v8f;
using simd::v8i;
using simd::v8u;

// Components to offset binary (0..65535, full scale 2 at 16384). Out-of-range
// values saturate and mark their lane in clip; NaN carries no value and does
// not clip.
inline __attribute__((always_inline)) v8u to_offset(const v8f& x, v8i& clip) {
    const v8f q = x * 16384.0f;
    const v8i low = q < -32768.0f, high = q > 32767.0f;
    clip |= low | high;
    v8f c = low ? v8f{} - 32768.0f : q;
    c = high ? v8f{} + 32767.0f : c;
    c = c == c ? c : v8f{};
    return __builtin_convertvector(__builtin_convertvector(c, v8i) + 32768, v8u);
}

// The real and imaginary filters side by side: integrators g, comb delays d.
typedef uint64_t u64x2 __attribute__((vector_size(16)));
struct Pair {
    u64x2 g[4], d[4];
};

inline void integrate(Pair& p, const u64x2& v) {
    p.g[0] += v;
    p.g[1] += p.g[0];
    p.g[2] += p.g[1];
    p.g[3] += p.g[2];
}

// One sample through the integrators.
inline void integrate_one(Pair& p, cf32 x, v8i& clip) {
    v8f a = {};
    a[0] = x.real();
    a[1] = x.imag();
    const v8u v = to_offset(a, clip);
    integrate(p, u64x2{v[0], v[1]});
}

inline __attribute__((always_inline)) void transpose(v8u* r) {
    v8u t[8], u[8];
    for (int k = 0; k < 8; k += 2) {
        t[k] = __builtin_shufflevector(r[k], r[k + 1], 0, 8, 1, 9, 4, 12, 5, 13);
        t[k + 1] = __builtin_shufflevector(r[k], r[k + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    for (int k = 0; k < 8; k += 4)
        for (int h = 0; h < 2; ++h) {
            u[k + 2 * h] = __builtin_shufflevector(t[k + h], t[k + h + 2], 0, 1, 8, 9, 4, 5, 12, 13);
            u[k + 2 * h + 1] =
                __builtin_shufflevector(t[k + h], t[k + h + 2], 2, 3, 10, 11, 6, 7, 14, 15);
        }
    for (int k = 0; k < 4; ++k) {
        r[k] = __builtin_shufflevector(u[k], u[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
        r[k + 4] = __builtin_shufflevector(u[k], u[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
}

// In-range components (NaN is not) to offset binary; ok loses a lane's bits
// when a value needs the saturating conversion.
inline __attribute__((always_inline)) v8u to_offset_in_range(const v8f& x, v8i& ok) {
    const v8f q = x * 16384.0f;
    ok &= (q >= -32768.0f) & (q <= 32767.0f);
    return __builtin_convertvector(__builtin_convertvector(q, v8i) + 32768, v8u);
}

// Where the filter's input comes from: the samples as given, or the samples
// mixed with an oscillator on the way in (the products lo_mix would form).
struct Plain {
    const cf32* x;
    v8f four(uint64_t k) const { return simd::load(reinterpret_cast<const float*>(x + k)); }
    cf32 one(uint64_t k) const { return x[k]; }
};
struct Mixed {
    const cf32* x;
    const float* table;
    const double* pairs;
    uint32_t phase, inc;
    v8f four(uint64_t k) const {
        const uint32_t at = phase + static_cast<uint32_t>(k) * inc;
        return lo_mix4(pairs, at, inc, simd::load(reinterpret_cast<const float*>(x + k)));
    }
    cf32 one(uint64_t k) const {
        return lo_mix_one(table, phase + static_cast<uint32_t>(k) * inc, x[k]);
    }
};

// Integrator sums of eight consecutive blocks of C samples (from sample at), each block run
// through the four integrators from zero: m[j][2 b] (real) and m[j][2 b + 1]
// (imaginary) hold integrator j after block b. Every such sum stays below
// 2^32 for C <= 16, so 32-bit lanes hold it exactly. Returns false, leaving
// the sums unwritten, when a component needs saturation or is NaN.
template <int C, bool Saturating, class Source>
inline __attribute__((always_inline)) bool block_sums_pass(const Source& src, uint64_t at,
                                                           uint32_t (*m)[2 * kLanes], v8i& clip) {
    v8u ar[4] = {}, ai[4] = {};
    v8i ok = ~v8i{};
    for (int h = 0; h < C; h += 4) {
        // Row b: four interleaved samples of block b; after the transpose,
        // rows 2k and 2k + 1 hold the real and imaginary parts of sample h + k.
        v8u rows[8];
        for (int b = 0; b < 8; ++b) {
            const v8f x = src.four(at + b * C + h);
            rows[b] = Saturating ? to_offset(x, clip) : to_offset_in_range(x, ok);
        }
        transpose(rows);
        for (int k = 0; k < 4; ++k) {
            ar[0] += rows[2 * k];
            ar[1] += ar[0];
            ar[2] += ar[1];
            ar[3] += ar[2];
            ai[0] += rows[2 * k + 1];
            ai[1] += ai[0];
            ai[2] += ai[1];
            ai[3] += ai[2];
        }
    }
    if (!Saturating) {
        int all = -1;
        for (unsigned l = 0; l < kLanes; ++l) all &= ok[l];
        if (all == 0) return false;
    }
    for (int j = 0; j < 4; ++j) {
        simd::store(m[j], __builtin_shufflevector(ar[j], ai[j], 0, 8, 1, 9, 2, 10, 3, 11));
        simd::store(m[j] + kLanes, __builtin_shufflevector(ar[j], ai[j], 4, 12, 5, 13, 6, 14, 7, 15));
    }
    return true;
}

template <int C, class Source>
VX_CLONES unsigned block_sums(Source src, uint64_t at, uint32_t (*m)[2 * kLanes]) {
    v8i clip = {};
    if (!block_sums_pass<C, false>(src, at, m, clip)) block_sums_pass<C, true>(src, at, m, clip);
    unsigned any = 0;
    for (unsigned l = 0; l < kLanes; ++l) any |= clip[l] != 0;
    return any;
}

// Advances the integrators over a block of C samples whose own integrator
// sums are s (see block_sums): the closed form of C single steps, exact in
// modulo-2^64 arithmetic.
template <uint64_t C>
inline void integrate_block(Pair& p, const u64x2* s) {
    constexpr uint64_t t2 = C * (C + 1) / 2, t3 = C * (C + 1) * (C + 2) / 6;
    u64x2* g = p.g;
    g[3] += C * g[2] + t2 * g[1] + t3 * g[0] + s[3];
    g[2] += C * g[1] + t2 * g[0] + s[2];
    g[1] += C * g[0] + s[1];
    g[0] += s[0];
}

inline u64x2 comb(Pair& p) {
    u64x2 v = p.g[3];
    for (int k = 0; k < 4; ++k) {
        const u64x2 next = v - p.d[k];
        p.d[k] = v;
        v = next;
    }
    return v;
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

namespace {

struct Run {
    Pair p;
    uint32_t phase;
    uint32_t R, shift;
    cf32* out;
    uint64_t cap;
    uint64_t j = 0;
    v8i clip = {};

    void emit() {
        phase = 0;
        const u64x2 v = comb(p);
        if (j < cap) {
            const auto level = [this](uint64_t d) {
                return static_cast<float>(static_cast<int32_t>((d >> shift) & 0xFFFF)) * 0x1p-14f -
                       2.0f;
            };
            out[j++] = cf32{level(v[0]), level(v[1])};
        }
    }
    // Samples [i, e) one at a time; returns e.
    template <class Source>
    uint64_t single(const Source& src, uint64_t i, uint64_t e) {
        for (; i < e; ++i) {
            integrate_one(p, src.one(i), clip);
            if (++phase == R) emit();
        }
        return e;
    }
    // Whole groups of eight blocks of C samples from i on, short of e; returns
    // where they end.
    template <int C, class Source>
    uint64_t blocks(const Source& src, uint64_t i, uint64_t e) {
        uint32_t m[4][2 * kLanes];
        unsigned any = 0;
        for (; i + 8 * C <= e; i += 8 * C) {
            any |= block_sums<C>(src, i, m);
            for (unsigned b = 0; b < kLanes; ++b) {
                u64x2 s[4];
                for (int k = 0; k < 4; ++k) s[k] = u64x2{m[k][2 * b], m[k][2 * b + 1]};
                integrate_block<C>(p, s);
                phase += C;
                if (phase == R) emit();
            }
        }
        if (any) clip[0] = -1;
        return i;
    }
};

}  // namespace

template <class Source>
static uint64_t execute(cic_t* c, const Source& src, uint64_t n, cf32* out, uint64_t cap) {
    Run r{{}, c->phase_count, c->R, c->shift, out, cap};
    for (int k = 0; k < 4; ++k) {
        r.p.g[k] = u64x2{c->re.integ[k], c->im.integ[k]};
        r.p.d[k] = u64x2{c->re.comb[k], c->im.comb[k]};
    }
    // Blocks of C samples must start where an output period does (phase a
    // multiple of C) so that the combs run between blocks.
    const uint32_t C = c->R >= 16 ? 16 : c->R >= 8 ? 8 : 0;
    uint64_t i = 0;
    if (C != 0) {
        i = r.single(src, 0, std::min<uint64_t>(n, (C - r.phase % C) % C));
        i = C == 16 ? r.blocks<16>(src, i, n) : r.blocks<8>(src, i, n);
    }
    r.single(src, i, n);
    for (int k = 0; k < 4; ++k) {
        c->re.integ[k] = r.p.g[k][0];
        c->im.integ[k] = r.p.g[k][1];
        c->re.comb[k] = r.p.d[k][0];
        c->im.comb[k] = r.p.d[k][1];
    }
    c->phase_count = r.phase;
    unsigned clip = 0;
    for (unsigned l = 0; l < kLanes; ++l) clip |= r.clip[l] != 0;
    c->clip = c->clip || clip != 0;
    return r.j;
}

uint64_t cic_execute(cic_t* c, const cf32* x, uint64_t n, cf32* out, uint64_t cap) {
    if (c == nullptr || x == nullptr) return 0;
    return execute(c, Plain{x}, n, out, cap);
}

uint64_t cic_execute_mixed(cic_t* c, lo_t* lo, const cf32* x, uint64_t n, cf32* out,
                           uint64_t cap) {
    if (c == nullptr || lo == nullptr || x == nullptr) return 0;
    const Mixed src{x, lo_sine_table(), lo_pair_table(), lo->phase, lo->phase_inc};
    const uint64_t k = execute(c, src, n, out, cap);
    lo->phase += static_cast<uint32_t>(n) * lo->phase_inc;
    return k;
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
