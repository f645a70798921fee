/*
 * Numerically controlled oscillator with a 32-bit phase accumulator whose top 16 bits index a
 * shared 65536-entry sine table; cosine is read a quarter turn (16384 entries) ahead. The tables
 * are built once through call_once and shared by every oscillator. lo_generate and lo_mix advance
 * the phase by phase_inc per sample, wrapping modulo 2^32. lo_mix uses the packed pair table four
 * samples at a time and finishes with a scalar tail. The state blob holds only the phase.
 */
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
        // Cosine is the sine a quarter table ahead, wrapped by the mask; both floats are packed
        // into one double at the permuted slot.
        const float pair[2] = {g_table[(i + 16384) & 0xFFFF], g_table[i]};
        std::memcpy(&g_pairs[lo_pair_slot(i)], pair, sizeof pair);
    }
}
}  // namespace

const float* lo_sine_table() {
    // call_once makes concurrent first callers wait for a single build.
    std::call_once(g_table_once, fill_table);
    return g_table;
}

const double* lo_pair_table() {
    std::call_once(g_table_once, fill_table);
    return g_pairs;
}

uint32_t lo_phase_inc(double f) {
    // Only the fractional part counts, so f = -0.25 gives 0.75 * 2^32 and any integer f gives 0; f
    // = -1e-20 rounds to exactly 1.0 and saturates below.
    const double v = (f - std::floor(f)) * 4294967296.0;
    if (!(v > 0.0)) return 0;
    if (v >= 4294967296.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(v);
}

lo_t* lo_create(double f) {
    // Builds the tables before the first oscillator can use them.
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
    const double* pairs = lo_pair_table();
    const uint32_t phase = lo->phase, inc = lo->phase_inc;
    const float* xf = reinterpret_cast<const float*>(x);
    float* yf = reinterpret_cast<float*>(y);
    uint64_t k = 0;
    for (; k + 4 <= n; k += 4) {
        // The wrapping uint32 multiply gives the same phase as k repeated additions modulo 2^32.
        const uint32_t at = phase + static_cast<uint32_t>(k) * inc;
        simd::store(yf + 2 * k, lo_mix4(pairs, at, inc, simd::load(xf + 2 * k)));
    }
    // The tail reads g_table directly, which lo_pair_table above has already filled.
    for (; k < n; ++k) y[k] = lo_mix_one(g_table, phase + static_cast<uint32_t>(k) * inc, x[k]);
    lo->phase = phase + static_cast<uint32_t>(n) * inc;
}

// Only the phase is reset; the increment and freq stay.
void lo_reset(lo_t* lo) { lo->phase = 0; }

namespace {
struct LoBlob {
    static constexpr char kMagic[4] = {'L', 'O', '_', '_'};
    static constexpr uint16_t kLayout = 1;
    template <class Io, class L>
    static void fields(Io& io, L& lo) {
        // freq and phase_inc are not saved; a restored oscillator keeps whatever lo_set_freq last
        // gave it.
        io.u32(lo.phase);
    }
};
}  // namespace

size_t lo_state_bytes(const lo_t* lo) { return blob::state_bytes<LoBlob>(*lo); }

void lo_get_state(const lo_t* lo, uint8_t* dst) { blob::get_state<LoBlob>(*lo, dst); }

int lo_set_state(lo_t* lo, const uint8_t* src, size_t len) {
    return blob::set_state<LoBlob>(*lo, src, len);
}

bool lo_state_valid(const lo_t* lo, const uint8_t* src, size_t len) {
    return blob::state_valid<LoBlob>(*lo, src, len);
}

void lo_free(lo_t* lo) { delete lo; }

}  // namespace vx
