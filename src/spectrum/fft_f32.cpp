// Vectorised single-precision transform for sizes 16 q with q = 2^a 3^b 5^c:
// Stockham stages over split real/imaginary arrays.
//
// When q >= 16 the first stage is radix 16 with sixteen lanes along p,
// reading the interleaved input directly and transposing its outputs through
// a small tile. Otherwise the first two stages are radix 4 with eight lanes
// along p (strides 1 and 4). Either way every later stage (radix 16, 15, 8, 4,
// 2, 3 or 5) has a stride that is a multiple of 16 and runs sixteen lanes along
// q (one AVX-512 register), the last one writing the interleaved output.
// Lanes never mix, so every width gives the same bits. Sizes up to 512 with
// a kernel in fft_f32_small.cpp skip the stages and run that kernel.
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <new>
#include <utility>

#include "core/simd.hpp"
#include "spectrum/fft_plan.hpp"
#include "spectrum/fft_stage.hpp"


namespace vx::fft_detail {

namespace {

using v8 = simd::v8f;
using simd::kLanes;
using simd::load;
using simd::store;

struct FreeFloats {
    void operator()(float* p) const { std::free(p); }
};
using Floats = std::unique_ptr<float[], FreeFloats>;

Floats alloc_floats(uint64_t count) {
    const uint64_t bytes = ((count * sizeof(float) + 63) / 64) * 64;
    return Floats(static_cast<float*>(std::aligned_alloc(64, bytes ? bytes : 64)));
}

constexpr uint64_t kPad = 16;

struct Stage {
    uint64_t radix, s, m;
    uint64_t tw;   // offset of the scalar twiddles, tw[(k - 1) m + p]
    uint64_t twx;  // s < 8: offset of the per-lane twiddles
};

}  // namespace

struct PlanF32 {
    uint64_t n = 0;
    bool fwd = true;
    bool first16 = false;  // the first stage is the radix-16 pass over p
    SmallKernel small = nullptr;  // set when the whole transform runs in registers (twr)
    Stage stages[64];
    unsigned nstages = 0;
    Floats twr, twi, twxr, twxi;
    // Four arrays of n floats: x real, x imag, y real, y imag, each kPad floats
    // after the end of the one before, so that the same element of the four
    // does not fall in the same cache set.
    Floats work;
    Floats tile;  // 16 x 16 complex, split: the radix-16 first stage's block
};

bool f32_size_ok(uint64_t n) {
    if (n < 16 || n % 16 != 0 || n > kMaxSize) return false;
    uint64_t r = n;
    for (uint64_t f : {2u, 3u, 5u})
        while (r % f == 0) r /= f;
    return r == 1;
}

namespace {

// Sixteen samples from split real and imaginary vectors, interleaved, to dst.
using v16 = simd::v16f;
constexpr uint64_t kWide = 16;
VX_FFT_INLINE void store_interleaved(float* dst, const v16& re, const v16& im) {
    store(dst, __builtin_shufflevector(re, im, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22,
                                       7, 23));
    store(dst + kWide, __builtin_shufflevector(re, im, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13,
                                               29, 14, 30, 15, 31));
}

// Lanes along q (stride s a multiple of 16). The last stage (m = 1) writes
// the interleaved result straight to `out`.
template <int R, bool Fwd, bool Last>
VX_FFT_INLINE void stage_wide(const float* xr, const float* xi, float* yr, float* yi, float* out,
                              uint64_t s, uint64_t m, const float* twr, const float* twi) {
    for (uint64_t p = 0; p < m; ++p) {
        float wr[R], wi[R];
        #pragma GCC unroll 16
        for (int k = 1; k < R; ++k) {
            wr[k] = twr[(k - 1) * m + p];
            wi[k] = twi[(k - 1) * m + p];
        }
        const uint64_t in0 = s * p, out0 = s * R * p;
        for (uint64_t q = 0; q < s; q += kWide) {
            v16 ar[R], ai[R];
            #pragma GCC unroll 16
            for (int j = 0; j < R; ++j) {
                ar[j] = simd::load<v16>(xr + in0 + q + s * m * j);
                ai[j] = simd::load<v16>(xi + in0 + q + s * m * j);
            }
            butterfly<R, Fwd>(ar, ai);
            if (!Last)
                #pragma GCC unroll 16
                for (int k = 1; k < R; ++k) twiddle(ar[k], ai[k], wr[k], wi[k]);
            #pragma GCC unroll 16
            for (int k = 0; k < R; ++k) {
                if (Last) {
                    store_interleaved(out + 2 * (q + s * k), ar[k], ai[k]);
                } else {
                    store(yr + out0 + q + s * k, ar[k]);
                    store(yi + out0 + q + s * k, ai[k]);
                }
            }
        }
    }
}

// First stage when m >= 16: radix 16, s = 1, sixteen groups p per vector,
// read from the interleaved input, as 4 x 4 (see butterfly16) through a
// 16 x 16 tile: the length-4 DFTs of column j2, then those of row k1 with
// the stage twiddles (contiguous in p) and the first half of the transpose
// (rows k1 + 4 k2), then the second half (rows 4 k2 + k1), stored as
// y[16 p + k]. Going through the tile keeps few registers live.
template <bool Fwd, int J2>
VX_FFT_INLINE void first16_column(const float* in, uint64_t p, uint64_t m, float* tr, float* ti) {
    v16 ur[4], ui[4];
    #pragma GCC unroll 4
    for (int j1 = 0; j1 < 4; ++j1) {
        const float* src = in + 2 * (p + (4 * j1 + J2) * m);
        const v16 a = simd::load<v16>(src), b = simd::load<v16>(src + kWide);
        ur[j1] = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24,
                                         26, 28, 30);
        ui[j1] = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25,
                                         27, 29, 31);
    }
    butterfly<4, Fwd>(ur, ui);
    if constexpr (J2 > 0) {
        rot_sixteenth<Fwd, J2>(ur[1], ui[1]);
        rot_sixteenth<Fwd, 2 * J2>(ur[2], ui[2]);
        rot_sixteenth<Fwd, 3 * J2>(ur[3], ui[3]);
    }
    #pragma GCC unroll 4
    for (int k1 = 0; k1 < 4; ++k1) {
        store(tr + 16 * (4 * J2 + k1), ur[k1]);
        store(ti + 16 * (4 * J2 + k1), ui[k1]);
    }
}

