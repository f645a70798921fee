/*
 * Averaged power spectral density estimator over complex float samples. psd_create checks the
 * amplitude reference, n, fs and window code, picks the transform size, and fills the window, its
 * sums and ENBW. psd_execute windows each whole segment of n inputs, zero-pads it to nfft and
 * transforms it. It then rotates the bins so that DC sits at the centre and folds their power into
 * a running mean; a trailing partial segment is ignored. psd_read scales that mean by 1 / s1^2.
 * The state blob carries only count and mean, so a restore continues the average.
 */
#include "spectrum/psd_core.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "core/blob.hpp"
#include "core/status.hpp"
#include "spectrum/fft.hpp"
#include "spectrum/window.hpp"

namespace vx {

namespace {
constexpr char kTraceMagic[4] = {'A', 'T', 'R', 'C'};
constexpr uint16_t kTraceLayout = 1;
}  // namespace

struct psd_t {
    uint64_t n = 0, nfft = 0;
    double fs = 0.0, full_scale = 0.0;
    int bits = 0;
    std::vector<float> window;
    double s1 = 0.0, s2 = 0.0, enbw = 0.0;
    fft_t* fft = nullptr;
    std::vector<cf32> segment;  // windowed samples, then zeros up to nfft
    std::vector<cf32> spectrum;
    // The averager: running mean power per DC-centred bin.
    uint64_t count = 0;
    std::vector<double> mean;

