#include "spectrum/cic.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <type_traits>
#include <new>

#include "core/blob.hpp"
#include "core/simd.hpp"
#include "core/status.hpp"
#include "spectrum/lo.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#if !defined(__clang__)
// GCC 12 reports its own intrinsics' deliberately undefined operands as
// maybe-uninitialized once they are inlined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define VX_CIC_WIDE 1
#define VX_AVX512 __attribute__((target("avx512f")))
#else
#define VX_CIC_WIDE 0
#endif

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

#if VX_CIC_WIDE
// The AVX-512 kernel for a mixed input: the oscillator's table entries and the
// samples are gathered straight into the lanes of eight consecutive blocks
// (lane 2 b + c holds component c of block b), so no transpose is needed.
struct WideSums {
    __m512i s[4];  // integrator j after each block, from zero, modulo 2^32
};

// The largest input component the kernel takes: with it the mixed
// components stay below 1.9799 (|xr c - xi s| <= sqrt(2) max(|xr|, |xi|)), well
// inside the converter's [-2, 2), so no product needs saturating.
constexpr float kWideMostInput = 1.4f;

// The block sums of block_sums<C> over a Mixed source, from sample at; false
// (sums unwritten) when a group's input component reaches past
// kWideMostInput or is NaN.
template <int C>
VX_AVX512 inline bool wide_sums(const Mixed& src, uint64_t at, WideSums& w) {
    const __m256i block = _mm256_setr_epi32(0, C, 2 * C, 3 * C, 4 * C, 5 * C, 6 * C, 7 * C);
    const __m256i inc = _mm256_set1_epi32(static_cast<int>(src.inc));
    __m256i phase = _mm256_add_epi32(
        _mm256_set1_epi32(static_cast<int>(src.phase + static_cast<uint32_t>(at) * src.inc)),
        _mm256_mullo_epi32(block, inc));
    const double* x = reinterpret_cast<const double*>(src.x + at);
    const __m512 scale = _mm512_set1_ps(16384.0f);
    const __m512i magnitude = _mm512_set1_epi32(0x7FFFFFFF);
    __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
    __m512i most = a0;  // the largest magnitude's bits (NaN's bits exceed any number's)
    for (int h = 0; h < C; ++h) {
        const __m256i entry = _mm256_srli_epi32(phase, 16);
        const __m256i slot = _mm256_xor_si256(  // lo_pair_slot
            entry, _mm256_and_si256(_mm256_srli_epi32(entry, 6), _mm256_set1_epi32(0x1F8)));
        const __m512 cs = _mm512_castpd_ps(_mm512_i32gather_pd(slot, src.pairs, 8));
        const __m512 v = _mm512_castpd_ps(_mm512_i32gather_pd(block, x + h, 8));
        most = _mm512_max_epu32(most, _mm512_and_si512(_mm512_castps_si512(v), magnitude));
        // (re, im) = (xr c - xi s, xi c + xr s), as lo_mix4 forms it
        const __m512 p = _mm512_mul_ps(v, _mm512_moveldup_ps(cs));
        const __m512 q = _mm512_mul_ps(_mm512_permute_ps(v, 0xB1), _mm512_movehdup_ps(cs));
        const __m512 y = _mm512_mask_add_ps(_mm512_sub_ps(p, q), 0xAAAA, p, q);
        a0 = _mm512_add_epi32(a0, _mm512_cvttps_epi32(_mm512_mul_ps(y, scale)));
        a1 = _mm512_add_epi32(a1, a0);
        a2 = _mm512_add_epi32(a2, a1);
        a3 = _mm512_add_epi32(a3, a2);
        phase = _mm256_add_epi32(phase, inc);
    }
    const __m512i limit = _mm512_set1_epi32(std::bit_cast<int32_t>(kWideMostInput));
    if (_mm512_cmp_epu32_mask(most, limit, _MM_CMPINT_LE) != 0xFFFF) return false;
    // The offset binary's 32768 per sample, added once: C(C + j, j + 1) times
    // into integrator j.
    constexpr uint32_t c = C;
    w.s[0] = _mm512_add_epi32(a0, _mm512_set1_epi32(static_cast<int>(32768u * c)));
    w.s[1] = _mm512_add_epi32(a1, _mm512_set1_epi32(static_cast<int>(32768u * (c * (c + 1) / 2))));
    w.s[2] = _mm512_add_epi32(
        a2, _mm512_set1_epi32(static_cast<int>(32768u * (c * (c + 1) * (c + 2) / 6))));
    w.s[3] = _mm512_add_epi32(
        a3, _mm512_set1_epi32(static_cast<int>(32768u * (c * (c + 1) * (c + 2) * (c + 3) / 24))));
    return true;
}

VX_AVX512 inline void wide_store(const WideSums& w, uint32_t (*m)[2 * kLanes]) {
    for (int k = 0; k < 4; ++k) _mm512_storeu_si512(m[k], w.s[k]);
}

