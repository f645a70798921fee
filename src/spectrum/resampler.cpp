/*
 * Resamples complex float samples with a polyphase filter bank. A 32-bit phase picks the bank row
 * from its top bits; each time the phase overflows, the interpolating form consumes an input and
 * the decimating form emits an output. resamp_create designs the built-in bank and passes it to
 * resamp_create_from_bank, which sizes a mirrored input ring, partial sums, a carry and, for ratio
 * 1 with short rows, a linear work line. resamp_execute chooses one of three forms: a dot product
 * per output, a block FIR for ratio 1, or a transposed accumulator for decimation. The phase,
 * ring, partial sums and carry are what reset clears and the blob saves.
 */
#include "spectrum/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/blob.hpp"
#include "core/simd.hpp"
#include "core/status.hpp"

namespace vx {

namespace {
constexpr double kTwo32 = 4294967296.0;

// I0 by its power series, summed term by term until a term is negligible.
double design_i0(double half_x) {
    double sum = 1.0;
    double term = 1.0;
    // Term k is (half_x^k / k!)^2, built from the previous term times (half_x / k)^2; the loop
    // stops after 29 terms even if the terms are still large.
    for (int k = 1; k <= 29; ++k) {
        const double r = half_x / k;
        term = term * (r * r);
        sum = sum + term;
        if (term < sum * 1e-20) break;
    }
    return sum;
}

uint32_t row_of(const resamp_t* r, uint32_t phase) {
    // With one phase, phase_bits is 0 and a shift by 32 would be undefined, so row 0 is returned
    // directly. Example: L = 4096 gives 12 bits, so phase 0x80000000 selects row 2048.
    return r->phase_bits == 0 ? 0u : phase >> (32 - r->phase_bits);
}

void push_input(resamp_t* r, cf32 x) {
    const uint64_t d = r->ring_len;
    // The index moves backwards, so the newest sample sits at ring_idx and older ones at higher
    // indices. d is a power of two, so the mask wraps the index.
    r->ring_idx = (r->ring_idx - 1) & (d - 1);
    r->ring[r->ring_idx] = x;
    // The mirror copy d places on lets interp_output read T samples from ring_idx without
    // wrapping, since T <= d.
    r->ring[r->ring_idx + d] = x;
}

cf32 interp_output(const resamp_t* r) {
    const uint64_t t = r->taps_per_phase;
    const float* h = r->bank.data() + row_of(r, r->phase) * t;
    const cf32* w = r->ring.data() + r->ring_idx;
    float re = 0.0f, im = 0.0f;
    // Tap k weights the sample k steps older than the newest.
    for (uint64_t k = 0; k < t; ++k) {
        re += h[k] * w[k].real();
        im += h[k] * w[k].imag();
    }
    return {re, im};
}

uint64_t execute_interp(resamp_t* r, const cf32* x, uint64_t n, cf32* out, uint64_t cap) {
    uint64_t i = 0, j = 0;
    while (i < n && j < cap) {
        out[j] = interp_output(r);
        const uint32_t next = r->phase + r->phase_inc;
        // next < phase_inc detects the unsigned overflow. Example: phase 0xC0000000 plus
        // 0x80000000 gives 0x40000000, which is below the increment. An increment of 0 (ratio 1)
        // counts as a wrap on every output.
        const bool wrapped = next < r->phase_inc || r->phase_inc == 0;
        r->phase = next;
        if (wrapped) push_input(r, x[i++]);
        ++j;
    }
    return j;
}

constexpr uint64_t kLineChunk = 2048;

// y[f] = sum_k h[k] z[f + 2 (T - 1 - k)] over interleaved floats, each output
// summed in tap order from zero as interp_output does.
VX_CLONES_WIDE void rate1_kernel(const float* h, uint64_t T, const float* z, float* y,
                                 uint64_t n) {
    using simd::v16f;
    constexpr uint64_t kWide = 16, kBlock = 4 * kWide;
    // z interleaves real and imaginary floats, so a complex sample spans two floats. lag points at
    // the newest sample of output f's window. Because the taps are real, each float lane is
    // filtered on its own.
    const uint64_t lag = 2 * (T - 1);
    uint64_t f = 0;
    for (; f + kBlock <= n; f += kBlock) {
        v16f a[4] = {};
        const float* base = z + f + lag;
        for (uint64_t k = 0; k < T; ++k) {
            const float hk = h[k];
            for (uint64_t v = 0; v < 4; ++v)
                a[v] += hk * simd::load<v16f>(base - 2 * k + kWide * v);
        }
        for (uint64_t v = 0; v < 4; ++v) simd::store(y + f + kWide * v, a[v]);
    }
    for (; f < n; ++f) {
        float acc = 0.0f;
        for (uint64_t k = 0; k < T; ++k) acc += h[k] * z[f + lag - 2 * k];
        y[f] = acc;
    }
}

// Ratio 1: every output uses the same bank row and consumes one input, so the
// outputs are a plain FIR over the input line.
uint64_t execute_rate1(resamp_t* r, const cf32* x, uint64_t n, cf32* out, uint64_t cap) {
    const uint64_t t = r->taps_per_phase, d = r->ring_len;
    const float* h = r->bank.data() + row_of(r, r->phase) * t;
    const uint64_t total = std::min(n, cap);
    cf32* line = r->line.data();
    // History is stored oldest first, with line[t - 1] the newest and line[t + i] = x[i]. Output i
    // is read before x[i] is pushed, as in execute_interp, so it is the FIR over line[i .. i + t -
    // 1].
    for (uint64_t k = 0; k < t; ++k) line[t - 1 - k] = r->ring[r->ring_idx + k];
    for (uint64_t i = 0; i < total; i += kLineChunk) {
        const uint64_t m = std::min(kLineChunk, total - i);
        std::copy(x + i, x + i + m, line + t);
        rate1_kernel(h, t, reinterpret_cast<const float*>(line), reinterpret_cast<float*>(out + i),
                     2 * m);
        // The last t samples of this chunk become the next chunk's history.
        std::copy(line + m, line + m + t, line);
    }
    // The ring as total pushes leave it: only the last d can still be there.
    const uint64_t kept = std::min(total, d);
    // Pushes that would only be overwritten are skipped by rewinding the index. Example: d = 32
    // and total = 100 step the index back 68, then push the last 32 inputs.
    r->ring_idx = (r->ring_idx - (total - kept)) & (d - 1);
    for (uint64_t k = total - kept; k < total; ++k) push_input(r, x[k]);
    return total;
}

// acc[2 k] += gr h[t - 1 - k] and acc[2 k + 1] += gi h[t - 1 - k] for k < t:
// eight taps per step where the row allows, each lane as the scalar form.
inline __attribute__((always_inline)) void accumulate(float* acc, const float* h, uint64_t t,
                                                     float gr, float gi) {
    using simd::v16f;
    typedef float v8 __attribute__((vector_size(32)));
    const v16f g = {gr, gi, gr, gi, gr, gi, gr, gi, gr, gi, gr, gi, gr, gi, gr, gi};
    uint64_t k = 0;
    for (; k + 8 <= t; k += 8) {
        // Taps t - 1 - k down to t - 8 - k, each twice.
        const v8 row = simd::load<v8>(h + t - 8 - k);
        // The eight taps are loaded in ascending order, then reversed and duplicated so that each
        // pair of lanes meets one complex accumulator; g alternates gr and gi to match.
        const v16f c = __builtin_shufflevector(row, row, 7, 7, 6, 6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1,
                                               0, 0);
        simd::store(acc + 2 * k, simd::load<v16f>(acc + 2 * k) + g * c);
    }
    for (; k < t; ++k) {
        const float c = h[t - 1 - k];
        acc[2 * k] += gr * c;
        acc[2 * k + 1] += gi * c;
    }
}

VX_CLONES_WIDE uint64_t execute_decim(resamp_t* r, const cf32* x, uint64_t n, cf32* out,
                                     uint64_t cap) {
    const uint64_t t = r->taps_per_phase;
    const float scale = static_cast<float>(r->ratio);
    float* acc = reinterpret_cast<float*>(r->acc.data());
    cf32* carry = r->carry.data();
    uint64_t i = 0, j = 0;
    while (i < n && j < cap) {
        const float gr = x[i].real() * scale;
        const float gi = x[i].imag() * scale;
        accumulate(acc, r->bank.data() + row_of(r, r->phase) * t, t, gr, gi);
        const uint32_t next = r->phase + r->phase_inc;
        const bool due = next < r->phase_inc || r->phase_inc == 0;
        r->phase = next;
        // The wrap that makes an output due comes from the input just accumulated, so that input
        // belongs to this output.
        if (due) {
            const cf32* a = r->acc.data();
            if (t == 1) {
                out[j] = a[0];
            } else {
                // The oldest carried sum plus acc[0] is complete. The rest of acc shifts into
                // carry one place older, so acc[k] reaches an output k outputs later. With T = 1
                // there is no carry.
                out[j] = carry[0] + a[0];
                for (uint64_t k = 0; k + 2 < t; ++k) carry[k] = carry[k + 1] + a[k + 1];
                carry[t - 2] = a[t - 1];
            }
            std::fill(r->acc.begin(), r->acc.end(), cf32{});
            ++j;
        }
        ++i;
    }
    return j;
}

}  // namespace

uint32_t resamp_phase_inc(double ratio) {
    if (!(ratio > 0.0)) return 0;
    const double v = ratio >= 1.0 ? kTwo32 / ratio : ratio * kTwo32;
    // Rejects a quotient that underflows to 0, e.g. an infinite ratio.
    if (!(v > 0.0)) return 0;
    if (v < kTwo32) return static_cast<uint32_t>(v);
    // Only ratio 1 reaches this branch: v equals 2^32 there, and the reduction gives 0.
    return static_cast<uint32_t>(std::fmod(v, kTwo32));
}

bool resamp_design_bank(float* bank) {
    constexpr uint64_t L = RESAMP_DESIGN_PHASES, T = RESAMP_DESIGN_TAPS;
    // With L T + 1 points the prototype is symmetric about index L T / 2, which is 38912 for the
    // built-in 4096 x 19 bank.
    constexpr uint64_t points = L * T + 1;
    constexpr double half_beta = 2.82663;
    constexpr double inv_i0_beta = 0.020388000239333882;
    const double pi = 3.14159265358979323846;
    std::vector<double> proto;
    try {
        proto.resize(points);
    } catch (...) {
        return false;
    }
    for (uint64_t i = 0; i < points; ++i) {
        // t runs from -1 to 1 across the prototype.
        const double t = static_cast<double>(i) / 38912.0 - 1.0;
        const double arg = 1.0 - t * t;
        const double win = design_i0(half_beta * std::sqrt(arg > 0.0 ? arg : 0.0)) * inv_i0_beta;
        // The sinc argument advances by pi every 4096 = L points, so its zeros fall on whole input
        // samples.
        const double u = (static_cast<double>(i) - 38912.0) * (pi / 4096.0);
        const double s = u == 0.0 ? 1.0 : std::sin(u) / u;
        proto[i] = win * s;
    }
    for (uint64_t p = 0; p < L; ++p)
        for (uint64_t k = 0; k < T; ++k) bank[p * T + k] = static_cast<float>(proto[p + L * k]);
    return true;
}

resamp_t* resamp_create_from_bank(uint64_t phases, uint64_t taps_per_phase, const float* bank,
                                  double ratio) {
    if (phases == 0 || taps_per_phase == 0 || bank == nullptr) return nullptr;
    if (!(ratio > 0.0) || !std::isfinite(ratio)) return nullptr;
    // A power of two makes phase_bits exactly log2(L), so row_of's top bits address all L rows and
    // no others.
    if ((phases & (phases - 1)) != 0 || phases > (uint64_t{1} << 32)) return nullptr;
    // Keep every size below (and the blob length within) 32 bits of bytes.
    constexpr uint64_t kMaxElems = uint64_t{1} << 26;
    // Caps L T at 2^26 floats.
    if (taps_per_phase > kMaxElems || phases > kMaxElems / taps_per_phase) return nullptr;

    resamp_t* r = new (std::nothrow) resamp_t;
    if (r == nullptr) return nullptr;
    r->ratio = ratio;
    r->phases = phases;
    while ((uint64_t{1} << r->phase_bits) < phases) ++r->phase_bits;
    r->taps_per_phase = taps_per_phase;
    r->interpolating = ratio >= 1.0;
    r->phase_inc = resamp_phase_inc(ratio);
    // A power-of-two ring at least T long is what push_input's mask and interp_output's unwrapped
    // read need.
    r->ring_len = next_pow_two(taps_per_phase);
    try {
        r->bank.assign(bank, bank + phases * taps_per_phase);
        r->ring.assign(2 * r->ring_len, cf32{});
        r->acc.assign(taps_per_phase, cf32{});
        r->carry.assign(taps_per_phase > 1 ? taps_per_phase - 1 : 1, cf32{});
        // Without this line buffer, resamp_execute falls back to the per-output form even at ratio
        // 1.
        if (r->interpolating && r->phase_inc == 0 && taps_per_phase <= 64)
            r->line.resize(taps_per_phase + kLineChunk);
    } catch (...) {
        delete r;
        return nullptr;
    }
    return r;
}

resamp_t* resamp_create(double ratio) {
    if (!(ratio > 0.0) || !std::isfinite(ratio)) return nullptr;
    std::vector<float> bank;
    try {
        bank.resize(RESAMP_DESIGN_PHASES * RESAMP_DESIGN_TAPS);
    } catch (...) {
        return nullptr;
    }
    if (!resamp_design_bank(bank.data())) return nullptr;
    return resamp_create_from_bank(RESAMP_DESIGN_PHASES, RESAMP_DESIGN_TAPS, bank.data(), ratio);
}

uint64_t resamp_execute(resamp_t* r, const cf32* x, uint64_t n, cf32* out, uint64_t cap) {
    if (r == nullptr || x == nullptr || out == nullptr || n == 0 || cap == 0) return 0;
    // Ratio below 1 decimates. Ratio 1 with a line buffer takes the block FIR; every other case
    // interpolates one output at a time.
    if (!r->interpolating) return execute_decim(r, x, n, out, cap);
    if (r->phase_inc == 0 && !r->line.empty()) return execute_rate1(r, x, n, out, cap);
    return execute_interp(r, x, n, out, cap);
}

uint32_t resamp_next_consumes(const resamp_t* r) {
    if (r->phase_inc == 0) return 1;
    // The carry out of the 33-bit sum is 1 exactly when execute_interp's wrap test fires.
    return static_cast<uint32_t>((uint64_t{r->phase} + r->phase_inc) >> 32);
}

cf32 resamp_interp_one(resamp_t* r, cf32 x) {
    const cf32 y = interp_output(r);
    const bool consume = resamp_next_consumes(r) != 0;
    r->phase += r->phase_inc;
    // x is ignored when no input is consumed, so a caller passes its next input only after
    // resamp_next_consumes returns 1.
    if (consume) push_input(r, x);
    return y;
}

void resamp_reset(resamp_t* r) {
    // The bank, ratio and increment stay; only the phase and history are cleared.
    r->phase = 0;
    r->ring_idx = 0;
    std::fill(r->ring.begin(), r->ring.end(), cf32{});
    std::fill(r->acc.begin(), r->acc.end(), cf32{});
    std::fill(r->carry.begin(), r->carry.end(), cf32{});
}

namespace {
struct ResampBlob {
    static constexpr char kMagic[4] = {'R', 'S', 'M', 'P'};
    static constexpr uint16_t kLayout = 2;
    template <class Io, class R>
    static void fields(Io& io, R& r) {
        // The ratio, bank and increment are not stored; they come from the resampler the state is
        // loaded into, and a blob of a different length is refused.
        const uint64_t t = r.taps_per_phase;
        io.u32(r.phase);
        // A ring index at or beyond ring_len is refused.
        io.u64(r.ring_idx, blob::below(r.ring_len));
        io.zeros(12);
        io.cf32s(r.ring.data(), 2 * r.ring_len);
        io.cf32s(r.acc.data(), t);
        // For T = 1, the one-element carry buffer is not written to the blob.
        if (t >= 2) io.cf32s(r.carry.data(), t - 1);
    }
};
}  // namespace

size_t resamp_state_bytes(const resamp_t* r) { return blob::state_bytes<ResampBlob>(*r); }

void resamp_get_state(const resamp_t* r, uint8_t* dst) { blob::get_state<ResampBlob>(*r, dst); }

int resamp_set_state(resamp_t* r, const uint8_t* src, size_t len) {
    return blob::set_state<ResampBlob>(*r, src, len);
}

bool resamp_state_valid(const resamp_t* r, const uint8_t* src, size_t len) {
    return blob::state_valid<ResampBlob>(*r, src, len);
}

void resamp_free(resamp_t* r) { delete r; }

}  // namespace vx
