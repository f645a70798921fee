// Mirrored circular delay line of complex doubles: the newest-first window of
// num_taps samples is always one contiguous run of memory.
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/numerics.hpp"
#include "core/refusal.hpp"

namespace vx {

struct delay_t {
    cf64* buf;          // 2 * capacity samples: primary half, then its mirror
    uint64_t head;      // index of the newest sample, below capacity
    uint64_t mask;      // capacity - 1
    uint64_t num_taps;  // window length as requested
    uint64_t capacity;  // next_pow_two(num_taps)
};

// Null when delay_check refuses, or memory runs out.
delay_t* delay_create(uint64_t num_taps);
// False (and why) when the buffer of next_pow_two(num_taps) samples, mirrored,
// or its state blob could not be sized.
bool delay_check(uint64_t num_taps, refusal_t* why);
void delay_free(delay_t* d);
void delay_reset(delay_t* d);
void delay_push(delay_t* d, cf64 x);
void delay_write(delay_t* d, cf64 x);
uint64_t delay_ptr(const delay_t* d, uint64_t count, cf64* dst, uint64_t dst_len);
uint64_t delay_ptr_max_out(const delay_t* d, uint64_t count);
uint64_t delay_push_ptr(delay_t* d, cf64 x, cf64* dst, uint64_t dst_len);
uint64_t delay_push_ptr_max_out(const delay_t* d);
inline uint64_t delay_num_taps(const delay_t* d) { return d->num_taps; }
inline uint64_t delay_capacity(const delay_t* d) { return d->capacity; }
size_t delay_state_bytes(const delay_t* d);
void delay_get_state(const delay_t* d, uint8_t* dst);
int delay_set_state(delay_t* d, const uint8_t* src, size_t len);

}  // namespace vx
