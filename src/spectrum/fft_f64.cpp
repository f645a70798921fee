// Double-precision transform for sizes the vectorised float path does not
// take: Stockham mixed radix (2, 3, 4, 5, 8 and a generic odd-prime stage), or
// Bluestein's chirp convolution over a transform of 2, 3 and 5 factors when n
// has a prime factor above kMaxGenericRadix.
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <utility>

#include "core/simd.hpp"
#include "spectrum/fft_plan.hpp"
#include "spectrum/fft_stage.hpp"

namespace vx::fft_detail {

namespace {
// Largest prime factor the direct plan runs with the generic O(R^2) stage; f64_create sends any n
// whose largest prime factor is above this to Bluestein instead.
constexpr uint64_t kMaxGenericRadix = 61;
constexpr double kTwoPi = 6.283185307179586476925286766559;

// One Stockham stage: radix R, stride s and group count m, with s * R * m = n; it owns (R - 1) * m
// twiddles starting at tw.
struct Stage {
    uint64_t radix, s, m;
    size_t tw;     // offset of this stage's twiddles
    size_t roots;  // generic radix: offset of its R roots of unity
};
}  // namespace

// Owns all buffers of one plan; f64_execute writes the ping-pong buffers and the generic gather
// scratch, so running a plan changes its state. A Bluestein plan leaves stages empty and keeps its
// work in the two inner plans.
struct PlanF64 {
    uint64_t n = 0;
    bool fwd = true;
    std::vector<Stage> stages;
    std::vector<double> twr, twi, rootr, rooti;
    std::vector<double> b0r, b0i, b1r, b1i;  // ping-pong buffers, input in b0
    std::vector<double> gr, gi;              // generic radix gather, largest radix entries
    // Bluestein: X = c . IFFT(FFT(x . c) . K), with M >= 2n - 1 5-smooth.
    std::vector<double> chr, chi;  // c_j = e^(-+ i pi j^2 / n)
    std::vector<double> kr, ki;    // spectrum of the conjugate chirp, scaled by 1/M
    // Inner plans of size M: to is always forward and back always inverse, whatever fwd is. Both
    // are null for a direct plan, and f64_execute uses a non-null to to choose the Bluestein path.
    std::unique_ptr<PlanF64> to, back;
};

// Greedy split: all 8s, then 4s, then at most one 2 (no factor 4 remains), then odd trial
// division, so primes come out ascending and back() is the largest prime factor. For n = 96: 8
// (leaves 12), 4 (leaves 3), then the leftover 3, giving {8, 4, 3}. Without the n = 0 return, 0 %
// 8 == 0 would loop forever.
std::vector<uint64_t> fft_radices(uint64_t n) {
    std::vector<uint64_t> r;
    if (n == 0) return r;
    while (n % 8 == 0) {
        r.push_back(8);
        n /= 8;
    }
    while (n % 4 == 0) {
        r.push_back(4);
        n /= 4;
    }
    if (n % 2 == 0) {
        r.push_back(2);
        n /= 2;
    }
    for (uint64_t p = 3; p * p <= n; p += 2) {
        while (n % p == 0) {
            r.push_back(p);
            n /= p;
        }
    }
    if (n > 1) r.push_back(n);
    return r;
}

namespace {

// Radices without a butterfly of their own run the generic stage.
bool generic(uint64_t r) { return r != 2 && r != 3 && r != 4 && r != 5 && r != 8; }

// Unit root e^(sign 2 pi i num / den) with num < den.
void unit_root(uint64_t num, uint64_t den, bool fwd, double& re, double& im) {
    // The ratio is formed before scaling by 2 pi, so num < den keeps the angle below one turn.
    const double a = kTwoPi * (static_cast<double>(num) / static_cast<double>(den));
    re = std::cos(a);
    im = fwd ? -std::sin(a) : std::sin(a);
}

// Naive length-R DFT for one stage. It gathers the R inputs of each (p, q) into the plan's gr/gi
// scratch, then sums a_j * root[j k mod R]. The index is kept incrementally: adding k < R and
// subtracting R once stays in range. Direction comes from the roots and twiddles built for p.fwd.
// Output k = 0 gets no twiddle, as in stage_scalar.
template <bool Fwd>
void generic_stage(PlanF64& p, const Stage& st, const double* xr, const double* xi, double* yr,
                   double* yi) {
    const uint64_t R = st.radix, s = st.s, m = st.m;
    const double* wr = p.rootr.data() + st.roots;
    const double* wi = p.rooti.data() + st.roots;
    const double* twr = p.twr.data() + st.tw;
    const double* twi = p.twi.data() + st.tw;
    double* ar = p.gr.data();
    double* ai = p.gi.data();
    for (uint64_t pp = 0; pp < m; ++pp) {
        for (uint64_t q = 0; q < s; ++q) {
            for (uint64_t j = 0; j < R; ++j) {
                ar[j] = xr[q + s * (pp + j * m)];
                ai[j] = xi[q + s * (pp + j * m)];
            }
            for (uint64_t k = 0; k < R; ++k) {
                double sr = 0.0, si = 0.0;
                uint64_t idx = 0;
                for (uint64_t j = 0; j < R; ++j) {
                    sr += ar[j] * wr[idx] - ai[j] * wi[idx];
                    si += ar[j] * wi[idx] + ai[j] * wr[idx];
                    idx += k;
                    if (idx >= R) idx -= R;
                }
                if (k > 0) twiddle(sr, si, twr[(k - 1) * m + pp], twi[(k - 1) * m + pp]);
                yr[q + s * (R * pp + k)] = sr;
                yi[q + s * (R * pp + k)] = si;
            }
        }
    }
}

// The first stage (s = 1) with eight groups p per vector: its inputs and
// twiddles are contiguous in p, its outputs are spread from the lanes (for
// radix 8, an 8 x 8 transpose).
template <int R, bool Fwd>
VX_FFT_INLINE void first_stage(const double* xr, const double* xi, double* yr, double* yi,
                               uint64_t m, const double* twr, const double* twi) {
    // With s = 1 the inputs for eight consecutive groups p are contiguous, so one vector load
    // covers lane l = group p + l. Groups left over when m is not a multiple of 8 go to
    // stage_scalar from p to m.
    typedef double v8d __attribute__((vector_size(64)));
    uint64_t p = 0;
    for (; p + 8 <= m; p += 8) {
        v8d ar[R], ai[R];
        #pragma GCC unroll 8
        for (int j = 0; j < R; ++j) {
            ar[j] = simd::load<v8d>(xr + p + j * m);
            ai[j] = simd::load<v8d>(xi + p + j * m);
        }
        butterfly<R, Fwd>(ar, ai);
        #pragma GCC unroll 8
        for (int k = 1; k < R; ++k)
            twiddle(ar[k], ai[k], simd::load<v8d>(twr + (k - 1) * m + p),
                    simd::load<v8d>(twi + (k - 1) * m + p));
        // After the transpose, ar[l] holds outputs k = 0..7 of group p + l, which are the eight
        // contiguous doubles at 8 (p + l).
        if constexpr (R == 8) {
            transpose<8>(ar);
            transpose<8>(ai);
            #pragma GCC unroll 8
            for (int l = 0; l < 8; ++l) {
                simd::store(yr + 8 * (p + l), ar[l]);
                simd::store(yi + 8 * (p + l), ai[l]);
            }
        } else {
            #pragma GCC unroll 8
            for (int l = 0; l < 8; ++l)
                #pragma GCC unroll 8
                for (int k = 0; k < R; ++k) {
                    yr[R * (p + l) + k] = ar[k][l];
                    yi[R * (p + l) + k] = ai[k][l];
                }
        }
    }
    stage_scalar<R, Fwd>(xr, xi, yr, yi, 1, m, twr, twi, p, m);
}

// A stage whose stride s is a multiple of 8: eight q per vector.
template <int R, bool Fwd>
VX_FFT_INLINE void wide_stage(const double* xr, const double* xi, double* yr, double* yi,
                              uint64_t s, uint64_t m, const double* twr, const double* twi) {
    // Twiddles depend only on p, so they are read once per p as scalars and reused for every block
    // of eight q.
    typedef double v8d __attribute__((vector_size(64)));
    for (uint64_t p = 0; p < m; ++p) {
        double wr[R], wi[R];
        #pragma GCC unroll 8
        for (int k = 1; k < R; ++k) {
            wr[k] = twr[(k - 1) * m + p];
            wi[k] = twi[(k - 1) * m + p];
        }
        // in0 + q + s m j is x[q + s (p + j m)], and out0 + q + s k is y[q + s (R p + k)].
        const uint64_t in0 = s * p, out0 = s * R * p;
        for (uint64_t q = 0; q < s; q += 8) {
            v8d ar[R], ai[R];
            #pragma GCC unroll 8
            for (int j = 0; j < R; ++j) {
                ar[j] = simd::load<v8d>(xr + in0 + q + s * m * j);
                ai[j] = simd::load<v8d>(xi + in0 + q + s * m * j);
            }
            butterfly<R, Fwd>(ar, ai);
            #pragma GCC unroll 8
            for (int k = 1; k < R; ++k) twiddle(ar[k], ai[k], wr[k], wi[k]);
            #pragma GCC unroll 8
            for (int k = 0; k < R; ++k) {
                simd::store(yr + out0 + q + s * k, ar[k]);
                simd::store(yi + out0 + q + s * k, ai[k]);
            }
        }
    }
}

template <int R, bool Fwd>
VX_FFT_INLINE void radix_stage(const Stage& st, const double* xr, const double* xi, double* yr,
                               double* yi, const double* twr, const double* twi) {
    // Only the first stage has s = 1. Because fft_radices puts 8s first, every later stride of a
    // plan whose first radix is 8 is a multiple of 8 and takes wide_stage. Other strides fall back
    // to stage_scalar.
    if (st.s == 1) first_stage<R, Fwd>(xr, xi, yr, yi, st.m, twr, twi);
    else if (st.s % 8 == 0) wide_stage<R, Fwd>(xr, xi, yr, yi, st.s, st.m, twr, twi);
    else stage_scalar<R, Fwd>(xr, xi, yr, yi, st.s, st.m, twr, twi, 0, st.m);
}

template <bool Fwd>
VX_FFT_INLINE void run_stages(PlanF64& p) {
    // Each stage reads x and writes y, then the pointers swap. After an odd number of stages the
    // result is in b1; transform relies on this parity.
    double* xr = p.b0r.data();
    double* xi = p.b0i.data();
    double* yr = p.b1r.data();
    double* yi = p.b1i.data();
    for (const Stage& st : p.stages) {
        const double* twr = p.twr.data() + st.tw;
        const double* twi = p.twi.data() + st.tw;
        switch (st.radix) {
            case 2: radix_stage<2, Fwd>(st, xr, xi, yr, yi, twr, twi); break;
            case 3: radix_stage<3, Fwd>(st, xr, xi, yr, yi, twr, twi); break;
            case 4: radix_stage<4, Fwd>(st, xr, xi, yr, yi, twr, twi); break;
            case 5: radix_stage<5, Fwd>(st, xr, xi, yr, yi, twr, twi); break;
            case 8: radix_stage<8, Fwd>(st, xr, xi, yr, yi, twr, twi); break;
            // Every radix outside 2, 3, 4, 5 and 8 lands here, which matches generic(), so it
            // always has roots and scratch.
            default: generic_stage<Fwd>(p, st, xr, xi, yr, yi); break;
        }
        std::swap(xr, yr);
        std::swap(xi, yi);
    }
}

// Built per instruction set: the loops over q vectorise.
VX_CLONES_WIDE void run_forward(PlanF64& p) { run_stages<true>(p); }
VX_CLONES_WIDE void run_inverse(PlanF64& p) { run_stages<false>(p); }

// Runs the stages on b0; returns the buffers holding the result.
void transform(PlanF64& p, const double*& rr, const double*& ri) {
    if (p.fwd) run_forward(p);
    else run_inverse(p);
    // With no stages (n = 1) the result is the input still in b0.
    const bool odd = p.stages.size() % 2 == 1;
    rr = odd ? p.b1r.data() : p.b0r.data();
    ri = odd ? p.b1i.data() : p.b0i.data();
}

// Lays out the stages and their twiddle and root offsets in one pass, then fills the tables. For n
// = 96 and {8, 4, 3}: (s 1, m 12, tw 0), (s 8, m 3, tw 84), (s 32, m 1, tw 93), 95 twiddles in
// all. resize can throw; f64_create catches that, so the function itself only returns true.
bool build_direct(PlanF64& p, const std::vector<uint64_t>& radices) {
    uint64_t len = p.n, s = 1, max_generic = 0;
    size_t tw = 0, roots = 0;
    for (uint64_t r : radices) {
        const uint64_t m = len / r;
        p.stages.push_back({r, s, m, tw, roots});
        tw += (r - 1) * m;
        if (generic(r)) {
            roots += r;
            if (r > max_generic) max_generic = r;
        }
        s *= r;
        len = m;
    }
    p.twr.resize(tw);
    p.twi.resize(tw);
    p.rootr.resize(roots);
    p.rooti.resize(roots);
    p.gr.resize(max_generic);
    p.gi.resize(max_generic);
    for (const Stage& st : p.stages) {
        const uint64_t l = st.radix * st.m;
        // Twiddle w_l^(pp k) with l = R m. Since pp < m and k < R, pp k < l, meeting unit_root's
        // precondition.
        for (uint64_t k = 1; k < st.radix; ++k)
            for (uint64_t pp = 0; pp < st.m; ++pp)
                unit_root(pp * k, l, p.fwd, p.twr[st.tw + (k - 1) * st.m + pp],
                          p.twi[st.tw + (k - 1) * st.m + pp]);
        // Each generic stage gets its own copy of the R roots, even when the same radix repeats.
        if (generic(st.radix))
            for (uint64_t t = 0; t < st.radix; ++t)
                unit_root(t, st.radix, p.fwd, p.rootr[st.roots + t], p.rooti[st.roots + t]);
    }
    p.b0r.resize(p.n);
    p.b0i.resize(p.n);
    p.b1r.resize(p.n);
    p.b1i.resize(p.n);
    return true;
}

// Smallest m >= n, a multiple of 8 with no prime factor above 5: a first
// stage of radix 8 leaves every later stride a multiple of 8.
uint64_t next_smooth(uint64_t n) {
    // Tries candidates 8 * 5^a * 3^b, each doubled up to n, starting from the power of two. For n
    // = 199: the power of two is 256, 8 * 27 gives 216, then 8 * 25 gives 200, which is the
    // result.
    uint64_t best = next_pow_two(n < 8 ? 8 : n);
    for (uint64_t p5 = 8; p5 < best; p5 *= 5)
        for (uint64_t p35 = p5; p35 < best; p35 *= 3) {
            uint64_t m = p35;
            while (m < n) m *= 2;
            if (m < best) best = m;
        }
    return best;
}

bool build_bluestein(PlanF64& p) {
    const uint64_t n = p.n;
    // M >= 2n - 1 keeps the circular convolution from wrapping onto the n wanted outputs. M has no
    // prime factor above 5, so both inner plans take build_direct.
    const uint64_t M = next_smooth(2 * n - 1);
    p.chr.resize(n);
    p.chi.resize(n);
    const unsigned __int128 two_n = 2 * static_cast<unsigned __int128>(n);
    for (uint64_t j = 0; j < n; ++j) {
        // j^2 can exceed 64 bits for j near 2^36, hence 128-bit arithmetic. The chirp depends only
        // on j^2 mod 2n, and reducing first meets unit_root's num < den.
        const uint64_t sq = static_cast<uint64_t>((static_cast<unsigned __int128>(j) * j) % two_n);
        unit_root(sq, 2 * n, p.fwd, p.chr[j], p.chi[j]);
    }
    // A null inner plan makes this return false. Deleting the outer plan then frees whichever
    // inner plan was made.
    p.to.reset(f64_create(M, true));
    p.back.reset(f64_create(M, false));
    if (!p.to || !p.back) return false;
    PlanF64& t = *p.to;
    std::fill(t.b0r.begin(), t.b0r.end(), 0.0);
    std::fill(t.b0i.begin(), t.b0i.end(), 0.0);
    // The conjugate chirp at index j and at M - j (negative j wrapped). Since M - j >= n for j <
    // n, the two runs never overlap, and entries n .. M - n stay zero.
    for (uint64_t j = 0; j < n; ++j) {
        t.b0r[j] = p.chr[j];
        t.b0i[j] = -p.chi[j];
        if (j > 0) {
            t.b0r[M - j] = p.chr[j];
            t.b0i[M - j] = -p.chi[j];
        }
    }
    const double *rr, *ri;
    transform(t, rr, ri);
    p.kr.resize(M);
    p.ki.resize(M);
    // Folding 1/M into the kernel means the unscaled inverse in back yields the convolution
    // directly.
    const double scale = 1.0 / static_cast<double>(M);
    for (uint64_t k = 0; k < M; ++k) {
        p.kr[k] = rr[k] * scale;
        p.ki[k] = ri[k] * scale;
    }
    return true;
}

// Interleaved float32 to split double, and back.
VX_CLONES_WIDE void widen(const float* __restrict in, double* __restrict re,
                          double* __restrict im, uint64_t n) {
    for (uint64_t j = 0; j < n; ++j) {
        re[j] = in[2 * j];
        im[j] = in[2 * j + 1];
    }
}
VX_CLONES_WIDE void narrow(const double* __restrict re, const double* __restrict im,
                           float* __restrict out, uint64_t n) {
    for (uint64_t k = 0; k < n; ++k) {
        out[2 * k] = static_cast<float>(re[k]);
        out[2 * k + 1] = static_cast<float>(im[k]);
    }
}

// Bluestein's ends: the input times the chirp, widened; the result times
// the chirp, narrowed.
VX_CLONES_WIDE void chirp_in(const float* __restrict in, const double* __restrict cr,
                             const double* __restrict ci, double* __restrict re,
                             double* __restrict im, uint64_t n) {
    // Writes x_j c_j into the first n entries of the forward inner plan's b0.
    for (uint64_t j = 0; j < n; ++j) {
        double xr = in[2 * j], xi = in[2 * j + 1];
        twiddle(xr, xi, cr[j], ci[j]);
        re[j] = xr;
        im[j] = xi;
    }
}
VX_CLONES_WIDE void chirp_out(const double* __restrict re, const double* __restrict im,
                              const double* __restrict cr, const double* __restrict ci,
                              float* __restrict out, uint64_t n) {
    for (uint64_t k = 0; k < n; ++k) {
        double yr = re[k], yi = im[k];
        twiddle(yr, yi, cr[k], ci[k]);
        out[2 * k] = static_cast<float>(yr);
        out[2 * k + 1] = static_cast<float>(yi);
    }
}

}  // namespace

// A largest prime factor above kMaxGenericRadix selects Bluestein. n = 1 has no radices and builds
// a direct plan with no stages. Any exception while building, such as a failed allocation, is
// caught and yields null.
PlanF64* f64_create(uint64_t n, bool forward) {
    if (n == 0 || n > kMaxSize) return nullptr;
    PlanF64* p = new (std::nothrow) PlanF64;
    if (p == nullptr) return nullptr;
    p->n = n;
    p->fwd = forward;
    try {
        const std::vector<uint64_t> radices = fft_radices(n);
        const bool ok = (!radices.empty() && radices.back() > kMaxGenericRadix)
                            ? build_bluestein(*p)
                            : build_direct(*p, radices);
        if (ok) return p;
    } catch (...) {
    }
    delete p;
    return nullptr;
}

// Every element of in is read, by widen or chirp_in, before anything is written to out, so in and
// out may be one buffer.
void f64_execute(PlanF64* p, const cf32* in, cf32* out) {
    const uint64_t n = p->n;
    if (p->to) {
        PlanF64& t = *p->to;
        PlanF64& b = *p->back;
        const uint64_t M = t.n;
        chirp_in(reinterpret_cast<const float*>(in), p->chr.data(), p->chi.data(), t.b0r.data(),
                 t.b0i.data(), n);
        // The stages write into b0 on alternate passes, so its tail holds leftovers from the
        // previous run and must be zeroed again on each call.
        std::fill(t.b0r.begin() + n, t.b0r.end(), 0.0);
        std::fill(t.b0i.begin() + n, t.b0i.end(), 0.0);
        const double *rr, *ri;
        transform(t, rr, ri);
        // The pointwise product overwrites all M entries of back's b0, so no zero fill is needed
        // there.
        for (uint64_t k = 0; k < M; ++k) {
            double yr = rr[k], yi = ri[k];
            twiddle(yr, yi, p->kr[k], p->ki[k]);
            b.b0r[k] = yr;
            b.b0i[k] = yi;
        }
        transform(b, rr, ri);
        // Only the first n of the M convolution outputs are used, each times c_k.
        chirp_out(rr, ri, p->chr.data(), p->chi.data(), reinterpret_cast<float*>(out), n);
        return;
    }
    widen(reinterpret_cast<const float*>(in), p->b0r.data(), p->b0i.data(), n);
    const double *rr, *ri;
    transform(*p, rr, ri);
    narrow(rr, ri, reinterpret_cast<float*>(out), n);
}

// The unique_ptr members free any inner Bluestein plans along with this one.
void f64_free(PlanF64* p) { delete p; }

}  // namespace vx::fft_detail
