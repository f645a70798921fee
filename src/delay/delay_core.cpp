/*
 * Implements the mirrored delay line. Each push steps head down modulo the power-of-two capacity
 * and writes the sample both there and capacity slots higher, so the newest-first window is always
 * the run starting at buf + head. Reads copy from that run, and the state blob holds head and both
 * buffer halves.
 */
#include "delay/delay_core.hpp"

#include <algorithm>
#include <cstring>

#include "core/make_core.hpp"
#include "core/blob.hpp"
#include "core/status.hpp"

namespace vx {

namespace {
struct DelayBlob {
    static constexpr char kMagic[4] = {'D', 'L', 'A', 'Y'};
    static constexpr uint16_t kLayout = 1;
    // A head at or past the capacity would make later windows read past the buffer.
    template <class Io, class D>
    static void fields(Io& io, D& d) {
        io.u64(d.head, blob::below(d.capacity));
        // Both halves go into the blob, so its length, 24 + 32 * capacity bytes, differs between
        // cores of different capacity and header_ok refuses a mismatch.
        io.cf64s(d.buf, 2 * d.capacity);
    }
};
}  // namespace

bool delay_check(uint64_t num_taps, refusal_t* why) {
    // 32 * capacity bytes for the buffer and 24 more for the blob must fit size_t.
    const uint64_t limit = (SIZE_MAX - 24) / 32;
    const uint64_t capacity = next_pow_two(num_taps);
    // Zero capacity means num_taps is above 2^63.
    if (capacity == 0 || capacity > limit) {
        // Reports the largest power of two not above limit: the next power halved, or limit itself
        // when it already is one.
        const uint64_t above = next_pow_two(limit);
        return refuse(why, "num_taps must be at most %llu, got %llu",
                      static_cast<unsigned long long>(above > limit ? above / 2 : limit),
                      static_cast<unsigned long long>(num_taps));
    }
    return true;
}

delay_t* delay_create(uint64_t num_taps) {
    if (!delay_check(num_taps, nullptr)) return nullptr;
    const uint64_t capacity = next_pow_two(num_taps);
    delay_t* d = make_core<delay_t>([&](delay_t& n) { n.buf = new cf64[2 * capacity](); });
    if (d == nullptr) return nullptr;
    d->capacity = capacity;
    d->mask = capacity - 1;
    d->num_taps = num_taps;
    return d;
}

void delay_free(delay_t* d) {
    if (d == nullptr) return;
    delete[] d->buf;
    delete d;
}

void delay_reset(delay_t* d) {
    std::fill(d->buf, d->buf + 2 * d->capacity, cf64{});
    d->head = 0;
}

void delay_push(delay_t* d, cf64 x) {
    // Unsigned wrap: with capacity 4 and head 0, head becomes 3 and the sample lands in buf[3] and
    // buf[7].
    d->head = (d->head - 1) & d->mask;
    d->buf[d->head] = x;
    d->buf[d->head + d->capacity] = x;
}

void delay_write(delay_t* d, cf64 x) { delay_push(d, x); }

uint64_t delay_ptr_max_out(const delay_t* d, uint64_t count) {
    return std::min(count, d->num_taps);
}

uint64_t delay_ptr(const delay_t* d, uint64_t count, cf64* dst, uint64_t dst_len) {
    // dst_len caps the copy, and num_taps <= capacity keeps head + n inside the 2 * capacity
    // buffer.
    const uint64_t n = std::min({count, d->num_taps, dst_len});
    if (n) std::memcpy(dst, d->buf + d->head, n * sizeof(cf64));
    return n;
}

uint64_t delay_push_ptr_max_out(const delay_t* d) { return d->num_taps; }

uint64_t delay_push_ptr(delay_t* d, cf64 x, cf64* dst, uint64_t dst_len) {
    delay_push(d, x);
    return delay_ptr(d, d->num_taps, dst, dst_len);
}

size_t delay_state_bytes(const delay_t* d) { return blob::state_bytes<DelayBlob>(*d); }

void delay_get_state(const delay_t* d, uint8_t* dst) { blob::get_state<DelayBlob>(*d, dst); }

int delay_set_state(delay_t* d, const uint8_t* src, size_t len) {
    return blob::set_state<DelayBlob>(*d, src, len);
}

}  // namespace vx
