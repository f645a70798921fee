#include "spectrum/resampler.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/blob.hpp"
#include "core/status.hpp"

namespace vx {

namespace {
constexpr double kTwo32 = 4294967296.0;

// I0 by its power series, summed term by term until a term is negligible.
double design_i0(double half_x) {
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k <= 29; ++k) {
        const double r = half_x / k;
        term = term * (r * r);
        sum = sum + term;
        if (term < sum * 1e-20) break;
    }
    return sum;
}

uint32_t row_of(const resamp_t* r, uint32_t phase) {
    return r->phase_bits == 0 ? 0u : phase >> (32 - r->phase_bits);
}

void push_input(resamp_t* r, cf32 x) {
    const uint64_t d = r->ring_len;
    r->ring_idx = (r->ring_idx - 1) & (d - 1);
    r->ring[r->ring_idx] = x;
    r->ring[r->ring_idx + d] = x;
}

cf32 interp_output(const resamp_t* r) {
    const uint64_t t = r->taps_per_phase;
    const float* h = r->bank.data() + row_of(r, r->phase) * t;
    const cf32* w = r->ring.data() + r->ring_idx;
    float re = 0.0f, im = 0.0f;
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
        const bool wrapped = next < r->phase_inc || r->phase_inc == 0;
        r->phase = next;
        if (wrapped) push_input(r, x[i++]);
        ++j;
    }
    return j;
}

uint64_t execute_decim(resamp_t* r, const cf32* x, uint64_t n, cf32* out, uint64_t cap) {
    const uint64_t t = r->taps_per_phase;
    const float scale = static_cast<float>(r->ratio);
    float* acc = reinterpret_cast<float*>(r->acc.data());
    cf32* carry = r->carry.data();
    uint64_t i = 0, j = 0;
    while (i < n && j < cap) {
        const float gr = x[i].real() * scale;
        const float gi = x[i].imag() * scale;
        const float* h = r->bank.data() + row_of(r, r->phase) * t;
        for (uint64_t k = 0; k < t; ++k) {
            const float c = h[t - 1 - k];
            acc[2 * k] += gr * c;
            acc[2 * k + 1] += gi * c;
        }
        const uint32_t next = r->phase + r->phase_inc;
        const bool due = next < r->phase_inc || r->phase_inc == 0;
        r->phase = next;
        if (due) {
            const cf32* a = r->acc.data();
            if (t == 1) {
                out[j] = a[0];
            } else {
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
    if (!(v > 0.0)) return 0;
    if (v < kTwo32) return static_cast<uint32_t>(v);
    return static_cast<uint32_t>(std::fmod(v, kTwo32));
}

bool resamp_design_bank(float* bank) {
    constexpr uint64_t L = RESAMP_DESIGN_PHASES, T = RESAMP_DESIGN_TAPS;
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
        const double t = static_cast<double>(i) / 38912.0 - 1.0;
        const double arg = 1.0 - t * t;
        const double win = design_i0(half_beta * std::sqrt(arg > 0.0 ? arg : 0.0)) * inv_i0_beta;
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
    if ((phases & (phases - 1)) != 0 || phases > (uint64_t{1} << 32)) return nullptr;
    // Keep every size below (and the blob length within) 32 bits of bytes.
    constexpr uint64_t kMaxElems = uint64_t{1} << 26;
    if (taps_per_phase > kMaxElems || phases > kMaxElems / taps_per_phase) return nullptr;

    resamp_t* r = new (std::nothrow) resamp_t;
    if (r == nullptr) return nullptr;
    r->ratio = ratio;
    r->phases = phases;
    while ((uint64_t{1} << r->phase_bits) < phases) ++r->phase_bits;
    r->taps_per_phase = taps_per_phase;
    r->interpolating = ratio >= 1.0;
    r->phase_inc = resamp_phase_inc(ratio);
    r->ring_len = next_pow_two(taps_per_phase);
    try {
        r->bank.assign(bank, bank + phases * taps_per_phase);
        r->ring.assign(2 * r->ring_len, cf32{});
        r->acc.assign(taps_per_phase, cf32{});
        r->carry.assign(taps_per_phase > 1 ? taps_per_phase - 1 : 1, cf32{});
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
    return r->interpolating ? execute_interp(r, x, n, out, cap) : execute_decim(r, x, n, out, cap);
}

uint32_t resamp_next_consumes(const resamp_t* r) {
    if (r->phase_inc == 0) return 1;
    return static_cast<uint32_t>((uint64_t{r->phase} + r->phase_inc) >> 32);
}

cf32 resamp_interp_one(resamp_t* r, cf32 x) {
    const cf32 y = interp_output(r);
    const bool consume = resamp_next_consumes(r) != 0;
    r->phase += r->phase_inc;
    if (consume) push_input(r, x);
    return y;
}

void resamp_reset(resamp_t* r) {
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
        const uint64_t t = r.taps_per_phase;
        io.u32(r.phase);
        io.u64(r.ring_idx, blob::below(r.ring_len));
        io.zeros(12);
        io.cf32s(r.ring.data(), 2 * r.ring_len);
        io.cf32s(r.acc.data(), t);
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