template <bool Fwd, int K1>
VX_FFT_INLINE void first16_row(uint64_t p, uint64_t m, const float* twr, const float* twi,
                               float* tr, float* ti) {
    v16 vr[4], vi[4];
    #pragma GCC unroll 4
    for (int j2 = 0; j2 < 4; ++j2) {
        vr[j2] = simd::load<v16>(tr + 16 * (4 * j2 + K1));
        vi[j2] = simd::load<v16>(ti + 16 * (4 * j2 + K1));
    }
    butterfly<4, Fwd>(vr, vi);
    #pragma GCC unroll 4
    for (int k2 = 0; k2 < 4; ++k2) {
        const int k = K1 + 4 * k2;
        if (k > 0)
            twiddle(vr[k2], vi[k2], simd::load<v16>(twr + (k - 1) * m + p),
                    simd::load<v16>(twi + (k - 1) * m + p));
    }
    const auto idx = std::make_integer_sequence<int, 16>();
    for (v16* r : {vr, vi}) {
        swap_blocks<8>(r[0], r[2], idx);
        swap_blocks<8>(r[1], r[3], idx);
        swap_blocks<4>(r[0], r[1], idx);
        swap_blocks<4>(r[2], r[3], idx);
    }
    #pragma GCC unroll 4
    for (int k2 = 0; k2 < 4; ++k2) {
        store(tr + 16 * (K1 + 4 * k2), vr[k2]);
        store(ti + 16 * (K1 + 4 * k2), vi[k2]);
    }
}

