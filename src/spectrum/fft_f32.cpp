// Vectorised single-precision transform for sizes 16 q with q = 2^a 3^b 5^c:
// Stockham stages of radix 4, 2, 3 and 5 over split real/imaginary arrays,
// eight lanes at a time.
//
// The first two stages are radix 4 (n is a multiple of 16), so every later
// stage has a stride s that is a multiple of 16 and its lanes run along q.
// The first two (s = 1 and s = 4) run their lanes along p instead, with
// twiddles laid out per lane at create.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "spectrum/fft_plan.hpp"
#include "spectrum/fft_stage.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define VX_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VX_CLONES
#endif

// The vector helpers are internal and always inlined: the vector ABI note
// GCC emits for them concerns no real call boundary.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vx::fft_detail {

namespace {

typedef float v8 __attribute__((vector_size(32)));
constexpr uint64_t kLanes = 8;

VX_FFT_INLINE v8 load(const float* p) {
    v8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
VX_FFT_INLINE void store(float* p, const v8& v) { std::memcpy(p, &v, sizeof v); }

struct FreeFloats {
    void operator()(float* p) const { std::free(p); }
};
using Floats = std::unique_ptr<float[], FreeFloats>;

Floats alloc_floats(uint64_t count) {
    const uint64_t bytes = ((count * sizeof(float) + 63) / 64) * 64;
    return Floats(static_cast<float*>(std::aligned_alloc(64, bytes ? bytes : 64)));
}

struct Stage {
    uint64_t radix, s, m;
    uint64_t tw;   // offset of the scalar twiddles, tw[(k - 1) m + p]
    uint64_t twx;  // s < 8: offset of the per-lane twiddles
};

}  // namespace

struct PlanF32 {
    uint64_t n = 0;
    bool fwd = true;
    Stage stages[64];
    unsigned nstages = 0;
    Floats twr, twi, twxr, twxi;
    Floats work;  // four arrays of n floats: x real, x imag, y real, y imag
};

bool f32_size_ok(uint64_t n) {
    if (n < 16 || n % 16 != 0 || n > kMaxSize) return false;
    uint64_t r = n;
    for (uint64_t f : {2u, 3u, 5u})
        while (r % f == 0) r /= f;
    return r == 1;
}

namespace {

// Lanes along q (stride s a multiple of 8).
template <int R, bool Fwd>
VX_FFT_INLINE void stage_wide(const float* xr, const float* xi, float* yr, float* yi, uint64_t s,
                              uint64_t m, const float* twr, const float* twi) {
    for (uint64_t p = 0; p < m; ++p) {
        float wr[R], wi[R];
        for (int k = 1; k < R; ++k) {
            wr[k] = twr[(k - 1) * m + p];
            wi[k] = twi[(k - 1) * m + p];
        }
        const uint64_t in0 = s * p, out0 = s * R * p;
        for (uint64_t q = 0; q < s; q += kLanes) {
            v8 ar[R], ai[R];
            for (int j = 0; j < R; ++j) {
                ar[j] = load(xr + in0 + q + s * m * j);
                ai[j] = load(xi + in0 + q + s * m * j);
            }
            butterfly<R, Fwd>(ar, ai);
            for (int k = 1; k < R; ++k) twiddle(ar[k], ai[k], wr[k], wi[k]);
            for (int k = 0; k < R; ++k) {
                store(yr + out0 + q + s * k, ar[k]);
                store(yi + out0 + q + s * k, ai[k]);
            }
        }
    }
}

// Lanes along (p, q) for a stride S of 1, 2 or 4: 8 / S groups per vector.
template <int R, bool Fwd, uint64_t S>
VX_FFT_INLINE void stage_narrow(const float* xr, const float* xi, float* yr, float* yi, uint64_t m,
                                const float* twr, const float* twi, const float* twxr,
                                const float* twxi) {
    constexpr uint64_t G = kLanes / S;
    const uint64_t groups = m / G;
    for (uint64_t g = 0; g < groups; ++g) {
        const uint64_t p = g * G;
        v8 ar[R], ai[R];
        for (int j = 0; j < R; ++j) {
            ar[j] = load(xr + S * (p + j * m));
            ai[j] = load(xi + S * (p + j * m));
        }
        butterfly<R, Fwd>(ar, ai);
        for (int k = 1; k < R; ++k) {
            const uint64_t o = ((k - 1) * groups + g) * kLanes;
            twiddle(ar[k], ai[k], load(twxr + o), load(twxi + o));
        }
        for (int k = 0; k < R; ++k) {
            float tr[kLanes], ti[kLanes];
            store(tr, ar[k]);
            store(ti, ai[k]);
            for (uint64_t l = 0; l < G; ++l) {
                std::memcpy(yr + S * (R * (p + l) + k), tr + l * S, S * sizeof(float));
                std::memcpy(yi + S * (R * (p + l) + k), ti + l * S, S * sizeof(float));
            }
        }
    }
    stage_scalar<R, Fwd, float>(xr, xi, yr, yi, S, m, twr, twi, groups * G, m);
}

template <int R, bool Fwd>
VX_FFT_INLINE void stage(const PlanF32& p, const Stage& st, const float* xr, const float* xi,
                         float* yr, float* yi) {
    const float* twr = p.twr.get() + st.tw;
    const float* twi = p.twi.get() + st.tw;
    const float* twxr = p.twxr.get() + st.twx;
    const float* twxi = p.twxi.get() + st.twx;
    if (st.s % kLanes == 0) stage_wide<R, Fwd>(xr, xi, yr, yi, st.s, st.m, twr, twi);
    else if (st.s == 1) stage_narrow<R, Fwd, 1>(xr, xi, yr, yi, st.m, twr, twi, twxr, twxi);
    else if (st.s == 2) stage_narrow<R, Fwd, 2>(xr, xi, yr, yi, st.m, twr, twi, twxr, twxi);
    else if (st.s == 4) stage_narrow<R, Fwd, 4>(xr, xi, yr, yi, st.m, twr, twi, twxr, twxi);
    else stage_scalar<R, Fwd, float>(xr, xi, yr, yi, st.s, st.m, twr, twi, 0, st.m);
}

template <bool Fwd>
VX_FFT_INLINE void run(const PlanF32& p, const cf32* in, cf32* out) {
    const uint64_t n = p.n;
    float* xr = p.work.get();
    float* xi = xr + n;
    float* yr = xi + n;
    float* yi = yr + n;
    const float* src = reinterpret_cast<const float*>(in);
    for (uint64_t j = 0; j < n; ++j) {
        xr[j] = src[2 * j];
        xi[j] = src[2 * j + 1];
    }
    for (unsigned i = 0; i < p.nstages; ++i) {
        const Stage& st = p.stages[i];
        switch (st.radix) {
            case 2: stage<2, Fwd>(p, st, xr, xi, yr, yi); break;
            case 3: stage<3, Fwd>(p, st, xr, xi, yr, yi); break;
            case 4: stage<4, Fwd>(p, st, xr, xi, yr, yi); break;
            default: stage<5, Fwd>(p, st, xr, xi, yr, yi); break;
        }
        std::swap(xr, yr);
        std::swap(xi, yi);
    }
    float* dst = reinterpret_cast<float*>(out);
    for (uint64_t j = 0; j < n; ++j) {
        dst[2 * j] = xr[j];
        dst[2 * j + 1] = xi[j];
    }
}

VX_CLONES void run_forward(const PlanF32& p, const cf32* in, cf32* out) { run<true>(p, in, out); }
VX_CLONES void run_inverse(const PlanF32& p, const cf32* in, cf32* out) { run<false>(p, in, out); }

}  // namespace

PlanF32* f32_create(uint64_t n, bool forward) {
    if (!f32_size_ok(n)) return nullptr;
    PlanF32* p = new (std::nothrow) PlanF32;
    if (p == nullptr) return nullptr;
    p->n = n;
    p->fwd = forward;
    // Radices: 4, 4 first, then the rest of n / 16 in the usual order.
    uint64_t radices[64];
    unsigned count = 0;
    radices[count++] = 4;
    radices[count++] = 4;
    try {
        for (uint64_t r : fft_radices(n / 16)) radices[count++] = r;
    } catch (...) {
        delete p;
        return nullptr;
    }
    uint64_t len = n, s = 1, tw = 0, twx = 0;
    for (unsigned i = 0; i < count; ++i) {
        const uint64_t r = radices[i], m = len / r;
        p->stages[i] = {r, s, m, tw, twx};
        tw += (r - 1) * m;
        if (s < kLanes && kLanes % s == 0) twx += (r - 1) * (m / (kLanes / s)) * kLanes;
        s *= r;
        len = m;
    }
    p->nstages = count;
    p->twr = alloc_floats(tw);
    p->twi = alloc_floats(tw);
    p->twxr = alloc_floats(twx);
    p->twxi = alloc_floats(twx);
    p->work = alloc_floats(4 * n);
    if (!p->twr || !p->twi || !p->twxr || !p->twxi || !p->work) {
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
        if (st.s < kLanes && kLanes % st.s == 0) {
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
    if (p->fwd) run_forward(*p, in, out);
    else run_inverse(*p, in, out);
}

void f32_free(PlanF32* p) { delete p; }

}  // namespace vx::fft_detail
