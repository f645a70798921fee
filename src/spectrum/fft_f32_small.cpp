// Whole transforms in registers for n = 16 m, m in {1, 2, 3, 4, 5, 8, 15, 16, 32}:
// each input point is loaded once and each output stored once, with no pass
// through memory in between.
//
// With j = 16 r + c and k = k1 + m k2 (r, k1 < m; c, k2 < 16):
//   X[k] = DFT16_c( w_n^(c k1) DFT_m,r(x[16 r + c])[k1] )[k2].
// Row r of the input is one 16-lane vector (lane c). The length-m DFT runs
// across the rows, lane by lane; the length-16 DFT along the lanes runs on
// four rows k1 at a time as 4 x 4 (c = 4 c1 + c0, k2 = k2a + 4 k2b), with
// the lane indices brought across vectors by block transposes:
//   rows k1, lanes (c1, c0) -> vectors c1, lanes (k1, c0): DFT4 over c1,
//   times w16^(c0 k2a) -> vectors c0, lanes (k1, k2a): DFT4 over c0.
// A last group of fewer than four rows is padded with zero rows; their lanes
// are stored only where a later store overwrites them.
#include <cmath>
#include <cstring>
#include <utility>

#include "core/simd.hpp"
#include "spectrum/fft_plan.hpp"
#include "spectrum/fft_stage.hpp"

namespace vx::fft_detail {

namespace {

using v8 = simd::v8f;
using v16 = simd::v16f;
using simd::load;
using simd::store;

// Lane of the (re, im) pair of vectors holding output (k2a, l) as float p of
// an interleaved run: p = 8 (k2a - K0) + 2 l + part, for k2a = K0, K0 + 1.
constexpr int out_lane(int p, int k0) {
    const int k2a = k0 + p / 8, l = (p % 8) / 2, part = p % 2;
    return 4 * l + k2a + 16 * part;
}

template <int K0, int... P>
VX_FFT_INLINE v16 runs(const v16& re, const v16& im, std::integer_sequence<int, P...>) {
    return __builtin_shufflevector(re, im, out_lane(P, K0)...);
}

// 4 x 4 transposes across four vectors: of 4-lane blocks (D = 8, 4) or of the
// lanes within each block (D = 2, 1).
template <int D>
VX_FFT_INLINE void transpose4(v16* r) {
    const auto idx = std::make_integer_sequence<int, 16>();
    swap_blocks<D>(r[0], r[2], idx);
    swap_blocks<D>(r[1], r[3], idx);
    swap_blocks<D / 2>(r[0], r[1], idx);
    swap_blocks<D / 2>(r[2], r[3], idx);
}

// Group g of four rows (vr, vi), after the length-m DFT and its twiddles:
// the length-16 DFT along the lanes, stored as runs of four bins.
template <int M, int Gi, bool Fwd>
VX_FFT_INLINE void group(v16* vr, v16* vi, const float* tw16, float* out) {
    transpose4<8>(vr);
    transpose4<8>(vi);
    butterfly<4, Fwd>(vr, vi);
    #pragma GCC unroll 3
    for (int k = 1; k < 4; ++k)
        twiddle(vr[k], vi[k], load<v16>(tw16 + 32 * (k - 1)), load<v16>(tw16 + 32 * (k - 1) + 16));
    transpose4<2>(vr);
    transpose4<2>(vi);
    butterfly<4, Fwd>(vr, vi);
    // vr[k2b], vi[k2b] lane 4 l + k2a: bin 4 Gi + l + M (k2a + 4 k2b).
    constexpr int valid = M - 4 * Gi < 4 ? M - 4 * Gi : 4;
    const auto lanes = std::make_integer_sequence<int, 16>();
    #pragma GCC unroll 4
    for (int k2b = 0; k2b < 4; ++k2b) {
        const v16 half[2] = {runs<0>(vr[k2b], vi[k2b], lanes), runs<2>(vr[k2b], vi[k2b], lanes)};
        #pragma GCC unroll 4
        for (int k2a = 0; k2a < 4; ++k2a) {
            const v16& h = half[k2a / 2];
            const v8 run = k2a % 2 ? __builtin_shufflevector(h, h, 8, 9, 10, 11, 12, 13, 14, 15)
                                   : __builtin_shufflevector(h, h, 0, 1, 2, 3, 4, 5, 6, 7);
            float* dst = out + 2 * (4 * Gi + M * (k2a + 4 * k2b));
            // A short run is stored whole: its padding lanes land on bins
            // that a later store overwrites, except past the last bin.
            if (valid == 4 || 4 * Gi + M * (k2a + 4 * k2b) + 4 <= 16 * M) {
                store(dst, run);
            } else {
                float part[8];
                store(part, run);
                std::memcpy(dst, part, sizeof(float) * 2 * valid);
            }
        }
    }
}

// Groups Gi, Gi - 1, .. 0: the last one (which may be short) first, its runs
// in ascending order, so that the bins after each of its runs are stored later.
template <int M, int Gi, bool Fwd>
VX_FFT_INLINE void groups_down(v16* re, v16* im, const float* tw16, float* out) {
    group<M, Gi, Fwd>(re + 4 * Gi, im + 4 * Gi, tw16, out);
    if constexpr (Gi > 0) groups_down<M, Gi - 1, Fwd>(re, im, tw16, out);
}

template <int M, bool Fwd>
VX_FFT_INLINE void small(const float* tw, const cf32* src, cf32* dst) {
    const float* in = reinterpret_cast<const float*>(src);
    float* out = reinterpret_cast<float*>(dst);
    constexpr int G = (M + 3) / 4;
    v16 re[4 * G], im[4 * G];
    // Every load comes before the first store: in and out may be one buffer.
    #pragma GCC unroll 32
    for (int r = 0; r < M; ++r) {
        const v16 a = load<v16>(in + 32 * r), b = load<v16>(in + 32 * r + 16);
        re[r] = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26,
                                        28, 30);
        im[r] = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27,
                                        29, 31);
    }
    #pragma GCC unroll 4
    for (int r = M; r < 4 * G; ++r) re[r] = im[r] = v16{};
    if constexpr (M > 1) butterfly<M, Fwd>(re, im);
    #pragma GCC unroll 32
    for (int k1 = 1; k1 < M; ++k1)
        twiddle(re[k1], im[k1], load<v16>(tw + 32 * (k1 - 1)), load<v16>(tw + 32 * (k1 - 1) + 16));
    const float* tw16 = tw + 32 * (M - 1);
    groups_down<M, G - 1, Fwd>(re, im, tw16, out);
}

