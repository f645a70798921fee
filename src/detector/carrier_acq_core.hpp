// Cold-start carrier acquisition: folds samples block by block into a running
// power-spectrum average and correlates the average against the expected
// spectral shape (the template); a correlation peak standing far enough above
// the median fires the detection, and the peak lag, refined between bins by a
// parabola, is the residual carrier frequency.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/numerics.hpp"
#include "core/refusal.hpp"

namespace vx {

struct psd_t;
struct det_t;

// Longest transform the acquisition accepts (the detector ring's limit).
inline constexpr uint64_t CARRIER_ACQ_MAX_NFFT = uint64_t{1} << 28;
// Block budget of det_n_noncoh and the fixed dwell when pd is unreachable.
inline constexpr uint64_t CARRIER_ACQ_DWELL_LIMIT = 100000;

struct carrier_acq_t {
    psd_t* psd = nullptr;
    det_t* det = nullptr;
    uint64_t n_fft = 0;  // samples per block (PSD segment)
    uint64_t nfft = 0;   // transform length
    double t_sum = 0, t_sumsq = 0;
    double sample_rate_hz = 0;
    double pfa = 0;
    bool sequential = true;
    uint64_t dwell_target = 0;
    uint64_t max_n_blocks = 0;
    uint64_t n_blocks = 0;
    bool ready = false;
    double residual_hz = 0;
    std::vector<cf32> partial;  // n_fft slots
    uint64_t partial_count = 0;
    std::vector<float> psd_row;
    std::vector<cf32> psd_cplx;
};

// window: 0 Hann, 1 Kaiser (beta), 2 Blackman-Harris. template_len 0 selects
// the sinc^2 spectrum of rectangular pulses at symbol_rate_hz; otherwise it
// must equal the transform length. Null when carrier_acq_check refuses, the
// window is unknown, or an allocation fails.
carrier_acq_t* carrier_acq_create(double sample_rate_hz, double symbol_rate_hz,
                                  double resolution_hz, uint64_t zero_pad, uint32_t window,
                                  float beta, const float* tmpl, uint64_t template_len,
                                  double pfa, double pd, double design_snr, bool sequential,
                                  uint64_t max_n_blocks);
// False (and why) for an invalid or non-finite number, a transform beyond
// CARRIER_ACQ_MAX_NFFT or a template that is not one value per transform bin.
bool carrier_acq_check(double sample_rate_hz, double symbol_rate_hz, double resolution_hz,
                       uint64_t zero_pad, uint64_t template_len, double pfa, double pd,
                       double design_snr, refusal_t* why);
void carrier_acq_free(carrier_acq_t* a);

// Folds `count` samples; tests after every block (sequential) or once at
// dwell_target. Does nothing once fired or out of blocks; samples after a
// detection or the limit are discarded.
void carrier_acq_steps(carrier_acq_t* a, const cf32* x, uint64_t count);
void carrier_acq_reset(carrier_acq_t* a);

// Peak-to-median ratio a detection needs after K blocks.
double carrier_acq_ratio_threshold(const carrier_acq_t* a, uint64_t k);

size_t carrier_acq_state_bytes(const carrier_acq_t* a);
void carrier_acq_get_state(const carrier_acq_t* a, uint8_t* dst);
// 0, or -4 with nothing changed.
int carrier_acq_set_state(carrier_acq_t* a, const uint8_t* src, size_t len);

}  // namespace vx
