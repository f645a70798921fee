/*
 * Wraps one FFT size and direction. fft_create tries only one plan, the vectorised float plan when
 * the size qualifies and the double one otherwise, and fft_execute dispatches through transform. A
 * call with out_cap below n runs the full transform into a scratch buffer, made on first such call
 * and kept until fft_free, then copies only the first out_cap bins.
 */
#include "spectrum/fft.hpp"

#include <algorithm>
#include <new>

#include "spectrum/fft_plan.hpp"

namespace vx {

using namespace fft_detail;

struct fft_t {
    uint64_t n = 0;
    PlanF32* single = nullptr;  // set for the vectorised sizes
    PlanF64* wide = nullptr;    // set for every other size
    cf32* scratch = nullptr;    // short-output calls, made on first need
};

fft_t* fft_create(uint64_t n, int sign) {
    if (n == 0 || n > kMaxSize) return nullptr;
    fft_t* f = new (std::nothrow) fft_t;
    if (f == nullptr) return nullptr;
    f->n = n;
    const bool forward = sign < 0;
    if (f32_size_ok(n)) f->single = f32_create(n, forward);
    else f->wide = f64_create(n, forward);
    // Only one of the two plans was attempted, so both being null means that creation failed.
    if (f->single == nullptr && f->wide == nullptr) {
        delete f;
        return nullptr;
    }
    return f;
}

static void transform(fft_t* f, const cf32* in, cf32* out) {
    if (f->single != nullptr) f32_execute(f->single, in, out);
    else f64_execute(f->wide, in, out);
}

uint64_t fft_execute(fft_t* f, const cf32* in, cf32* out, uint64_t out_cap) {
    if (f == nullptr || in == nullptr || out == nullptr || out_cap == 0) return 0;
    if (out_cap >= f->n) {
        transform(f, in, out);
        return f->n;
    }
    if (f->scratch == nullptr) {
        f->scratch = new (std::nothrow) cf32[f->n];
        if (f->scratch == nullptr) return 0;
    }
    // The transform always writes all n bins, so it cannot target a shorter caller buffer
    // directly.
    transform(f, in, f->scratch);
    std::copy(f->scratch, f->scratch + out_cap, out);
    return out_cap;
}

void fft_free(fft_t* f) {
    if (f == nullptr) return;
    f32_free(f->single);
    f64_free(f->wide);
    delete[] f->scratch;
    delete f;
}

uint64_t fft_size(const fft_t* f) { return f ? f->n : 0; }

bool fft_single_precision(const fft_t* f) { return f != nullptr && f->single != nullptr; }

}  // namespace vx