#define VX_SMALL_KERNELS(M)                                                               \
    VX_CLONES_WIDE void forward##M(const float* tw, const cf32* in, cf32* out) {         \
        small<M, true>(tw, in, out);                                                      \
    }                                                                                     \
    VX_CLONES_WIDE void inverse##M(const float* tw, const cf32* in, cf32* out) {         \
        small<M, false>(tw, in, out);                                                     \
    }
VX_SMALL_KERNELS(1)
VX_SMALL_KERNELS(2)
VX_SMALL_KERNELS(3)
VX_SMALL_KERNELS(4)
VX_SMALL_KERNELS(5)
VX_SMALL_KERNELS(8)
VX_SMALL_KERNELS(15)
VX_SMALL_KERNELS(16)
VX_SMALL_KERNELS(32)
#undef VX_SMALL_KERNELS

}  // namespace
}  // namespace vx::fft_detail

namespace vx::fft_detail {

SmallKernel small_kernel(uint64_t n, bool forward) {
    if (n % 16 != 0) return nullptr;
    switch (n / 16) {
        case 1: return forward ? forward1 : inverse1;
        case 2: return forward ? forward2 : inverse2;
        case 3: return forward ? forward3 : inverse3;
        case 4: return forward ? forward4 : inverse4;
        case 5: return forward ? forward5 : inverse5;
        case 8: return forward ? forward8 : inverse8;
        case 15: return forward ? forward15 : inverse15;
        case 16: return forward ? forward16 : inverse16;
        case 32: return forward ? forward32 : inverse32;
        default: return nullptr;
    }
}

uint64_t small_twiddle_count(uint64_t n) { return 32 * (n / 16 - 1) + 96; }

void small_twiddles(uint64_t n, bool forward, float* tw) {
    const double dir = forward ? -1.0 : 1.0;
    // (re[16], im[16]) of w_n^(c k1) for k1 = 1 .. m - 1, lane c, then of
    // w16^(c0 k2a) for k2a = 1 .. 3, lane 4 l + c0.
    const auto put = [&](float* at, uint64_t lane, uint64_t exponent, uint64_t size) {
        const double a = dir * 6.283185307179586476925286766559 *
                         (static_cast<double>(exponent % size) / static_cast<double>(size));
        at[lane] = static_cast<float>(std::cos(a));
        at[16 + lane] = static_cast<float>(std::sin(a));
    };
    const uint64_t m = n / 16;
    for (uint64_t k1 = 1; k1 < m; ++k1)
        for (uint64_t c = 0; c < 16; ++c) put(tw + 32 * (k1 - 1), c, c * k1, n);
    for (uint64_t k = 1; k < 4; ++k)
        for (uint64_t lane = 0; lane < 16; ++lane)
            put(tw + 32 * (m - 1 + k - 1), lane, (lane % 4) * k, 16);
}

}  // namespace vx::fft_detail