template <bool Fwd>
VX_FFT_INLINE void stage_first16(const float* in, float* yr, float* yi, uint64_t m,
                                 const float* twr, const float* twi, float* tr) {
    float* ti = tr + 256;
    const auto idx = std::make_integer_sequence<int, 16>();
    for (uint64_t p0 = 0; p0 < m; p0 += kWide) {
        // A last partial group is done as the final sixteen groups: groups
        // done twice give the same values.
        const uint64_t p = p0 + kWide <= m ? p0 : m - kWide;
        first16_column<Fwd, 0>(in, p, m, tr, ti);
        first16_column<Fwd, 1>(in, p, m, tr, ti);
        first16_column<Fwd, 2>(in, p, m, tr, ti);
        first16_column<Fwd, 3>(in, p, m, tr, ti);
        first16_row<Fwd, 0>(p, m, twr, twi, tr, ti);
        first16_row<Fwd, 1>(p, m, twr, twi, tr, ti);
        first16_row<Fwd, 2>(p, m, twr, twi, tr, ti);
        first16_row<Fwd, 3>(p, m, twr, twi, tr, ti);
        #pragma GCC unroll 4
        for (int k2 = 0; k2 < 4; ++k2) {
            for (int part = 0; part < 2; ++part) {
                const float* t = part ? ti : tr;
                float* y = part ? yi : yr;
                v16 r[4];
                #pragma GCC unroll 4
                for (int k1 = 0; k1 < 4; ++k1) r[k1] = simd::load<v16>(t + 16 * (4 * k2 + k1));
                swap_blocks<2>(r[0], r[2], idx);
                swap_blocks<2>(r[1], r[3], idx);
                swap_blocks<1>(r[0], r[1], idx);
                swap_blocks<1>(r[2], r[3], idx);
                #pragma GCC unroll 4
                for (int k1 = 0; k1 < 4; ++k1) store(y + 16 * (p + 4 * k2 + k1), r[k1]);
            }
        }
    }
}

VX_FFT_INLINE v8 swap_pairs(const v8& a) {
    return __builtin_shufflevector(a, a, 1, 0, 3, 2, 5, 4, 7, 6);
}

// First stage: radix 4, s = 1, on the interleaved input, four groups p per
// vector (lanes re, im of p .. p + 3). Twiddles come per lane as (wr, wr)
// and (-wi, wi). The outputs are split and transposed in registers.
template <bool Fwd>
VX_FFT_INLINE void stage_first(const float* in, float* yr, float* yi, uint64_t m, const float* twd,
                               const float* tws) {
    const v8 rot = Fwd ? v8{1, -1, 1, -1, 1, -1, 1, -1} : v8{-1, 1, -1, 1, -1, 1, -1, 1};
    const uint64_t groups = m / 4;
    for (uint64_t g = 0; g < groups; ++g) {
        const float* src = in + 8 * g;
        const v8 a0 = load(src), a1 = load(src + 2 * m), a2 = load(src + 4 * m),
                 a3 = load(src + 6 * m);
        const v8 t0 = a0 + a2, t1 = a0 - a2, t2 = a1 + a3, t3 = swap_pairs(a1 - a3) * rot;
        v8 y[4] = {t0 + t2, t1 + t3, t0 - t2, t1 - t3};
#pragma GCC unroll 4
        for (int k = 1; k < 4; ++k) {
            const uint64_t o = ((k - 1) * groups + g) * kLanes;
            y[k] = y[k] * load(twd + o) + swap_pairs(y[k]) * load(tws + o);
        }
        // y[k] lanes: (re, im) of p .. p + 3; out[4 p' + k] for p' = p .. p + 3.
        const v8 a = __builtin_shufflevector(y[0], y[1], 0, 8, 1, 9, 4, 12, 5, 13);
        const v8 b = __builtin_shufflevector(y[2], y[3], 0, 8, 1, 9, 4, 12, 5, 13);
        const v8 c = __builtin_shufflevector(y[0], y[1], 2, 10, 3, 11, 6, 14, 7, 15);
        const v8 d = __builtin_shufflevector(y[2], y[3], 2, 10, 3, 11, 6, 14, 7, 15);
        const v8 re02 = __builtin_shufflevector(a, b, 0, 1, 8, 9, 4, 5, 12, 13);
        const v8 im02 = __builtin_shufflevector(a, b, 2, 3, 10, 11, 6, 7, 14, 15);
        const v8 re13 = __builtin_shufflevector(c, d, 0, 1, 8, 9, 4, 5, 12, 13);
        const v8 im13 = __builtin_shufflevector(c, d, 2, 3, 10, 11, 6, 7, 14, 15);
        store(yr + 16 * g, __builtin_shufflevector(re02, re13, 0, 1, 2, 3, 8, 9, 10, 11));
        store(yr + 16 * g + 8, __builtin_shufflevector(re02, re13, 4, 5, 6, 7, 12, 13, 14, 15));
        store(yi + 16 * g, __builtin_shufflevector(im02, im13, 0, 1, 2, 3, 8, 9, 10, 11));
        store(yi + 16 * g + 8, __builtin_shufflevector(im02, im13, 4, 5, 6, 7, 12, 13, 14, 15));
    }
}

