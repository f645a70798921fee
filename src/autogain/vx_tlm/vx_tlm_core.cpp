/*
 * Registers named probes in a context's registry and writes thinned probe values into its
 * single-producer ring. Registration sets a probe's phase to decim-1, so its first event
 * afterwards emits. After that, every decim-th event writes a record, or counts a drop when the
 * ring is full.
 */
#include "autogain/vx_tlm/vx_tlm_core.hpp"

#include <atomic>
#include <cstring>

#include "core/status.hpp"

namespace vx {

int vx_tlm_register(vx_tlm_t* ctx, const char* name, uint32_t decim) {
    if (ctx == nullptr || name == nullptr || decim == 0) return VX_ERR_INVALID;
    if (strnlen(name, VX_TLM_NAME_BYTES) >= VX_TLM_NAME_BYTES) return VX_ERR_INVALID;
    const uint32_t count =
        ctx->probe_count < VX_TLM_MAX_PROBES ? ctx->probe_count : VX_TLM_MAX_PROBES;
    for (uint32_t i = 0; i < count; ++i) {
        vx_tlm_probe_t& p = ctx->probes[i];
        // Registering again resets the phase but keeps the emitted count.
        if (std::strncmp(p.name, name, VX_TLM_NAME_BYTES) == 0) {
            p.decim = decim;
            p.phase = decim - 1;
            return static_cast<int>(i);
        }
    }
    if (count >= VX_TLM_MAX_PROBES) return VX_ERR_INVALID;
    vx_tlm_probe_t& p = ctx->probes[count];
    // Zeroing first leaves the copied name NUL-terminated, since its length was checked to be
    // under 32.
    std::memset(p.name, 0, sizeof p.name);
    std::memcpy(p.name, name, std::strlen(name));
    p.decim = decim;
    p.phase = decim - 1;
    p.emitted = 0;
    ctx->probe_count = count + 1;
    return static_cast<int>(count);
}

void vx_tlm_emit(vx_tlm_t* ctx, uint32_t id, float value) {
    if (ctx == nullptr || id >= VX_TLM_MAX_PROBES) return;
    vx_tlm_probe_t& p = ctx->probes[id];
    p.phase = p.phase + 1;
    if (p.phase < p.decim) return;
    p.phase = 0;
    vx_tlm_ring_t* ring = ctx->ring;
    if (ring == nullptr) return;
    const uint64_t w = std::atomic_ref<uint64_t>(ring->write_index).load(std::memory_order_relaxed);
    const uint64_t r = std::atomic_ref<uint64_t>(ring->read_index).load(std::memory_order_acquire);
    // w - r counts unread records, and unsigned subtraction stays correct across wraparound. For
    // example, with capacity 4, w=9 and r=5, the ring is full and the event is dropped.
    if (ring->capacity == 0 || w - r >= ring->capacity) {
        std::atomic_ref<uint64_t>(ring->dropped).fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // With w=9 and mask 3, the record goes to slot 1.
    vx_tlm_record_t& rec = ring->records[w & ring->mask];
    std::memcpy(rec.tag, ctx->tag, sizeof rec.tag);
    rec.value = value;
    rec.probe = static_cast<uint16_t>(id);
    rec.zero = 0;
    // The release store makes the record's fields visible before the consumer sees the new index.
    std::atomic_ref<uint64_t>(ring->write_index).store(w + 1, std::memory_order_release);
    p.emitted = p.emitted + 1;
}

}  // namespace vx
