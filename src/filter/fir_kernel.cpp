/*
 * Computes FIR outputs over interleaved float lanes, where x starts 2 (T - 1) floats of history
 * before the first output. Each kernel walks the outputs in three tiers: blocks of kWide floats
 * held in eight registers, then single registers of kLanes floats, then a scalar tail. Every tier
 * adds the tap products in the same order, k = 0 to T - 1.
 */
#include "filter/fir_kernel.hpp"

#include "core/simd.hpp"

namespace vx {

namespace {

using v8 = simd::v8f;
using simd::kLanes;
using simd::load;
using simd::store;
constexpr uint64_t kWide = 8 * kLanes;  // floats per register-blocked chunk

}  // namespace

VX_CLONES
void fir_kernel_real(const float* h, uint64_t T, const float* x, float* y, uint64_t n) {
    // Example: T = 4 gives lag 6, so y[j] sums h[0] x[j+6], h[1] x[j+4], h[2] x[j+2] and h[3]
    // x[j]. The stride of 2 steps one complex sample while keeping re and im in their own lanes.
    const uint64_t lag = 2 * (T - 1);
    uint64_t j = 0;
    for (; j + kWide <= n; j += kWide) {
        v8 a[8] = {};
        const float* base = x + j + lag;
        for (uint64_t k = 0; k < T; ++k) {
            const float* s = base - 2 * k;
            const float hk = h[k];
            for (int v = 0; v < 8; ++v) a[v] += hk * load(s + kLanes * v);
        }
        for (int v = 0; v < 8; ++v) store(y + j + kLanes * v, a[v]);
    }
    for (; j + kLanes <= n; j += kLanes) {
        v8 a = {};
        const float* base = x + j + lag;
        for (uint64_t k = 0; k < T; ++k) a += h[k] * load(base - 2 * k);
        store(y + j, a);
    }
    for (; j < n; ++j) {
        float acc = 0.0f;
        const float* base = x + j + lag;
        // The signed cast keeps the negative offset from wrapping as an unsigned index.
        for (uint64_t k = 0; k < T; ++k) acc += h[k] * base[-2 * static_cast<int64_t>(k)];
        y[j] = acc;
    }
}

VX_CLONES
void fir_kernel_complex(const float* h, uint64_t T, const float* x, const float* r, float* y,
                        uint64_t n) {
    const uint64_t lag = 2 * (T - 1);
    uint64_t j = 0;
    for (; j + kWide <= n; j += kWide) {
        v8 a[8] = {};
        const float* bx = x + j + lag;
        const float* br = r + j + lag;
        for (uint64_t k = 0; k < T; ++k) {
            const float hr = h[2 * k];
            const float hi = h[2 * k + 1];
            // hr x + hi (i x) equals the complex product (hr + i hi) x in every lane, so the
            // caller's r = i x turns complex taps into two real multiply-adds.
            for (int v = 0; v < 8; ++v)
                a[v] += hr * load(bx - 2 * k + kLanes * v) + hi * load(br - 2 * k + kLanes * v);
        }
        for (int v = 0; v < 8; ++v) store(y + j + kLanes * v, a[v]);
    }
    for (; j + kLanes <= n; j += kLanes) {
        v8 a = {};
        for (uint64_t k = 0; k < T; ++k)
            a += h[2 * k] * load(x + j + lag - 2 * k) + h[2 * k + 1] * load(r + j + lag - 2 * k);
        store(y + j, a);
    }
    for (; j < n; ++j) {
        float acc = 0.0f;
        for (uint64_t k = 0; k < T; ++k) {
            // k never exceeds T - 1, so j + lag - 2k stays at j or above and the unsigned index
            // cannot wrap.
            const uint64_t s = j + lag - 2 * k;
            acc += h[2 * k] * x[s] + h[2 * k + 1] * r[s];
        }
        y[j] = acc;
    }
}

}  // namespace vx
