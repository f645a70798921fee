// Inner products of the FIR filter over interleaved float lanes.
//
// Both kernels vectorise across outputs, never across taps: every output lane
// sums its products in tap order, so every build (and every CPU clone) gives
// bit-identical results.
#pragma once
#include <cstdint>

namespace vx {

// y[j] = sum_k h[k] * x[j + 2 (T - 1 - k)] for j < n_floats (real taps scale
// both components of the interleaved samples).
void fir_kernel_real(const float* h, uint64_t T, const float* x, float* y, uint64_t n_floats);

// Complex taps: y[j] = sum_k (hr[k] * x[j'] + hi[k] * r[j']) with
// j' = j + 2 (T - 1 - k) and r = i * x (interleaved, precomputed by the caller).
void fir_kernel_complex(const float* h, uint64_t T, const float* x, const float* r, float* y,
                        uint64_t n_floats);

}  // namespace vx
