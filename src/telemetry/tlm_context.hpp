// Telemetry contexts: creation with a power-of-two ring, and the consumer
// side (reading records, looking probes up). Producers write through
// autogain/vx_tlm/vx_tlm_core.hpp.
#pragma once
#include <cstddef>
#include <cstdint>

#include "autogain/vx_tlm/vx_tlm_core.hpp"

namespace vx {

inline constexpr uint64_t TLM_MAX_CAPACITY = uint64_t{1} << 24;

// True for 0 or a power of two up to TLM_MAX_CAPACITY.
bool tlm_capacity_ok(uint64_t capacity);

// capacity 0 (a context without a ring: every record is dropped and counted)
// or a power of two up to TLM_MAX_CAPACITY; tag is copied (tag_len <= 8, the
// rest zero). Null on a refused argument or allocation failure.
vx_tlm_t* tlm_create(uint64_t capacity, const uint8_t* tag, size_t tag_len);
void tlm_free(vx_tlm_t* ctx);

// Records written and not yet read.
uint64_t tlm_pending(const vx_tlm_t* ctx);
// Copies up to max of the oldest unread records into out and consumes them.
uint64_t tlm_read(vx_tlm_t* ctx, vx_tlm_record_t* out, uint64_t max);
// Index of the probe named exactly `name`, or -1.
int tlm_probe_find(const vx_tlm_t* ctx, const char* name);
uint64_t tlm_dropped(const vx_tlm_t* ctx);

}  // namespace vx
