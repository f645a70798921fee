#include "spectrum/lo.hpp"

#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "core/blob.hpp"
#include "core/simd.hpp"
#include "core/status.hpp"

namespace vx {

namespace {
constexpr char kMagic[4] = {'L', 'O', '_', '_'};
constexpr uint16_t kLayout = 1;
constexpr size_t kBlobBytes = 20;

float g_table[LO_TABLE_SIZE];
// Entry i as (cos, sin) side by side: lo_mix reads both with one load.
double g_pairs[LO_TABLE_SIZE];
std::once_flag g_table_once;

void fill_table() {
    const float step = 9.58737992e-5f;  // float32 nearest 2*pi/65536
    for (uint32_t i = 0; i < LO_TABLE_SIZE; ++i) {
        const float angle = static_cast<float>(i) * step;
        g_table[i] = std::sin(angle);
    }
    for (uint32_t i = 0; i < LO_TABLE_SIZE; ++i) {
        const float pair[2] = {g_table[(i + 16384) & 0xFFFF], g_table[i]};
        std::memcpy(&g_pairs[i], pair, sizeof pair);
    }
}
}  // namespace

const float* lo_sine_table() {
    std::call_once(g_table_once, fill_table);
    return g_table;
}

uint32_t lo_phase_inc(double f) {
    const double v = (f - std::floor(f)) * 4294967296.0;
    if (!(v > 0.0)) return 0;
    if (v >= 4294967296.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(v);
}

lo_t* lo_create(double f) {
    lo_sine_table();
    lo_t* lo = new (std::nothrow) lo_t;
    if (lo == nullptr) return nullptr;
    lo_set_freq(lo, f);
    return lo;
}

void lo_set_freq(lo_t* lo, double f) {
    lo->freq = f;
    lo->phase_inc = lo_phase_inc(f);
}

void lo_generate(lo_t* lo, uint64_t n, cf32* out) {
    const float* t = lo_sine_table();
    uint32_t phase = lo->phase;
    const uint32_t inc = lo->phase_inc;
    for (uint64_t k = 0; k < n; ++k) {
        const uint32_t i = phase >> 16;
        out[k] = cf32{t[(i + 16384) & 0xFFFF], t[i]};
        phase += inc;
    }
    lo->phase = phase;
}

VX_CLONES void lo_mix(lo_t* lo, const cf32* x, uint64_t n, cf32* y) {
    using namespace simd;
    typedef double v4d __attribute__((vector_size(32)));
    lo_sine_table();
    const double* pairs = g_pairs;
    const uint32_t phase = lo->phase, inc = lo->phase_inc;
    const float* xf = reinterpret_cast<const float*>(x);
    float* yf = reinterpret_cast<float*>(y);
    const v8u lane_step = v8u{0, 1, 2, 3, 4, 5, 6, 7} * inc;
    uint64_t k = 0;
    for (; k + kLanes <= n; k += kLanes) {
        const v8u i = ((phase + static_cast<uint32_t>(k) * inc) + lane_step) >> 16;
        for (unsigned h = 0; h < 2; ++h) {
            const unsigned b = 4 * h;
            const v4d cs = {pairs[i[b]], pairs[i[b + 1]], pairs[i[b + 2]], pairs[i[b + 3]]};
            const v8f w = __builtin_bit_cast(v8f, cs);
            const v8f c = __builtin_shufflevector(w, w, 0, 0, 2, 2, 4, 4, 6, 6);
            const v8f s = __builtin_shufflevector(w, w, 1, 1, 3, 3, 5, 5, 7, 7);
            const v8f a = load(xf + 2 * (k + b));
            const v8f swapped = __builtin_shufflevector(a, a, 1, 0, 3, 2, 5, 4, 7, 6);
            // (re, im) = (xr c - xi s, xi c + xr s)
            const v8f p = a * c, q = swapped * s;
            const v8f diff = p - q, sum = p + q;
            store(yf + 2 * (k + b), __builtin_shufflevector(diff, sum, 0, 9, 2, 11, 4, 13, 6, 15));
        }
    }
    const float* t = g_table;
    for (; k < n; ++k) {
        const uint32_t i = (phase + static_cast<uint32_t>(k) * inc) >> 16;
        const float lr = t[(i + 16384) & 0xFFFF], li = t[i];
        const float xr = xf[2 * k], xi = xf[2 * k + 1];
        yf[2 * k] = xr * lr - xi * li;
        yf[2 * k + 1] = xr * li + xi * lr;
    }
    lo->phase = phase + static_cast<uint32_t>(n) * inc;
}

void lo_reset(lo_t* lo) { lo->phase = 0; }

size_t lo_state_bytes(const lo_t*) { return kBlobBytes; }

void lo_get_state(const lo_t* lo, uint8_t* dst) {
    blob::write_header(dst, kMagic, kLayout, kBlobBytes);
    blob::put_u32(dst + blob::kHeaderBytes, lo->phase);
}

int lo_set_state(lo_t* lo, const uint8_t* src, size_t len) {
    if (!blob::header_ok(src, len, kMagic, kLayout, kBlobBytes)) return VX_ERR_INVALID;
    lo->phase = blob::get_u32(src + blob::kHeaderBytes);
    return VX_OK;
}

void lo_free(lo_t* lo) { delete lo; }

}  // namespace vx
