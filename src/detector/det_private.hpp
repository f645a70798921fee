// The detector record, for the detector's own code and its tests.
#pragma once
#include <vector>

#include "detector/detector.hpp"
#include "platform/mirror_ring.hpp"
#include "spectrum/fft.hpp"

namespace vx {

// Block correlator: sums X * conj(T) over per_output blocks, then inverse
// transforms the sum into the circular cross-correlation.
struct det_corr_t {
    fft_t* fwd = nullptr;
    fft_t* inv = nullptr;
    std::vector<cf32> tmpl_spec;  // conj(FFT(template))
    std::vector<cf32> acc;        // accumulated cross-spectrum
    std::vector<cf32> work;       // one transform's output
    uint64_t blocks = 0;
    uint64_t per_output = 1;
};

struct det_t {
    uint64_t len = 0;
    det_corr_t corr;
    mirror_ring_t* ring = nullptr;
    std::vector<cf32> corr_out;
    std::vector<float> mag;
    std::vector<float> sort_buf;
    uint64_t win_lo = 0, win_hi = 0;
    float threshold = 0;
    // Last result.
    uint64_t peak_idx = 0;
    float peak = 0, noise = 0, ratio = 0;
    uint32_t fired = 0;
};

}  // namespace vx
