// A ring of complex single-precision samples whose storage is one shared
// memory region mapped twice at consecutive addresses: any run of up to
// `size` samples starting at any index is contiguous, so neither writing in
// nor reading out ever has to split at the wrap.
//
// Laid out for one producer and one consumer: `head`, `tail` and `dropped`
// sit on separate cache lines; `dropped` is advanced atomically.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/numerics.hpp"

namespace vx {

// Largest logical capacity a ring is ever given, in samples.
inline constexpr uint64_t MIRROR_RING_MAX_CAP = uint64_t{1} << 28;

struct mirror_ring_t {
    cf32* data;      // `size` samples, then the same samples again
    uint64_t cap;    // logical capacity: at most this many samples pending
    uint64_t size;   // mapped samples per view, a power of two >= cap
    uint64_t mask;   // size - 1
    alignas(64) std::atomic<uint64_t> head;     // samples written since reset
    alignas(64) std::atomic<uint64_t> tail;     // samples consumed since reset
    alignas(64) std::atomic<uint64_t> dropped;  // samples refused because the ring was full
};

// Bytes one view must be a multiple of (the page size).
size_t mirror_granularity();

// Samples mapped per view for a logical capacity: the power of two >= cap,
// doubled until it fills whole pages.
uint64_t mirror_ring_mapped_size(uint64_t cap);

// A ring for blocks of `min_len` samples: cap = max(512, next_pow_two(min_len)).
// When no mirrored region of that capacity can be set up, the capacity is
// doubled and tried again, up to MIRROR_RING_MAX_CAP; beyond that (or on any
// allocation failure) null, with everything made so far released.
mirror_ring_t* mirror_ring_create(uint64_t min_len);

// Unmaps both views and releases the record; accepts null.
void mirror_ring_free(mirror_ring_t* r);

// head <- tail <- 0 (the dropped count is kept).
void mirror_ring_reset(mirror_ring_t* r);

inline uint64_t mirror_ring_pending(const mirror_ring_t* r) {
    return r->head.load() - r->tail.load();
}

// Appends n samples in one contiguous copy. A chunk that does not fit in
// whole is refused: counted in `dropped`, nothing copied; returns false.
bool mirror_ring_write(mirror_ring_t* r, const cf32* x, uint64_t n);

// The oldest pending sample; the following size - 1 samples are contiguous.
inline const cf32* mirror_ring_read_ptr(const mirror_ring_t* r) {
    return r->data + (r->tail.load() & r->mask);
}

// Marks n pending samples consumed (n <= pending).
inline void mirror_ring_consume(mirror_ring_t* r, uint64_t n) { r->tail.fetch_add(n); }

}  // namespace vx
