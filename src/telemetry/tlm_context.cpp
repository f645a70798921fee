/*
 * Builds telemetry contexts around a record ring of capacity 0 or a power of two, so free-running
 * 64-bit indices map to slots through a mask, and serves the reading side of that ring.
 * write_index is read with acquire ordering and read_index is published with release after the
 * copies. tlm_free accepts a half-built context, which lets tlm_create unwind through it.
 */
#include "telemetry/tlm_context.hpp"

#include <atomic>
#include <cstring>
#include <new>

#include "core/make_core.hpp"

namespace vx {

namespace {
uint64_t load_acquire(const uint64_t& v) {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(v)).load(std::memory_order_acquire);
}
}  // namespace

// 0 passes too, since 0 & (0 - 1) is 0; 48 fails because 48 & 47 is 32.
bool tlm_capacity_ok(uint64_t capacity) {
    return capacity <= TLM_MAX_CAPACITY && (capacity & (capacity - 1)) == 0;
}

vx_tlm_t* tlm_create(uint64_t capacity, const uint8_t* tag, size_t tag_len) {
    if (!tlm_capacity_ok(capacity)) return nullptr;
    if (tag_len > sizeof(vx_tlm_t::tag) || (tag_len > 0 && tag == nullptr)) return nullptr;
    vx_tlm_t* ctx = make_core<vx_tlm_t>();
    if (ctx == nullptr) return nullptr;
    ctx->ring = make_core<vx_tlm_ring_t>();
    if (ctx->ring == nullptr) {
        delete ctx;
        return nullptr;
    }
    if (capacity > 0) {
        ctx->ring->records = new (std::nothrow) vx_tlm_record_t[capacity]{};
        if (ctx->ring->records == nullptr) {
            // tlm_free also handles a ring whose records are still null.
            tlm_free(ctx);
            return nullptr;
        }
        ctx->ring->capacity = capacity;
        ctx->ring->mask = capacity - 1;
    }
    if (tag_len > 0) std::memcpy(ctx->tag, tag, tag_len);
    return ctx;
}

void tlm_free(vx_tlm_t* ctx) {
    if (ctx == nullptr) return;
    if (ctx->ring != nullptr) delete[] ctx->ring->records;
    delete ctx->ring;
    delete ctx;
}

uint64_t tlm_pending(const vx_tlm_t* ctx) {
    const vx_tlm_ring_t* ring = ctx->ring;
    // Unsigned subtraction stays right after the counters wrap past 2^64.
    return load_acquire(ring->write_index) - ring->read_index;
}

uint64_t tlm_read(vx_tlm_t* ctx, vx_tlm_record_t* out, uint64_t max) {
    vx_tlm_ring_t* ring = ctx->ring;
    const uint64_t r = ring->read_index;
    uint64_t n = load_acquire(ring->write_index) - r;
    if (n > max) n = max;
    for (uint64_t i = 0; i < n; ++i) out[i] = ring->records[(r + i) & ring->mask];
    // Published only after the copies, so the slots are not handed back while they are still being
    // read.
    std::atomic_ref<uint64_t>(ring->read_index).store(r + n, std::memory_order_release);
    return n;
}

int tlm_probe_find(const vx_tlm_t* ctx, const char* name) {
    const uint32_t count =
        ctx->probe_count < VX_TLM_MAX_PROBES ? ctx->probe_count : VX_TLM_MAX_PROBES;
    for (uint32_t i = 0; i < count; ++i)
        if (std::strncmp(ctx->probes[i].name, name, VX_TLM_NAME_BYTES) == 0)
            return static_cast<int>(i);
    return -1;
}

uint64_t tlm_dropped(const vx_tlm_t* ctx) { return load_acquire(ctx->ring->dropped); }

}  // namespace vx