    // The destructor frees the transform, so each `delete p` on a failed create also releases it.
    ~psd_t() { fft_free(fft); }
};

bool psd_check_reference(double full_scale, int bits, refusal_t* why) {
    if (bits > 0) {
        // The largest depth whose reference 2^(bits - 1) a double holds.
        const int most = std::numeric_limits<double>::max_exponent;
        // ldexp stays finite only while bits - 1 is below max_exponent (1024 for IEEE double).
        if (!std::isfinite(std::ldexp(1.0, bits - 1)))
            return refuse(why, "bits must be 0 .. %d, got %d", most, bits);
        return true;
    }
    // The negated test also rejects NaN.
    if (!(full_scale > 0.0) || !std::isfinite(full_scale))
        return refuse(why, "full_scale must be a positive finite amplitude, got %.15g", full_scale);
    return true;
}

uint64_t psd_transform_size(uint64_t n, uint64_t zero_pad) {
    // A zero_pad of 0 means no padding, the same as 1.
    const uint64_t pad = zero_pad == 0 ? 1 : zero_pad;
    if (n > PSD_MAX_NFFT || pad > PSD_MAX_NFFT || pad * n > PSD_MAX_NFFT) return 0;
    return next_pow_two(pad * n);
}

psd_t* psd_create(uint64_t n, double fs, unsigned window, float beta, uint64_t zero_pad,
                  double full_scale, int bits) {
    if (!psd_check_reference(full_scale, bits, nullptr)) return nullptr;
    // The bit depth overrides full_scale; bits = 16 gives 32768.
    if (bits > 0) full_scale = std::ldexp(1.0, bits - 1);
    if (n < 2 || !(fs > 0.0) || !std::isfinite(fs) || window > WINDOW_MAX_CODE) return nullptr;
    const uint64_t nfft = psd_transform_size(n, zero_pad);
    if (nfft == 0) return nullptr;
    psd_t* p = new (std::nothrow) psd_t;
    if (p == nullptr) return nullptr;
    try {
        p->n = n;
        p->nfft = nfft;
        p->fs = fs;
        p->full_scale = full_scale;
        p->bits = bits;
        p->window.resize(n);
        window_fill(p->window.data(), n, window, beta);
        window_sums(p->window.data(), n, &p->s1, &p->s2);
        // Equivalent noise bandwidth in bins, n * s2 / s1^2, from the sums window_sums reported.
        p->enbw = static_cast<double>(n) * p->s2 / (p->s1 * p->s1);
        // Zeroed once: execute writes only the first n entries, so the tail keeps serving as zero
        // padding.
        p->segment.assign(nfft, cf32{});
        p->spectrum.resize(nfft);
        p->mean.assign(nfft, 0.0);
        p->fft = fft_create(nfft, -1);
    } catch (...) {
        delete p;
        return nullptr;
    }
    // A window summing to 0 (two-point Hann) or to a non-number cannot be normalised.
    if (p->fft == nullptr || p->s1 == 0.0 || !std::isfinite(p->s1) || !std::isfinite(p->s2)) {
        delete p;
        return nullptr;
    }
    return p;
}

uint64_t psd_execute(psd_t* p, const cf32* x, uint64_t count) {
    if (p == nullptr || x == nullptr) return 0;
    const uint64_t n = p->n, nfft = p->nfft, half = nfft / 2;
    const uint64_t segments = count / n;
    const float* w = p->window.data();
    cf32* seg = p->segment.data();
    const cf32* bins = p->spectrum.data();
    double* mean = p->mean.data();
    for (uint64_t s = 0; s < segments; ++s) {
        const cf32* in = x + s * n;
        for (uint64_t j = 0; j < n; ++j) seg[j] = cf32(w[j] * in[j].real(), w[j] * in[j].imag());
        fft_execute(p->fft, seg, p->spectrum.data(), nfft);
        const uint64_t q = p->count;
        // The first segment after create or reset sets the mean directly instead of blending it
        // with zeros.
        if (q == 0) {
            for (uint64_t k = 0; k < nfft; ++k) {
                const float re = bins[k].real(), im = bins[k].imag();
                // Moves bin k to index (k + half) mod nfft; the mask needs nfft to be a power of
                // two. For nfft = 8, bin 0 lands at 4 and bin 5 lands at 1.
                mean[(k + half) & (nfft - 1)] = static_cast<double>(re * re + im * im);
            }
            p->count = 1;
            continue;
        }
        // A restored count at the top of its range stays there.
        const double inv = 1.0 / (static_cast<double>(q) + 1.0);
        p->count = q == UINT64_MAX ? q : q + 1;
        for (uint64_t k = 0; k < nfft; ++k) {
            const float re = bins[k].real(), im = bins[k].imag();
            const double row = static_cast<double>(re * re + im * im);
            double& m = mean[(k + half) & (nfft - 1)];
            m = m + (row - m) * inv;
        }
    }
    return segments;
}

uint64_t psd_read(psd_t* p, float* out, uint64_t cap) {
    // Returns nothing until at least one segment has been averaged.
    if (p == nullptr || out == nullptr || p->count == 0) return 0;
    const uint64_t m = cap < p->nfft ? cap : p->nfft;
    const double norm = 1.0 / (p->s1 * p->s1);
    for (uint64_t i = 0; i < m; ++i)
        out[i] = static_cast<float>(static_cast<double>(static_cast<float>(p->mean[i])) * norm);
    return m;
}

// Clears only the averager; the window, sizes and transform stay.
void psd_reset(psd_t* p) {
    if (p == nullptr) return;
    p->count = 0;
    std::fill(p->mean.begin(), p->mean.end(), 0.0);
}

uint64_t psd_n(const psd_t* p) { return p ? p->n : 0; }
uint64_t psd_nfft(const psd_t* p) { return p ? p->nfft : 0; }
double psd_fs(const psd_t* p) { return p ? p->fs : 0.0; }
double psd_full_scale(const psd_t* p) { return p ? p->full_scale : 0.0; }
int psd_bits(const psd_t* p) { return p ? p->bits : 0; }
double psd_enbw(const psd_t* p) { return p ? p->enbw : 0.0; }
uint64_t psd_count(const psd_t* p) { return p ? p->count : 0; }

namespace {
struct PsdBlob {
    static constexpr char kMagic[4] = {'P', 'S', 'D', ' '};
    static constexpr uint16_t kLayout = 1;
    template <class Io, class P>
    static void fields(Io& io, P& p) {
        // A nested trace tag precedes count and the nfft means, which are stored at full double
        // width.
        io.tag(kTraceMagic, kTraceLayout, 8 * p.nfft + 24);
        io.u64(p.count);
        io.f64s(p.mean.data(), p.mean.size());
    }
};
}  // namespace

// A null p gives 0 bytes, and psd_set_state returns VX_ERR_INVALID for it.
size_t psd_state_bytes(const psd_t* p) { return p ? blob::state_bytes<PsdBlob>(*p) : 0; }

void psd_get_state(const psd_t* p, uint8_t* dst) {
    if (p != nullptr && dst != nullptr) blob::get_state<PsdBlob>(*p, dst);
}

int psd_set_state(psd_t* p, const uint8_t* src, size_t len) {
    return p ? blob::set_state<PsdBlob>(*p, src, len) : VX_ERR_INVALID;
}

bool psd_state_valid(const psd_t* p, const uint8_t* src, size_t len) {
    return p != nullptr && blob::state_valid<PsdBlob>(*p, src, len);
}

void psd_free(psd_t* p) { delete p; }

}  // namespace vx
