#include "delay/delay_core.hpp"

#include <algorithm>
#include <cstring>

#include "core/make_core.hpp"
#include "core/blob.hpp"
#include "core/status.hpp"

namespace vx {

namespace {
constexpr char kMagic[4] = {'D', 'L', 'A', 'Y'};
constexpr uint16_t kLayout = 1;
}  // namespace

delay_t* delay_create(uint64_t num_taps) {
    const uint64_t capacity = next_pow_two(num_taps);
    // 32 * capacity bytes for the buffer and 24 more for the blob must fit size_t.
    if (capacity == 0 || capacity > (SIZE_MAX - 24) / 32) return nullptr;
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
    d->head = (d->head - 1) & d->mask;
    d->buf[d->head] = x;
    d->buf[d->head + d->capacity] = x;
}

void delay_write(delay_t* d, cf64 x) { delay_push(d, x); }

uint64_t delay_ptr_max_out(const delay_t* d, uint64_t count) {
    return std::min(count, d->num_taps);
}

uint64_t delay_ptr(const delay_t* d, uint64_t count, cf64* dst, uint64_t dst_len) {
    const uint64_t n = std::min({count, d->num_taps, dst_len});
    if (n) std::memcpy(dst, d->buf + d->head, n * sizeof(cf64));
    return n;
}

uint64_t delay_push_ptr_max_out(const delay_t* d) { return d->num_taps; }

uint64_t delay_push_ptr(delay_t* d, cf64 x, cf64* dst, uint64_t dst_len) {
    delay_push(d, x);
    return delay_ptr(d, d->num_taps, dst, dst_len);
}

size_t delay_state_bytes(const delay_t* d) { return 24 + 32 * d->capacity; }

void delay_get_state(const delay_t* d, uint8_t* dst) {
    blob::write_header(dst, kMagic, kLayout, delay_state_bytes(d));
    blob::Writer w(dst + blob::kHeaderBytes);
    w.u64(d->head);
    for (uint64_t i = 0; i < 2 * d->capacity; ++i) {
        w.f64(d->buf[i].real());
        w.f64(d->buf[i].imag());
    }
}

int delay_set_state(delay_t* d, const uint8_t* src, size_t len) {
    if (!blob::header_ok(src, len, kMagic, kLayout, delay_state_bytes(d))) return VX_ERR_INVALID;
    blob::Reader r(src + blob::kHeaderBytes);
    const uint64_t head = r.u64();
    // A head at or past the capacity would make later windows read past the buffer.
    if (head >= d->capacity) return VX_ERR_INVALID;
    d->head = head;
    for (uint64_t i = 0; i < 2 * d->capacity; ++i) {
        const double re = r.f64();
        d->buf[i] = cf64{re, r.f64()};
    }
    return VX_OK;
}

}  // namespace vx