// Second stage: radix 4, s = 4, lanes (q, p) for two consecutive p.
template <bool Fwd>
VX_FFT_INLINE void stage_second(const float* xr, const float* xi, float* yr, float* yi, uint64_t m,
                                const float* twr, const float* twi, const float* twxr,
                                const float* twxi) {
    const uint64_t groups = m / 2;
    for (uint64_t g = 0; g < groups; ++g) {
        const uint64_t p = 2 * g;
        v8 ar[4], ai[4];
        #pragma GCC unroll 8
        for (int j = 0; j < 4; ++j) {
            ar[j] = load(xr + 4 * (p + j * m));
            ai[j] = load(xi + 4 * (p + j * m));
        }
        butterfly<4, Fwd>(ar, ai);
        #pragma GCC unroll 8
        for (int k = 1; k < 4; ++k) {
            const uint64_t o = ((k - 1) * groups + g) * kLanes;
            twiddle(ar[k], ai[k], load(twxr + o), load(twxi + o));
        }
        // Low halves (group p) go to 16 p + 4 k, high halves to 16 (p + 1) + 4 k.
        float* dr = yr + 16 * p;
        float* di = yi + 16 * p;
        store(dr, __builtin_shufflevector(ar[0], ar[1], 0, 1, 2, 3, 8, 9, 10, 11));
        store(dr + 8, __builtin_shufflevector(ar[2], ar[3], 0, 1, 2, 3, 8, 9, 10, 11));
        store(dr + 16, __builtin_shufflevector(ar[0], ar[1], 4, 5, 6, 7, 12, 13, 14, 15));
        store(dr + 24, __builtin_shufflevector(ar[2], ar[3], 4, 5, 6, 7, 12, 13, 14, 15));
        store(di, __builtin_shufflevector(ai[0], ai[1], 0, 1, 2, 3, 8, 9, 10, 11));
        store(di + 8, __builtin_shufflevector(ai[2], ai[3], 0, 1, 2, 3, 8, 9, 10, 11));
        store(di + 16, __builtin_shufflevector(ai[0], ai[1], 4, 5, 6, 7, 12, 13, 14, 15));
        store(di + 24, __builtin_shufflevector(ai[2], ai[3], 4, 5, 6, 7, 12, 13, 14, 15));
    }
    stage_scalar<4, Fwd, float>(xr, xi, yr, yi, 4, m, twr, twi, groups * 2, m);
}

template <bool Fwd, bool Last>
VX_FFT_INLINE void stage_any(const PlanF32& p, const Stage& st, const float* xr, const float* xi,
                             float* yr, float* yi, float* out) {
    const float* twr = p.twr.get() + st.tw;
    const float* twi = p.twi.get() + st.tw;
    switch (st.radix) {
        case 2: stage_wide<2, Fwd, Last>(xr, xi, yr, yi, out, st.s, st.m, twr, twi); break;
        case 3: stage_wide<3, Fwd, Last>(xr, xi, yr, yi, out, st.s, st.m, twr, twi); break;
        case 4: stage_wide<4, Fwd, Last>(xr, xi, yr, yi, out, st.s, st.m, twr, twi); break;
        case 8: stage_wide<8, Fwd, Last>(xr, xi, yr, yi, out, st.s, st.m, twr, twi); break;
        case 15: stage_wide<15, Fwd, Last>(xr, xi, yr, yi, out, st.s, st.m, twr, twi); break;
        case 16: stage_wide<16, Fwd, Last>(xr, xi, yr, yi, out, st.s, st.m, twr, twi); break;
        default: stage_wide<5, Fwd, Last>(xr, xi, yr, yi, out, st.s, st.m, twr, twi); break;
    }
}

