// Streaming FFT correlation detector. Samples are pushed into a mirrored
// ring; every complete block of `len` samples is circularly cross-correlated
// with a fixed template of `len` samples by fast convolution, the peak of the
// correlation magnitude is compared with the median magnitude over a search
// window, and a detection record is written when peak / median exceeds the
// threshold.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/blob.hpp"
#include "core/numerics.hpp"

namespace vx {

struct det_t;

// One detection, 24 bytes as written to the caller's array.
struct det_record_t {
    uint64_t peak_idx;  // correlation lag of the largest magnitude (first on ties)
    float peak;         // its magnitude
    float noise;        // median magnitude over the search window
    float ratio;        // peak / noise, 0 when noise is 0
    uint32_t zero;
};
static_assert(sizeof(det_record_t) == 24);

// `tmpl` holds len samples. The correlation is output after every
// `per_output` blocks (their cross-spectra summed). The noise window
// win_lo .. win_hi is clipped to len - 1 and put in increasing order.
// threshold 0 makes every output report. Null on a zero length, when no
// mirrored ring can be set up, or on any allocation failure.
det_t* det_create(const cf32* tmpl, uint64_t len, uint64_t per_output, uint64_t win_lo,
                  uint64_t win_hi, float threshold);
void det_free(det_t* d);

void det_set_threshold(det_t* d, float value);

// Pushes `count` samples and correlates every completed block; returns the
// number of records written (at most max_records). Once max_records are
// written, input not yet stored in the ring is neither stored nor reported.
uint64_t det_feed(det_t* d, const cf32* x, uint64_t count, det_record_t* records,
                  uint64_t max_records);

// Empties the ring and the accumulated cross-spectrum and clears `fired`;
// the last result fields keep their values.
void det_reset(det_t* d);

size_t det_state_bytes(const det_t* d);
void det_get_state(const det_t* d, uint8_t* dst);
// 0, or -4 (state untouched) on a header or correlator mismatch or a pending
// count above the ring's capacity.
int det_set_state(det_t* d, const uint8_t* src, size_t len);
// True when det_set_state would accept the blob (nothing is changed).
bool det_state_valid(const det_t* d, const uint8_t* src, size_t len);
// The four blob functions, for a core that nests this blob in its own.
inline constexpr blob::Part<det_t> kDetState{det_state_bytes, det_get_state,
                                             det_state_valid, det_set_state};

// The last correlation output, len samples.
const cf32* det_corr_out(const det_t* d);

}  // namespace vx