// One block's integrator sums seen tau samples after the block ends (zero
// input since): the fourth integrator's share is s3 + tau s2 + C(tau+1, 2) s1
// + C(tau+2, 3) s0. Where the comb state follows from the integrators (after
// four outputs of any state), output b is the fourth difference of the
// fourth integrator over the outputs b-4 .. b, so only blocks b-3 .. b count:
// output b = sum over q < 4 of taps[q] . s(b - q), modulo 2^32.
struct WideTaps {
    uint32_t k[4][4];
};
constexpr WideTaps wide_taps(uint32_t R) {
    const int64_t diff[5] = {1, -4, 6, -4, 1};
    WideTaps t{};
    for (int q = 0; q < 4; ++q)
        for (int p = 0; p <= q; ++p) {
            const int64_t tau = static_cast<int64_t>(q - p) * R;
            const int64_t share[4] = {tau * (tau + 1) * (tau + 2) / 6, tau * (tau + 1) / 2, tau, 1};
            for (int j = 0; j < 4; ++j)
                t.k[q][j] += static_cast<uint32_t>(diff[p] * share[j]);
        }
    return t;
}

// Advances the integrators over a whole group of eight blocks of C samples
// whose sums are w: each block's sums carried to the group's end (tau =
// 7 C .. 0 samples later), added up per component, then integrate_block over
// the group. Products are 32 x 32 -> 64 bits, so the sums stay exact.
template <int C>
VX_AVX512 inline void wide_advance(Pair& p, const WideSums& w) {
    constexpr auto binomials = [](int k) {
        std::array<int64_t, 8> r{};
        for (int b = 0; b < 8; ++b) {
            const int64_t tau = static_cast<int64_t>(7 - b) * C;
            r[b] = k == 1 ? tau : k == 2 ? tau * (tau + 1) / 2 : tau * (tau + 1) * (tau + 2) / 6;
        }
        return r;
    };
    constexpr std::array<int64_t, 8> t1 = binomials(1), t2 = binomials(2), t3 = binomials(3);
    const __m512i w1 = _mm512_loadu_si512(t1.data()), w2 = _mm512_loadu_si512(t2.data()),
                  w3 = _mm512_loadu_si512(t3.data());
    const __m512i low = _mm512_set1_epi64(0xFFFFFFFF);
    // Per block (one 64-bit lane each): the real part is the low half of
    // each pair of lanes, the imaginary part the high half.
    __m512i part[2][4];
    for (int c = 0; c < 2; ++c) {
        __m512i s[4];
        for (int j = 0; j < 4; ++j)
            s[j] = c == 0 ? _mm512_and_si512(w.s[j], low) : _mm512_srli_epi64(w.s[j], 32);
        part[c][0] = s[0];
        part[c][1] = _mm512_add_epi64(s[1], _mm512_mul_epu32(s[0], w1));
        part[c][2] = _mm512_add_epi64(
            s[2], _mm512_add_epi64(_mm512_mul_epu32(s[1], w1), _mm512_mul_epu32(s[0], w2)));
        part[c][3] = _mm512_add_epi64(
            _mm512_add_epi64(s[3], _mm512_mul_epu32(s[2], w1)),
            _mm512_add_epi64(_mm512_mul_epu32(s[1], w2), _mm512_mul_epu32(s[0], w3)));
    }
    u64x2 total[4];
    for (int j = 0; j < 4; ++j) {
        const __m512i pairs = _mm512_add_epi64(_mm512_unpacklo_epi64(part[0][j], part[1][j]),
                                               _mm512_unpackhi_epi64(part[0][j], part[1][j]));
        const __m256i half = _mm256_add_epi64(_mm512_castsi512_si256(pairs),
                                              _mm512_extracti64x4_epi64(pairs, 1));
        const __m128i one = _mm_add_epi64(_mm256_castsi256_si128(half),
                                          _mm256_extracti128_si256(half, 1));
        total[j] = reinterpret_cast<u64x2>(one);
    }
    integrate_block<8 * C>(p, total);
}

// taps[q] . s for every lane.
template <int C>
VX_AVX512 inline __m512i wide_dot(const WideSums& w, int q) {
    constexpr WideTaps t = wide_taps(C);
    __m512i r = _mm512_setzero_si512();
    for (int j = 0; j < 4; ++j) {
        const __m512i tap = _mm512_set1_epi32(static_cast<int>(t.k[q][j]));
        r = _mm512_add_epi32(r, _mm512_mullo_epi32(w.s[j], tap));
    }
    return r;
}
#endif

bool wide_supported() {
#if VX_CIC_WIDE
    static const bool yes = __builtin_cpu_supports("avx512f");
    return yes;
#else
    return false;
#endif
}
}  // namespace