template <bool Fwd>
VX_FFT_INLINE void run(const PlanF32& p, const cf32* in, cf32* out) {
    const uint64_t n = p.n;
    float* xr = p.work.get();
    float* xi = xr + n + kPad;
    float* yr = xi + n + kPad;
    float* yi = yr + n + kPad;
    const float* src = reinterpret_cast<const float*>(in);
    float* dst = reinterpret_cast<float*>(out);
    const Stage& s0 = p.stages[0];
    unsigned next;
    if (p.first16) {
        stage_first16<Fwd>(src, xr, xi, s0.m, p.twr.get() + s0.tw, p.twi.get() + s0.tw,
                           p.tile.get());
        next = 1;
    } else {
        const Stage& s1 = p.stages[1];
        stage_first<Fwd>(src, yr, yi, s0.m, p.twxr.get() + s0.twx, p.twxi.get() + s0.twx);
        stage_second<Fwd>(yr, yi, xr, xi, s1.m, p.twr.get() + s1.tw, p.twi.get() + s1.tw,
                          p.twxr.get() + s1.twx, p.twxi.get() + s1.twx);
        next = 2;
    }
    // The data is in x; the remaining stages run with lanes along q.
    if (p.nstages == next) {
        for (uint64_t j = 0; j < n; ++j) {
            dst[2 * j] = xr[j];
            dst[2 * j + 1] = xi[j];
        }
        return;
    }
    for (unsigned i = next; i + 1 < p.nstages; ++i) {
        stage_any<Fwd, false>(p, p.stages[i], xr, xi, yr, yi, nullptr);
        std::swap(xr, yr);
        std::swap(xi, yi);
    }
    stage_any<Fwd, true>(p, p.stages[p.nstages - 1], xr, xi, yr, yi, dst);
}

VX_CLONES_WIDE void run_forward(const PlanF32& p, const cf32* in, cf32* out) {
    run<true>(p, in, out);
}
VX_CLONES_WIDE void run_inverse(const PlanF32& p, const cf32* in, cf32* out) {
    run<false>(p, in, out);
}

}  // namespace

