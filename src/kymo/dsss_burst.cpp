/*
 * Builds a DSSS burst as unpacked chips: the acquisition code repeated, then each bit of a framed
 * message XORed across the data code. The message frame comes from a configuration holding only
 * sync, payload and the CRC flag. It is laid out to learn its bit count F and assembled later.
 * burst_geometry checks the chip count before anything is written, and kymo_synth_set_dsss sizes
 * the burst first, builds it into a temporary buffer and loads it into the synthesiser.
 */
#include "kymo/dsss_burst.hpp"

#include <cstdlib>
#include <memory>

#include "kymo/kymo_frame.hpp"
#include "kymo/kymo_frame_internal.hpp"

namespace vx {
namespace {

struct FrameDeleter {
    void operator()(kymo_frame_t* f) const { frame_destroy(f); }
};
using FramePtr = std::unique_ptr<kymo_frame_t, FrameDeleter>;

kymo_seq_t literal(const uint8_t* bits, uint64_t n) {
    kymo_seq_t s{};
    s.kind = KYMO_SEQ_LITERAL;
    // A null bit pointer gives an empty sequence, whatever n says.
    s.len = bits != nullptr ? n : 0;
    s.data = bits;
    return s;
}

// The burst's message frame: absent preamble, sync, payload, CRC-16 over the payload.
FramePtr message_frame(const uint8_t* sync, uint64_t sync_len, const uint8_t* payload,
                       uint64_t payload_len, int crc, uint64_t* bits) {
    kymo_frame_config_t cfg{};
    cfg.sync = literal(sync, sync_len);
    cfg.payload = literal(payload, payload_len);
    cfg.crc = crc != 0 ? 1 : 0;
    // Null on allocation or layout failure; *bits is written only on success.
    FramePtr f(frame_alloc_translated(&cfg));
    kymo_frame_layout_t L;
    if (!f || frame_layout(f.get(), &L) != 0) return nullptr;
    *bits = L.inner_bits;
    return f;
}

// Total chips = acq_len x acq_reps + data_len x frame_bits, refused on any 64-bit overflow.
// Example: a 1023-chip code four times, plus 100 frame bits at 1023 chips each, gives 4092 +
// 102300 = 106392. Also refused when frame bits exist but data_len is 0, or when the total is 0.
bool burst_geometry(uint64_t acq_len, uint64_t acq_reps, uint64_t data_len, uint64_t frame_bits,
                    uint64_t* total) {
    uint64_t a, d;
    if (__builtin_mul_overflow(acq_len, acq_reps, &a) ||
        __builtin_mul_overflow(data_len, frame_bits, &d) || __builtin_add_overflow(a, d, total))
        return false;
    return !(data_len == 0 && frame_bits > 0) && *total != 0;
}

}  // namespace

uint64_t kymo_dsss_burst_len(uint64_t acq_len, uint64_t acq_reps, uint64_t data_len,
                             const uint8_t* sync, uint64_t sync_len, const uint8_t* payload,
                             uint64_t payload_len, int crc) {
    uint64_t F = 0, total = 0;
    if (!message_frame(sync, sync_len, payload, payload_len, crc, &F)) return 0;
    return burst_geometry(acq_len, acq_reps, data_len, F, &total) ? total : 0;
}

uint64_t kymo_dsss_burst(const uint8_t* acq_code, uint64_t acq_len, uint64_t acq_reps,
                         const uint8_t* data_code, uint64_t data_len, const uint8_t* sync,
                         uint64_t sync_len, const uint8_t* payload, uint64_t payload_len,
                         int crc, uint8_t* out, uint64_t capacity) {
    if (acq_code == nullptr) acq_len = 0;
    if (data_code == nullptr) data_len = 0;
    uint64_t F = 0, total = 0;
    FramePtr f = message_frame(sync, sync_len, payload, payload_len, crc, &F);
    if (!f || out == nullptr || !burst_geometry(acq_len, acq_reps, data_len, F, &total) ||
        total > capacity || F > SIZE_MAX)
        return 0;
    uint8_t* frame = nullptr;
    // With F = 0 no frame buffer exists, and the spreading loop never reads one.
    if (F != 0) {
        frame = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(F)));
        // The assembled frame must fill exactly the F bits the layout reported.
        if (frame == nullptr || frame_assemble(f.get(), nullptr, frame, F) != F) {
            std::free(frame);
            return 0;
        }
    }
    uint64_t k = 0;
    for (uint64_t r = 0; r < acq_reps && acq_len != 0; ++r)
        for (uint64_t i = 0; i < acq_len; ++i) out[k++] = acq_code[i] & 1u;
    // A 0 bit sends the data code unchanged and a 1 bit sends its inverse.
    for (uint64_t b = 0; b < F; ++b)
        for (uint64_t j = 0; j < data_len; ++j)
            out[k++] = static_cast<uint8_t>((data_code[j] ^ frame[b]) & 1u);
    std::free(frame);
    return k;
}

int kymo_synth_set_dsss(kymo_synth_t* s, const uint8_t* acq_code, uint64_t acq_len,
                        uint64_t acq_reps, const uint8_t* data_code, uint64_t data_len,
                        const uint8_t* sync, uint64_t sync_len, const uint8_t* payload,
                        uint64_t payload_len, int crc) {
    if (s == nullptr) return -1;
    if (s->wtype != KYMO_SYNTH_DSSS) return 0;
    // The lengths are nulled here as well, because kymo_dsss_burst_len sees only lengths;
    // otherwise n would count chips that kymo_dsss_burst never writes.
    if (acq_code == nullptr) acq_len = 0;
    if (data_code == nullptr) data_len = 0;
    const uint64_t n = kymo_dsss_burst_len(acq_len, acq_reps, data_len, sync, sync_len, payload,
                                           payload_len, crc);
    if (n == 0 || n > SIZE_MAX) return -1;
    auto* chips = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n)));
    if (chips == nullptr) return -1;
    int rc = -1;
    // rc stays -1 unless exactly n chips came back; otherwise it is what kymo_synth_load_burst
    // returns.
    if (kymo_dsss_burst(acq_code, acq_len, acq_reps, data_code, data_len, sync, sync_len, payload,
                        payload_len, crc, chips, n) == n)
        rc = kymo_synth_load_burst(s, chips, n);
    std::free(chips);
    return rc;
}

}  // namespace vx
