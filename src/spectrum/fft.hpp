// Complex single-precision FFT of a fixed size and direction.
//
// Unscaled (neither direction divides by n), natural order: bin k at index k,
// DC first. Sizes that are multiples of 16 with no prime factor above 5 run a
// vectorised single-precision transform; every other size runs in double
// precision (mixed radix, Bluestein for large prime factors) and is narrowed
// to float32. Plans, twiddles and buffers are made at create; execute
// allocates nothing except the one-time scratch of a short-output call.
// Input and output may start at any address. One thread per object.
//
// Sources to compile into a module: src/spectrum/fft.cpp, fft_f32.cpp,
// fft_f32_small.cpp, fft_f64.cpp and src/core/numerics.cpp.
#pragma once
#include <cstdint>

#include "core/numerics.hpp"

namespace vx {

struct fft_t;

// sign < 0: forward, kernel e^(-2 pi i jk/n); sign >= 0: inverse, e^(+2 pi i jk/n).
// Null when n is 0 or too large, or an allocation fails.
fft_t* fft_create(uint64_t n, int sign);

// Transforms n points of `in` and writes min(n, out_cap) bins to `out` (the
// first bins in natural order). Returns the number written; 0 when a pointer
// is null or the short-output scratch cannot be allocated. `in` and `out`
// must not overlap unless they are the same full-size buffer.
uint64_t fft_execute(fft_t* f, const cf32* in, cf32* out, uint64_t out_cap);

void fft_free(fft_t* f);

uint64_t fft_size(const fft_t* f);
// True when this size is served by the single-precision transform.
bool fft_single_precision(const fft_t* f);

}  // namespace vx