PlanF32* f32_create(uint64_t n, bool forward) {
    if (!f32_size_ok(n)) return nullptr;
    PlanF32* p = new (std::nothrow) PlanF32;
    if (p == nullptr) return nullptr;
    p->n = n;
    p->fwd = forward;
    p->small = small_kernel(n, forward);
    if (p->small != nullptr) {
        p->twr = alloc_floats(small_twiddle_count(n));
        if (!p->twr) {
            delete p;
            return nullptr;
        }
        small_twiddles(n, forward, p->twr.get());
        return p;
    }
    // Radices: 16, or 4 and 4 (the stages with lanes along p), then the rest,
    // the largest first: fewer passes over the data.
    uint64_t radices[64];
    unsigned count = 0;
    uint64_t rest = n / 16;
    p->first16 = rest >= kWide;
    if (p->first16) {
        radices[count++] = 16;
    } else {
        radices[count++] = 4;
        radices[count++] = 4;
    }
    // The power of two in the rest as 16s, then 8 + 4 or 8 + 8 rather than
    // a 16 followed by a 2 or a 4 (fewer operations), or what is left.
    unsigned e = 0;
    while (rest % 2 == 0) {
        rest /= 2;
        ++e;
    }
    const unsigned tail = (e >= 5 && e % 4 == 1) ? 5 : (e >= 6 && e % 4 == 2) ? 6 : e % 4;
    for (; e > tail; e -= 4) radices[count++] = 16;
    if (e > 4) {
        radices[count++] = 8;
        e -= 3;
    }
    if (e > 0) radices[count++] = uint64_t{1} << e;
    // A 3 and a 5 run together as one radix-15 stage, after the 3s or 5s
    // left over.
    unsigned fifteens = 0;
    while (rest % 15 == 0) {
        ++fifteens;
        rest /= 15;
    }
    for (uint64_t f : {3u, 5u})
        while (rest % f == 0) {
            radices[count++] = f;
            rest /= f;
        }
    for (; fifteens > 0; --fifteens) radices[count++] = 15;
    uint64_t len = n, s = 1, tw = 0, twx = 0;
    for (unsigned i = 0; i < count; ++i) {
        const uint64_t r = radices[i], m = len / r;
        p->stages[i] = {r, s, m, tw, twx};
        tw += (r - 1) * m;
        // Per-lane twiddles for the radix-4 stages over p (the radix-16 one
        // reads tw directly).
        if (!p->first16) {
            if (i == 0) twx += (r - 1) * (m / 4) * kLanes;  // per lane pair, see stage_first
            else if (s < kLanes && kLanes % s == 0) twx += (r - 1) * (m / (kLanes / s)) * kLanes;
        }
        s *= r;
        len = m;
    }
    p->nstages = count;
    p->twr = alloc_floats(tw);
    p->twi = alloc_floats(tw);
    p->twxr = alloc_floats(twx);
    p->twxi = alloc_floats(twx);
    p->work = alloc_floats(4 * n + 3 * kPad);
    p->tile = alloc_floats(512);
    if (!p->twr || !p->twi || !p->twxr || !p->twxi || !p->work || !p->tile) {
        delete p;
        return nullptr;
    }
    for (unsigned i = 0; i < count; ++i) {
        const Stage& st = p->stages[i];
        const uint64_t l = st.radix * st.m;
        for (uint64_t k = 1; k < st.radix; ++k) {
            for (uint64_t pp = 0; pp < st.m; ++pp) {
                const double a = 6.283185307179586476925286766559 *
                                 (static_cast<double>(pp * k) / static_cast<double>(l));
                p->twr[st.tw + (k - 1) * st.m + pp] = static_cast<float>(std::cos(a));
                p->twi[st.tw + (k - 1) * st.m + pp] =
                    static_cast<float>(forward ? -std::sin(a) : std::sin(a));
            }
        }
        if (p->first16) continue;
        if (i == 0) {
            // (wr, wr) and (-wi, wi) for each of the four groups of a vector.
            const uint64_t groups = st.m / 4;
            for (uint64_t k = 1; k < st.radix; ++k)
                for (uint64_t g = 0; g < groups; ++g)
                    for (uint64_t lane = 0; lane < kLanes; ++lane) {
                        const uint64_t src = st.tw + (k - 1) * st.m + 4 * g + lane / 2;
                        const uint64_t dst = st.twx + ((k - 1) * groups + g) * kLanes + lane;
                        p->twxr[dst] = p->twr[src];
                        p->twxi[dst] = lane % 2 == 0 ? -p->twi[src] : p->twi[src];
                    }
        } else if (st.s < kLanes && kLanes % st.s == 0) {
            const uint64_t G = kLanes / st.s, groups = st.m / G;
            for (uint64_t k = 1; k < st.radix; ++k)
                for (uint64_t g = 0; g < groups; ++g)
                    for (uint64_t lane = 0; lane < kLanes; ++lane) {
                        const uint64_t src = st.tw + (k - 1) * st.m + g * G + lane / st.s;
                        const uint64_t dst = st.twx + ((k - 1) * groups + g) * kLanes + lane;
                        p->twxr[dst] = p->twr[src];
                        p->twxi[dst] = p->twi[src];
                    }
        }
    }
    return p;
}

void f32_execute(PlanF32* p, const cf32* in, cf32* out) {
    if (p->small != nullptr) p->small(p->twr.get(), in, out);
    else if (p->fwd) run_forward(*p, in, out);
    else run_inverse(*p, in, out);
}

void f32_free(PlanF32* p) { delete p; }

}  // namespace vx::fft_detail
