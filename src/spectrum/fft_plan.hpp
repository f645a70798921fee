// Internal to the FFT engine: the two transform back ends behind fft_t.
#pragma once
#include <cstdint>
#include <vector>

#include "core/numerics.hpp"

namespace vx::fft_detail {

// Largest size either back end accepts (keeps every size computation exact).
inline constexpr uint64_t kMaxSize = uint64_t{1} << 36;

// Radices of n in the order the stages run: 8s, 4s, then 2, 3, 5 and any
// larger primes ascending. Empty for n = 1.
std::vector<uint64_t> fft_radices(uint64_t n);

// True when n is a multiple of 16 with no prime factor above 5.
bool f32_size_ok(uint64_t n);

// Sizes 16 m, m in {1, 2, 3, 4, 5, 8, 15, 16, 32}, whose whole transform runs in
// registers (fft_f32_small.cpp): the kernel (null for other sizes) and its
// table of small_twiddle_count(n) floats, filled by small_twiddles.
using SmallKernel = void (*)(const float* tw, const cf32* in, cf32* out);
SmallKernel small_kernel(uint64_t n, bool forward);
uint64_t small_twiddle_count(uint64_t n);
void small_twiddles(uint64_t n, bool forward, float* tw);

struct PlanF32;
PlanF32* f32_create(uint64_t n, bool forward);  // null unless f32_size_ok(n) and memory
void f32_execute(PlanF32* p, const cf32* in, cf32* out);
void f32_free(PlanF32* p);

struct PlanF64;
PlanF64* f64_create(uint64_t n, bool forward);  // null when memory runs out
void f64_execute(PlanF64* p, const cf32* in, cf32* out);
void f64_free(PlanF64* p);

}  // namespace vx::fft_detail
