/*
 * Streaming correlator. det_feed copies input into the mirrored ring and passes each full block to
 * correlate_block. correlate_block adds the block's spectrum times the conjugated template
 * spectrum. Every per_output blocks it inverse transforms and clears that sum. evaluate then finds
 * the peak and window median of the output's magnitudes, and det_feed writes a record when their
 * ratio passes the threshold. The state blob holds the accumulator, the pending ring samples and
 * the last result.
 */
#include <algorithm>
#include <cmath>

#include "core/blob.hpp"
#include "core/make_core.hpp"
#include "core/status.hpp"
#include "detector/det_private.hpp"

namespace vx {

namespace {

constexpr char kCorrMagic[4] = {'C', 'O', 'R', 'R'};

// The correlator's section (its own header, the block count and the
// accumulator), the pending input, then the last evaluation.
struct DetBlob {
    static constexpr char kMagic[4] = {'D', 'E', 'T', '1'};
    static constexpr uint16_t kLayout = 1;
    template <class Io, class D>
    static void fields(Io& io, D& d) {
        // The declared section size grows with len, so a correlator of another length does not
        // match.
        io.tag(kCorrMagic, kLayout, 24 + 8 * d.len);
        io.u64(d.corr.blocks);
        io.cf32s(d.corr.acc.data(), d.corr.acc.size());
        const uint64_t cap = d.ring->cap;
        // On load a pending count above the ring capacity is refused.
        const uint64_t pending = io.u64(mirror_ring_pending(d.ring), blob::at_most(cap));
        if constexpr (Io::kLoads) {
            // Loaded samples are placed from the start of an emptied ring, and head is set to
            // their count.
            mirror_ring_reset(d.ring);
            d.ring->head.store(pending);
            io.cf32s(d.ring->data, pending);
        } else {
            io.cf32s(mirror_ring_read_ptr(d.ring), pending);
        }
        // Padding up to cap keeps the blob size independent of how many samples are pending.
        io.zeros(8 * (cap - pending));
        io.u64(d.peak_idx);
        io.f32(d.peak);
        io.f32(d.noise);
        io.f32(d.ratio);
        io.u32(d.fired);
    }
};

// Runs one block through the correlator; true when it produced an output
// (then in d->corr_out).
bool correlate_block(det_t* d, const cf32* x) {
    det_corr_t& c = d->corr;
    const uint64_t n = d->len;
    // tmpl_spec was conjugated at creation, so this product gives correlation, not convolution.
    fft_execute(c.fwd, x, c.work.data(), n);
    const cf32* t = c.tmpl_spec.data();
    const cf32* w = c.work.data();
    cf32* acc = c.acc.data();
    for (uint64_t k = 0; k < n; ++k) {
        const float a = w[k].real(), b = w[k].imag();
        const float p = t[k].real(), q = t[k].imag();
        acc[k] = cf32(acc[k].real() + (a * p - b * q), acc[k].imag() + (a * q + b * p));
    }
    c.blocks += 1;
    if (c.blocks < c.per_output) return false;
    // The summed cross-spectrum is inverse transformed, divided by n, and then cleared for the
    // next group of per_output blocks.
    fft_execute(c.inv, acc, d->corr_out.data(), n);
    const float scale = 1.0f / static_cast<float>(n);
    for (uint64_t k = 0; k < n; ++k)
        d->corr_out[k] = cf32(d->corr_out[k].real() * scale, d->corr_out[k].imag() * scale);
    std::fill(c.acc.begin(), c.acc.end(), cf32{});
    c.blocks = 0;
    return true;
}

// Peak, median noise and ratio of the current correlation output.
void evaluate(det_t* d) {
    const uint64_t n = d->len;
    float* mag = d->mag.data();
    uint64_t best = 0;
    // hypot of float arguments, formed in double: exact squares and sum, one
    // correctly rounded root, so no overflow or underflow in between.
    const cf32* y = d->corr_out.data();
    for (uint64_t k = 0; k < n; ++k) {
        const double re = y[k].real(), im = y[k].imag();
        mag[k] = static_cast<float>(std::sqrt(re * re + im * im));
    }
    // Strict > keeps the first index on ties.
    for (uint64_t k = 1; k < n; ++k)
        if (mag[k] > mag[best]) best = k;
    // Set on every evaluation, whether or not the ratio passes the threshold.
    d->fired = 1;
    d->peak_idx = best;
    d->peak = mag[best];
    // The upper middle value of the window (what a full sort would put at
    // index count / 2).
    const uint64_t count = d->win_hi - d->win_lo + 1;
    std::copy(mag + d->win_lo, mag + d->win_hi + 1, d->sort_buf.begin());
    auto mid = d->sort_buf.begin() + static_cast<std::ptrdiff_t>(count / 2);
    std::nth_element(d->sort_buf.begin(), mid, d->sort_buf.begin() + static_cast<std::ptrdiff_t>(count));
    d->noise = *mid;
    // A zero noise gives ratio 0, which never passes a nonzero threshold.
    d->ratio = d->noise > 0 ? d->peak / d->noise : 0.0f;
}

}  // namespace

det_t* det_create(const cf32* tmpl, uint64_t len, uint64_t per_output, uint64_t win_lo,
                  uint64_t win_hi, float threshold) {
    if (tmpl == nullptr || len == 0 || len > MIRROR_RING_MAX_CAP) return nullptr;
    // Both ends are clipped before ordering, and sort_buf is sized to the ordered window.
    win_lo = std::min(win_lo, len - 1);
    win_hi = std::min(win_hi, len - 1);
    det_t* d = make_core<det_t>([&](det_t& n) {
        n.len = len;
        n.corr.per_output = per_output;
        n.win_lo = std::min(win_lo, win_hi);
        n.win_hi = std::max(win_lo, win_hi);
        n.threshold = threshold;
        n.corr.tmpl_spec.resize(len);
        n.corr.acc.assign(len, cf32{});
        n.corr.work.resize(len);
        n.corr_out.assign(len, cf32{});
        n.mag.assign(len, 0.0f);
        n.sort_buf.assign(n.win_hi - n.win_lo + 1, 0.0f);
    });
    if (d == nullptr) return nullptr;
    d->corr.fwd = fft_create(len, -1);
    d->corr.inv = fft_create(len, 1);
    d->ring = mirror_ring_create(len);
    // det_free releases whichever of the three objects were created.
    if (d->corr.fwd == nullptr || d->corr.inv == nullptr || d->ring == nullptr) {
        det_free(d);
        return nullptr;
    }
    fft_execute(d->corr.fwd, tmpl, d->corr.tmpl_spec.data(), len);
    for (cf32& v : d->corr.tmpl_spec) v = cf32(v.real(), -v.imag());
    return d;
}

void det_free(det_t* d) {
    if (d == nullptr) return;
    fft_free(d->corr.fwd);
    fft_free(d->corr.inv);
    mirror_ring_free(d->ring);
    delete d;
}

void det_set_threshold(det_t* d, float value) { d->threshold = value; }

uint64_t det_feed(det_t* d, const cf32* x, uint64_t count, det_record_t* records,
                  uint64_t max_records) {
    mirror_ring_t* ring = d->ring;
    uint64_t s = 0, i = 0;
    while (s < count && i < max_records) {
        // Only as many samples as the ring has room for are written per pass.
        const uint64_t k = std::min(count - s, ring->cap - mirror_ring_pending(ring));
        if (k > 0) {
            mirror_ring_write(ring, x + s, k);
            s += k;
        }
        // Draining stops once max_records are written, leaving any full blocks pending.
        while (i < max_records && mirror_ring_pending(ring) >= d->len) {
            const bool out = correlate_block(d, mirror_ring_read_ptr(ring));
            mirror_ring_consume(ring, d->len);
            // Blocks that only add to the accumulator are consumed without a record.
            if (!out) continue;
            evaluate(d);
            if (d->threshold == 0.0f || d->ratio > d->threshold)
                records[i++] = det_record_t{d->peak_idx, d->peak, d->noise, d->ratio, 0};
        }
        // No room was made and no block could drain, so another pass would repeat the same state.
        if (k == 0) break;
    }
    return i;
}

void det_reset(det_t* d) {
    mirror_ring_reset(d->ring);
    std::fill(d->corr.acc.begin(), d->corr.acc.end(), cf32{});
    d->corr.blocks = 0;
    d->fired = 0;
}

size_t det_state_bytes(const det_t* d) { return blob::state_bytes<DetBlob>(*d); }

void det_get_state(const det_t* d, uint8_t* dst) { blob::get_state<DetBlob>(*d, dst); }

int det_set_state(det_t* d, const uint8_t* src, size_t len) {
    return blob::set_state<DetBlob>(*d, src, len);
}

bool det_state_valid(const det_t* d, const uint8_t* src, size_t len) {
    return blob::state_valid<DetBlob>(*d, src, len);
}

const cf32* det_corr_out(const det_t* d) { return d->corr_out.data(); }

}  // namespace vx
