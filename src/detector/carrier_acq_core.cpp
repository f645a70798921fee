/*
 * Estimates a residual carrier offset from incoming samples. steps cuts them into n_fft-sample
 * blocks, carrying a partial block between calls, and folds each block into a PSD core. When a
 * test is due (every block in sequential mode, otherwise only the dwell_target-th), the PSD row
 * goes as complex values to a detector built from a spectral template, with a threshold that falls
 * as blocks accumulate. A detection refines the peak by a parabola, converts it to Hz and sets
 * ready; steps then ignores input until reset or restore.
 */
#include "detector/carrier_acq_core.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "core/blob.hpp"
#include "core/make_core.hpp"
#include "core/status.hpp"
#include "detector/det_stats.hpp"
#include "detector/detector.hpp"
#include "spectrum/psd_core.hpp"

namespace vx {

namespace {


bool finite(double v) { return std::isfinite(v); }
bool open_unit(double v) { return v > 0.0 && v < 1.0; }

double sinc(double u) {
    // Limit of sin(πu)/(πu) at 0, avoiding 0/0.
    if (u == 0.0) return 1.0;
    return std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
}

// Segment length for the requested resolution; 0 when it is out of range.
uint64_t segment_length(double sample_rate_hz, double symbol_rate_hz, double resolution_hz) {
    // A non-positive resolution means symbol_rate_hz / 10, e.g. 1 MHz sampling at 100 kBd gives 10
    // kHz and q = 100 samples.
    const double resolution = resolution_hz <= 0.0 ? symbol_rate_hz / 10.0 : resolution_hz;
    const double q = sample_rate_hz / resolution;
    // Written so a NaN q also returns 0; q = 0 from an infinite resolution passes and becomes 2
    // below.
    if (!(q >= 0.0 && q <= static_cast<double>(CARRIER_ACQ_MAX_NFFT))) return 0;
    const auto n = static_cast<uint64_t>(std::llround(q));
    return n < 3 ? 2 : n;
}

uint64_t limit_of(const carrier_acq_t* a) {
    // Blocks folded before steps stops accepting input: max_n_blocks when sequential, else
    // dwell_target.
    return a->sequential ? a->max_n_blocks : a->dwell_target;
}

// Folds one block and runs the test when one is due; true when it fired.
bool process_block(carrier_acq_t* a, const cf32* block) {
    psd_execute(a->psd, block, a->n_fft);
    a->n_blocks += 1;
    const uint64_t k = a->n_blocks;
    // In fixed-dwell mode only the dwell_target-th block runs the test; earlier blocks only
    // accumulate.
    if (!a->sequential && k != a->dwell_target) return false;
    const uint64_t n = a->nfft;
    // A zero return from psd_read skips the test for this block without firing.
    if (psd_read(a->psd, a->psd_row.data(), n) == 0) return false;
    for (uint64_t i = 0; i < n; ++i) a->psd_cplx[i] = cf32(a->psd_row[i], 0.0f);
    det_set_threshold(a->det, static_cast<float>(carrier_acq_ratio_threshold(a, k)));
    det_record_t rec;
    if (det_feed(a->det, a->psd_cplx.data(), n, &rec, 1) == 0) return false;

    // Parabola through the peak and its neighbours (circular lags).
    const uint64_t p0 = rec.peak_idx % n;
    const cf32* r = det_corr_out(a->det);
    const float f = r[(p0 + n - 1) % n].real();
    const float g = r[p0].real();
    const float l = r[(p0 + 1) % n].real();
    const float m = f - 2.0f * g + l;
    // Vertex offset of the parabola through lags -1, 0, 1: f 1, g 3, l 2 give m = -3 and delta ≈
    // 0.17, toward the larger neighbour; a flat triple (m = 0) keeps the peak bin.
    const double delta = m != 0.0f ? 0.5 * static_cast<double>(f - l) / static_cast<double>(m) : 0.0;
    double u = static_cast<double>(p0) + delta;
    // Lags past n/2 are negative offsets: with n 1024 and 1 MHz, u 1020 becomes -4, giving
    // -3906.25 Hz.
    if (u > static_cast<double>(n / 2)) u -= static_cast<double>(n);
    a->residual_hz = u * a->sample_rate_hz / static_cast<double>(n);
    a->ready = true;
    return true;
}

}  // namespace

bool carrier_acq_check(double sample_rate_hz, double symbol_rate_hz, double resolution_hz,
                       uint64_t zero_pad, uint64_t template_len, double pfa, double pd,
                       double design_snr, refusal_t* why) {
    const std::pair<const char*, double> rates[] = {{"sample_rate_hz", sample_rate_hz},
                                                    {"symbol_rate_hz", symbol_rate_hz}};
    for (const auto& [name, v] : rates)
        if (!(v > 0.0) || !finite(v))
            return refuse(why, "%s must be a positive finite number of Hz, got %.15g", name, v);
    const std::pair<const char*, double> probabilities[] = {{"pfa", pfa}, {"pd", pd}};
    for (const auto& [name, v] : probabilities)
        if (!open_unit(v)) return refuse(why, "%s must be in (0, 1), got %.15g", name, v);
    if (!(design_snr >= 0.0) || !finite(design_snr))
        return refuse(why, "design_snr must be a finite number >= 0, got %.15g", design_snr);
    // NaN gets its own message here; segment_length alone would report it as out of range.
    if (std::isnan(resolution_hz))
        return refuse(why, "resolution_hz must be a number (<= 0: symbol_rate_hz / 10), got nan");
    if (zero_pad == 0) return refuse(why, "zero_pad must be at least 1, got 0");
    const uint64_t n_fft = segment_length(sample_rate_hz, symbol_rate_hz, resolution_hz);
    if (n_fft == 0)
        return refuse(why, "resolution_hz %.15g Hz needs segments beyond %llu samples; valid: "
                           "resolution_hz >= %.15g Hz at this sample rate (<= 0: symbol_rate_hz / 10)",
                      resolution_hz, static_cast<unsigned long long>(CARRIER_ACQ_MAX_NFFT),
                      sample_rate_hz / static_cast<double>(CARRIER_ACQ_MAX_NFFT));
    // nfft comes from psd_transform_size; a 0 result or one past CARRIER_ACQ_MAX_NFFT is refused.
    const uint64_t nfft = psd_transform_size(n_fft, zero_pad);
    if (nfft == 0 || nfft > CARRIER_ACQ_MAX_NFFT)
        return refuse(why, "zero_pad %llu makes a transform beyond %llu points; valid: 1 .. %llu "
                           "for segments of %llu samples",
                      static_cast<unsigned long long>(zero_pad),
                      static_cast<unsigned long long>(CARRIER_ACQ_MAX_NFFT),
                      static_cast<unsigned long long>(CARRIER_ACQ_MAX_NFFT / n_fft),
                      static_cast<unsigned long long>(n_fft));
    // template_len 0 selects the built-in sinc-squared template; any other length must equal nfft.
    if (template_len != 0 && template_len != nfft)
        return refuse(why, "psd_template must hold nfft = %llu values (one per transform bin), "
                           "got %llu",
                      static_cast<unsigned long long>(nfft),
                      static_cast<unsigned long long>(template_len));
    return true;
}

carrier_acq_t* carrier_acq_create(double sample_rate_hz, double symbol_rate_hz,
                                  double resolution_hz, uint64_t zero_pad, uint32_t window,
                                  float beta, const float* tmpl, uint64_t template_len,
                                  double pfa, double pd, double design_snr, bool sequential,
                                  uint64_t max_n_blocks) {
    if (!carrier_acq_check(sample_rate_hz, symbol_rate_hz, resolution_hz, zero_pad, template_len,
                           pfa, pd, design_snr, nullptr))
        return nullptr;
    const uint64_t n_fft = segment_length(sample_rate_hz, symbol_rate_hz, resolution_hz);
    // The check sees only the length, so a nonzero length with no template pointer is refused
    // here.
    if (template_len != 0 && tmpl == nullptr) return nullptr;

    auto* a = make_core<carrier_acq_t>();
    if (a == nullptr) return nullptr;
    a->psd = psd_create(n_fft, sample_rate_hz, window, beta, zero_pad, 1.0, 0);
    if (a->psd == nullptr) {
        carrier_acq_free(a);
        return nullptr;
    }
    // nfft is read back from the PSD core, and it sizes the row buffers and the template.
    const uint64_t nfft = psd_nfft(a->psd);
    std::vector<cf32> tmpl_cplx;
    // Vector growth may throw; on failure the partly built core, including its PSD core, is freed.
    if (!try_alloc([&] {
            a->partial.assign(n_fft, cf32{});
            a->psd_row.assign(nfft, 0.0f);
            a->psd_cplx.assign(nfft, cf32{});
            tmpl_cplx.resize(nfft);
        })) {
        carrier_acq_free(a);
        return nullptr;
    }
    // b turns a bin offset into symbol-rate units, so the default template is sinc² of (j -
    // nfft/2) * fs / nfft / symbol_rate, centred on bin nfft/2 with nulls every symbol_rate_hz.
    const double b = sample_rate_hz / (symbol_rate_hz * static_cast<double>(nfft));
    for (uint64_t j = 0; j < nfft; ++j) {
        float t;
        if (template_len == 0) {
            const double s = sinc(b * (static_cast<double>(j) - static_cast<double>(nfft / 2)));
            t = static_cast<float>(s * s);
        } else {
            t = tmpl[j];
        }
        tmpl_cplx[j] = cf32(t, 0.0f);
        a->t_sum += static_cast<double>(t);
        a->t_sumsq += static_cast<double>(t) * static_cast<double>(t);
    }
    a->det = det_create(tmpl_cplx.data(), nfft, 1, 0, nfft - 1, 0.0f);
    if (a->det == nullptr) {
        carrier_acq_free(a);
        return nullptr;
    }
    a->n_fft = n_fft;
    a->nfft = nfft;
    a->sample_rate_hz = sample_rate_hz;
    a->pfa = pfa;
    a->sequential = sequential;
    const int64_t dwell = det_n_noncoh(design_snr, n_fft, pd, pfa, CARRIER_ACQ_DWELL_LIMIT);
    // A non-positive dwell from det_n_noncoh falls back to CARRIER_ACQ_DWELL_LIMIT blocks.
    a->dwell_target = dwell > 0 ? static_cast<uint64_t>(dwell) : CARRIER_ACQ_DWELL_LIMIT;
    // max_n_blocks 0 becomes 1, so sequential mode still folds one block.
    a->max_n_blocks = max_n_blocks == 0 ? 1 : max_n_blocks;
    return a;
}

void carrier_acq_free(carrier_acq_t* a) {
    if (a == nullptr) return;
    psd_free(a->psd);
    det_free(a->det);
    delete a;
}

double carrier_acq_ratio_threshold(const carrier_acq_t* a, uint64_t k) {
    // The excess over 1 shrinks as 1/sqrt(k), so four times the blocks halves it. pfa in (0, 1)
    // keeps the log negative and the root real, and k is at least 1 when process_block calls this.
    return 1.0 + 7.9 * std::sqrt(-2.0 * std::log(a->pfa)) *
                     std::sqrt(a->t_sumsq / static_cast<double>(k)) / a->t_sum;
}

void carrier_acq_steps(carrier_acq_t* a, const cf32* x, uint64_t count) {
    // Once ready or at the block limit, input is dropped until reset.
    if (a->ready || a->n_blocks >= limit_of(a)) return;
    uint64_t s = 0;
    if (a->partial_count > 0) {
        // Tops up the carried block first, e.g. with n_fft 100, 70 carried and 250 new samples: 30
        // complete it, two whole blocks come straight from x and 20 are carried.
        const uint64_t take = std::min(count, a->n_fft - a->partial_count);
        std::copy(x, x + take, a->partial.begin() + static_cast<std::ptrdiff_t>(a->partial_count));
        a->partial_count += take;
        s = take;
        if (a->partial_count < a->n_fft) return;
        a->partial_count = 0;
        // Samples after a firing block are not kept.
        if (process_block(a, a->partial.data())) return;
    }
    while (a->n_blocks < limit_of(a)) {
        if (count - s < a->n_fft) {
            std::copy(x + s, x + count, a->partial.begin());
            a->partial_count = count - s;
            return;
        }
        const cf32* block = x + s;
        s += a->n_fft;
        if (process_block(a, block)) return;
    }
}

void carrier_acq_reset(carrier_acq_t* a) {
    psd_reset(a->psd);
    det_reset(a->det);
    a->partial_count = 0;
    // Configuration and template sums stay; only search progress and the PSD and detector cores
    // restart.
    a->n_blocks = 0;
    a->ready = false;
    a->residual_hz = 0.0;
}

namespace {
// The configuration a restore must match, the search progress, the PSD and
// detector blobs, then the partial block.
struct CarrierAcqBlob {
    static constexpr char kMagic[4] = {'C', 'A', 'Q', 'R'};
    static constexpr uint16_t kLayout = 1;
    template <class Io, class A>
    static void fields(Io& io, A& a) {
        // The configuration fields must equal this core's own, so a blob from a differently
        // configured core is refused.
        io.u64(a.nfft, blob::equals(a.nfft));
        io.u64(a.dwell_target, blob::equals(a.dwell_target));
        io.u64(a.max_n_blocks, blob::equals(a.max_n_blocks));
        io.u64(a.n_blocks);
        io.u8(a.ready);
        // Pads the flag byte out to 8 bytes; CheckWalk does not require them to be zero.
        io.zeros(7);
        io.f64(a.residual_hz);
        // A count equal to n_fft is accepted: the next steps call then takes nothing, finds the
        // block full and processes it first.
        io.u64(a.partial_count, blob::at_most(a.n_fft));
        io.nested(a.psd, kPsdState);
        io.nested(a.det, kDetState);
        io.cf32s(a.partial.data(), a.partial.size());
    }
};
}  // namespace

size_t carrier_acq_state_bytes(const carrier_acq_t* a) {
    return blob::state_bytes<CarrierAcqBlob>(*a);
}

void carrier_acq_get_state(const carrier_acq_t* a, uint8_t* dst) {
    blob::get_state<CarrierAcqBlob>(*a, dst);
}

int carrier_acq_set_state(carrier_acq_t* a, const uint8_t* src, size_t len) {
    return blob::set_state<CarrierAcqBlob>(*a, src, len);
}

}  // namespace vx
