// Following a capture that another process is still writing.
#include "core/status.hpp"
#include "platform/sleep.hpp"
#include "reader/reader_private.hpp"

namespace vx {
namespace {

using namespace reader;

inline constexpr uint32_t kWaitSliceMs = 100;

// Whole samples that can be read now without passing a declared payload end.
uint64_t available(const kymo_reader_t* r) {
    const off_t pos = ftello(r->file);
    const int64_t size = file_size(r->file);
    if (pos < 0 || size < 0 || size < pos) return 0;
    const uint64_t bps = kymo_reader_frame_bytes(r);
    uint64_t avail = static_cast<uint64_t>(size - pos) / bps;
    if (r->marker_seen) {
        const uint64_t consumed = static_cast<uint64_t>(pos) > r->data_start
                                      ? static_cast<uint64_t>(pos) - r->data_start : 0;
        if (consumed >= r->data_size) return 0;
        const uint64_t left = (r->data_size - consumed) / bps;
        if (left < avail) avail = left;
    }
    return avail;
}

// Looks for the writer's end-of-capture marker: a positive data_size in the
// header (the payload file itself, or a detached capture's header file).
bool look_for_marker(kymo_reader_t* r) {
    if (r->file_type != KYMO_READER_BLUE) return false;
    uint8_t bytes[8];
    int64_t got;
    if (r->marker_path.empty()) {
        got = read_at(r->file, bytes, 8, BLUE_DATA_SIZE_OFFSET);
    } else {
        FILE* h = open_regular(r->marker_path);
        if (h == nullptr) return false;
        got = read_at(h, bytes, 8, BLUE_DATA_SIZE_OFFSET);
        fclose(h);
    }
    uint64_t data_size;
    if (got != 8 || !blue_marker(bytes, r->endian, &data_size)) return false;
    r->data_size = data_size;
    r->marker_seen = 1;
    // The payload is declared from now on: read() may finish it too.
    r->num_samples = data_size / kymo_reader_bps(r);
    r->remaining = r->num_samples > r->position ? r->num_samples - r->position : 0;
    return true;
}

enum class Step { done, again, wait };

// One try of the binary follow read: done with *got samples (0 with ending
// eof), again at once, or wait a slice for more data.
Step follow_binary(kymo_reader_t* r, size_t n, cf32* dst, size_t* got_out) {
    // Looking for the marker before reading keeps bytes a writer appends
    // after patching data_size (an extended header) out of the samples.
    if (!r->marker_seen) look_for_marker(r);
    const uint64_t avail = available(r);
    if (avail > 0) {
        const size_t want = avail < n ? static_cast<size_t>(avail) : n;
        const size_t got = read_binary(r, want, dst);
        r->position += got;
        if (r->declared) r->remaining = r->remaining > got ? r->remaining - got : 0;
        if (got > 0) {
            *got_out = got;
            return Step::done;
        }
    }
    if (r->marker_seen) {
        if (available(r) == 0) {
            r->ending = VX_ERR_EOF;
            *got_out = 0;
            return Step::done;
        }
        // Samples are there: read them, unless reading just failed
        // (then wait a slice like for missing data).
        if (avail == 0) return Step::again;
    }
    return Step::wait;
}

}  // namespace

size_t kymo_reader_read_follow(kymo_reader_t* r, size_t count, cf32* dst, size_t dst_len) {
    if (r == nullptr) return 0;
    r->ending = VX_OK;
    const size_t n = count < dst_len ? count : dst_len;
    if (n == 0 || r->file == nullptr || dst == nullptr) return 0;
    uint32_t budget = r->follow_timeout_ms;
    bool stopped = false;
    for (;;) {
        if (r->file_type == KYMO_READER_CSV) {
            // Text rows, not binary samples; a CSV has no marker: it ends at
            // a malformed row, or by timeout or stop like a raw capture.
            const size_t got = csv_read_follow(r, n, dst);
            if (got > 0) return got;
            if (r->csv_ended) {
                r->ending = VX_ERR_EOF;
                return 0;
            }
        } else {
            size_t got = 0;
            const Step step = follow_binary(r, n, dst, &got);
            if (step == Step::done) return got;
            if (step == Step::again) continue;
        }
        if (!stopped && r->stop_query != nullptr && r->stop_query()) {
            budget = r->follow_grace_ms;
            stopped = true;
        }
        const uint32_t outcome = stopped ? VX_ERR_INTERRUPTED : VX_ERR_TIMEOUT;
        if (budget == 0) {
            platform::sleep_ms(kWaitSliceMs);
            continue;
        }
        platform::sleep_ms(budget < kWaitSliceMs ? budget : kWaitSliceMs);
        if (budget <= kWaitSliceMs) {
            r->ending = outcome;
            return 0;
        }
        budget -= kWaitSliceMs;
    }
}

}  // namespace vx