struct cic_t {
    uint32_t R = 2;
    uint32_t shift = 4;
    Lane re, im;
    uint32_t phase_count = 0;
    bool clip = false;
    bool wide = wide_supported();  // the AVX-512 kernel for mixed inputs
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
    // One group's block sums (see block_sums) through the filter, block by block.
    template <int C>
    void group(const uint32_t (*m)[2 * kLanes]) {
        for (unsigned b = 0; b < kLanes; ++b) {
            u64x2 s[4];
            for (int k = 0; k < 4; ++k) s[k] = u64x2{m[k][2 * b], m[k][2 * b + 1]};
            integrate_block<C>(p, s);
            phase += C;
            if (phase == R) emit();
        }
    }
    // Whole groups of eight blocks of C samples from i on, short of e; returns
    // where they end.
    template <int C, class Source>
    uint64_t blocks(const Source& src, uint64_t i, uint64_t e) {
        uint32_t m[4][2 * kLanes];
        unsigned any = 0;
        for (; i + 8 * C <= e; i += 8 * C) {
            any |= block_sums<C>(src, i, m);
            group<C>(m);
        }
        if (any) clip[0] = -1;
        return i;
    }
#if VX_CIC_WIDE
    // Whole groups of a mixed source from i (phase a multiple of C) on, short
    // of e, with the AVX-512 kernel. Returns where it stopped: the end of the
    // last whole group, or a group it leaves to blocks() (a component to
    // saturate, a NaN, or too little room left for its outputs).
    template <int C>
    VX_AVX512 uint64_t wide(const Mixed& src, uint64_t i, uint64_t e) {
        uint32_t m[4][2 * kLanes];
        WideSums w;
        if (R != C) {
            for (; i + 8 * C <= e && wide_sums<C>(src, i, w); i += 8 * C) {
                wide_store(w, m);
                group<C>(m);
            }
            return i;
        }
        // Every block ends an output. The first group runs block by block from
        // the state as it is; later ones take their outputs from the taps and
        // advance only the integrators.
        constexpr int kShift = C == 8 ? 12 : 16;
        __m512i prev[3] = {};
        bool primed = false, skipped_combs = false;
        Pair before{};
        for (; i + 8 * C <= e; i += 8 * C) {
            if (primed && j < cap && j + kLanes > cap) break;
            if (!wide_sums<C>(src, i, w)) break;
            wide_store(w, m);
            const bool writing = j < cap;
            __m512i t[3];
            if (writing)
                for (int q = 1; q < 4; ++q) t[q - 1] = wide_dot<C>(w, q);
            if (!primed) {
                group<C>(m);
                primed = true;
            } else {
                if (writing) {
                    __m512i y = w.s[3];
                    y = _mm512_add_epi32(y, _mm512_alignr_epi32(t[0], prev[0], 14));
                    y = _mm512_add_epi32(y, _mm512_alignr_epi32(t[1], prev[1], 12));
                    y = _mm512_add_epi32(y, _mm512_alignr_epi32(t[2], prev[2], 10));
                    const __m512i bits =
                        _mm512_and_si512(_mm512_srli_epi32(y, kShift), _mm512_set1_epi32(0xFFFF));
                    const __m512 level = _mm512_sub_ps(
                        _mm512_mul_ps(_mm512_cvtepi32_ps(bits), _mm512_set1_ps(0x1p-14f)),
                        _mm512_set1_ps(2.0f));
                    _mm512_storeu_ps(reinterpret_cast<float*>(out + j), level);
                    j += kLanes;
                }
                // Past the output room only the integrators move on.
                before = p;
                wide_advance<C>(p, w);
                skipped_combs = true;
            }
            if (writing)
                for (int q = 0; q < 3; ++q) prev[q] = t[q];
        }
        if (skipped_combs) {
            // Rerun the newest group's combs from the integrators before it:
            // after four outputs the combs hold what the integrators imply,
            // whatever they held before.
            p = before;
            for (unsigned b = 0; b < kLanes; ++b) {
                u64x2 s[4];
                for (int k = 0; k < 4; ++k) s[k] = u64x2{m[k][2 * b], m[k][2 * b + 1]};
                integrate_block<C>(p, s);
                comb(p);
            }
        }
        return i;
    }
#endif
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
#if VX_CIC_WIDE
        if constexpr (std::is_same_v<Source, Mixed>) {
            while (c->wide && i + 8 * C <= n) {
                i = C == 16 ? r.wide<16>(src, i, n) : r.wide<8>(src, i, n);
                i = C == 16 ? r.blocks<16>(src, i, std::min(n, i + 8 * C))
                            : r.blocks<8>(src, i, std::min(n, i + 8 * C));
            }
        }
#endif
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
void cic_use_wide(cic_t* c, bool on) { c->wide = on && wide_supported(); }
uint32_t cic_factor(const cic_t* c) { return c->R; }
uint32_t cic_phase(const cic_t* c) { return c->phase_count; }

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
