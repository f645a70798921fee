/*
 * Decimating lowpass FIR filter for complex float samples. fir_decim_create designs T taps,
 * normalises them to sum 1, and stores each tap twice in `wide` so that one float multiply-add
 * covers the real and imaginary parts. fir_decim_execute copies inputs in chunks of up to kChunk
 * after T - 1 history samples in `line`. It emits one output every factor inputs through output(),
 * then moves the newest T - 1 samples to the front for the next chunk. `phase` and that history
 * carry across calls and are what the state blob saves and restores.
 */
#include "spectrum/fir_decim.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>
#include <vector>

#include "core/blob.hpp"
#include "core/make_core.hpp"
#include "filter/kaiser.hpp"

namespace vx {

namespace {
constexpr uint64_t kChunk = 4096;  // inputs per pass over the line
constexpr uint64_t kLanes = 8;     // floats summed side by side
}  // namespace

struct fir_decim_t {
    uint32_t factor = 1;
    uint64_t taps = 0;             // T, odd
    std::vector<double> h;         // the taps
    std::vector<float> wide;       // each tap twice (re, im lanes), zero-padded to kLanes
    std::vector<cf32> line;        // T - 1 history samples, then a chunk, then padding
    uint32_t phase = 0;            // inputs since the last output
};

uint64_t fir_decim_num_taps(double pass, double stop, double atten_db) {
    // Each test is negated so that a NaN edge fails it and is refused.
    if (!(pass >= 0.0) || !(stop > pass) || !(stop <= 0.5) ||
        !lowpass_args_ok(2.0 * pass, 2.0 * stop, atten_db))
        return 0;
    return lowpass_num_taps(2.0 * pass, 2.0 * stop, atten_db);
}

fir_decim_t* fir_decim_create(uint32_t factor, double pass, double stop, double atten_db) {
    const uint64_t T = fir_decim_num_taps(pass, stop, atten_db);
    if (factor == 0 || T == 0 || T > FIR_DECIM_MAX_TAPS) return nullptr;
    fir_decim_t* f = make_core<fir_decim_t>();
    if (f == nullptr) return nullptr;
    f->factor = factor;
    f->taps = T;
    // Rounds 2T floats up to a multiple of kLanes; for T = 5, 10 becomes 16, so output() reads 8
    // complex samples, the last 3 against zero taps.
    const uint64_t padded = (2 * T + kLanes - 1) / kLanes * kLanes;
    std::vector<float> h32;
    const bool ok = try_alloc([&] {
        h32.resize(T);
        f->h.resize(T);
        f->wide.assign(padded, 0.0f);
        // Adds padded / 2 samples past the chunk so that output() at the last input of a full
        // chunk still reads inside the buffer.
        f->line.assign(T - 1 + kChunk + padded / 2, cf32{});
    });
    // If any allocation or the design fails, the partly built filter is deleted and null is
    // returned.
    if (!ok || !design_lowpass_core(2.0 * pass, 2.0 * stop, atten_db, h32.data())) {
        delete f;
        return nullptr;
    }
    double sum = 0.0;
    for (float v : h32) sum += v;
    for (uint64_t k = 0; k < T; ++k) {
        // `h` keeps the float-rounded tap, so fir_decim_power_gain evaluates the same taps that
        // execute applies.
        const float t = static_cast<float>(h32[k] / sum);
        f->h[k] = t;
        f->wide[2 * k] = t;
        f->wide[2 * k + 1] = t;
    }
    return f;
}

// One output from the T samples starting at p (oldest first); the taps are
// symmetric, so no reversal is needed.
static cf32 output(const fir_decim_t* f, const cf32* p) {
    // The floats are interleaved re, im and each tap is duplicated, so even lanes gather real
    // products and odd lanes gather imaginary products.
    float acc[kLanes] = {};
    const float* a = reinterpret_cast<const float*>(p);
    const float* b = f->wide.data();
    const uint64_t m = f->wide.size();
    for (uint64_t i = 0; i < m; i += kLanes)
        for (uint64_t l = 0; l < kLanes; ++l) acc[l] += b[i + l] * a[i + l];
    return cf32{(acc[0] + acc[2]) + (acc[4] + acc[6]), (acc[1] + acc[3]) + (acc[5] + acc[7])};
}

uint64_t fir_decim_execute(fir_decim_t* f, const cf32* x, uint64_t n, cf32* out, uint64_t cap) {
    if (f == nullptr || x == nullptr || n == 0) return 0;
    const uint64_t hist = f->taps - 1;
    cf32* line = f->line.data();
    uint64_t written = 0;
    for (uint64_t start = 0; start < n; start += kChunk) {
        const uint64_t m = n - start < kChunk ? n - start : kChunk;
        std::memcpy(line + hist, x + start, m * sizeof(cf32));
        // The padding read by the last lanes meets zero taps; keep it finite.
        std::fill(line + hist + m, f->line.data() + f->line.size(), cf32{});
        for (uint64_t i = 0; i < m; ++i) {
            // With factor 3 and phase 0, the 3rd, 6th, ... inputs each produce an output; the
            // window line[i .. i + T - 1] ends at the input just stored at line[hist + i].
            if (++f->phase < f->factor) continue;
            f->phase = 0;
            // Past cap or with a null out, the output is dropped but phase still advances.
            if (written < cap && out != nullptr) out[written++] = output(f, line + i);
        }
        // memmove because the ranges overlap when m < hist; the old history left over then stays
        // in order ahead of the new inputs.
        std::memmove(line, line + m, hist * sizeof(cf32));
    }
    return written;
}

double fir_decim_power_gain(const fir_decim_t* f, double nu) {
    // Centring the index at (T - 1) / 2 (2 for T = 5) makes the symmetric taps give a real
    // response, so its square is |H|^2.
    const double c = static_cast<double>(f->taps - 1) / 2.0;
    double g = 0.0;
    for (uint64_t k = 0; k < f->taps; ++k)
        g += f->h[k] * std::cos(2.0 * std::numbers::pi * nu * (static_cast<double>(k) - c));
    return g * g;
}

uint64_t fir_decim_taps(const fir_decim_t* f) { return f->taps; }
uint32_t fir_decim_factor(const fir_decim_t* f) { return f->factor; }

void fir_decim_reset(fir_decim_t* f) {
    // Clears history and phase only; the taps are kept.
    std::fill(f->line.begin(), f->line.end(), cf32{});
    f->phase = 0;
}

namespace {
// The phase count and the T - 1 newest inputs, oldest first.
struct FirDecimBlob {
    static constexpr char kMagic[4] = {'F', 'I', 'R', 'D'};
    static constexpr uint16_t kLayout = 1;
    template <class Io, class F>
    static void fields(Io& io, F& f) {
        io.u32(f.phase, blob::below(f.factor));
        // Only the T - 1 history samples are saved; the rest of `line` is rewritten by the next
        // execute before it is read.
        io.cf32s(f.line.data(), f.taps - 1);
    }
};
}  // namespace

size_t fir_decim_state_bytes(const fir_decim_t* f) { return blob::state_bytes<FirDecimBlob>(*f); }
void fir_decim_get_state(const fir_decim_t* f, uint8_t* dst) {
    blob::get_state<FirDecimBlob>(*f, dst);
}
int fir_decim_set_state(fir_decim_t* f, const uint8_t* src, size_t len) {
    return blob::set_state<FirDecimBlob>(*f, src, len);
}
bool fir_decim_state_valid(const fir_decim_t* f, const uint8_t* src, size_t len) {
    return blob::state_valid<FirDecimBlob>(*f, src, len);
}

void fir_decim_free(fir_decim_t* f) { delete f; }

}  // namespace vx
