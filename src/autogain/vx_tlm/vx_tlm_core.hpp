// The telemetry context as probe producers see it: a registry of up to 64
// named probes and a single-producer, single-consumer ring of 16-byte records.
// The byte layout is shared with the telemetry module, which creates contexts,
// owns their rings and reads the records back.
#pragma once
#include <cstddef>
#include <cstdint>

namespace vx {

inline constexpr uint32_t VX_TLM_MAX_PROBES = 64;
inline constexpr size_t VX_TLM_NAME_BYTES = 32;  // NUL included: at most 31 characters

// One record: the context tag, the value, the probe id, two zero bytes.
struct vx_tlm_record_t {
    uint8_t tag[8];
    float value;
    uint16_t probe;
    uint16_t zero;
};

// The ring. The producer writes `write_index`, the consumer `read_index`; each
// sits on its own cache line. `dropped` is the one field updated atomically by
// the producer while the consumer may read it.
struct alignas(64) vx_tlm_ring_t {
    vx_tlm_record_t* records;
    uint64_t mask;      // capacity - 1
    uint64_t capacity;  // 0: no ring, every record is dropped
    uint8_t pad0[40];
    uint64_t write_index;
    uint8_t pad1[56];
    uint64_t read_index;
    uint8_t pad2[56];
    uint64_t dropped;
    uint8_t pad3[56];
};

struct vx_tlm_probe_t {
    char name[VX_TLM_NAME_BYTES];
    uint32_t decim;    // emit every decim-th event
    uint32_t phase;    // events since the last emission
    uint64_t emitted;  // records written for this probe
};

struct vx_tlm_t {
    vx_tlm_ring_t* ring;
    uint8_t tag[8];
    uint32_t probe_count;
    uint32_t reserved;
    vx_tlm_probe_t probes[VX_TLM_MAX_PROBES];
};

static_assert(sizeof(vx_tlm_record_t) == 16);
static_assert(offsetof(vx_tlm_record_t, value) == 8 && offsetof(vx_tlm_record_t, probe) == 12);
static_assert(offsetof(vx_tlm_ring_t, mask) == 8 && offsetof(vx_tlm_ring_t, capacity) == 16);
static_assert(offsetof(vx_tlm_ring_t, write_index) == 64);
static_assert(offsetof(vx_tlm_ring_t, read_index) == 128);
static_assert(offsetof(vx_tlm_ring_t, dropped) == 192);
static_assert(sizeof(vx_tlm_probe_t) == 48);
static_assert(offsetof(vx_tlm_t, tag) == 8 && offsetof(vx_tlm_t, probe_count) == 16);
static_assert(offsetof(vx_tlm_t, probes) == 24);

// Registers `name` (under 32 characters) with emission every `decim`-th event
// and returns its probe id. An existing name keeps its id and takes the new
// decim, so registering again is idempotent. -4 for a null argument, decim 0,
// a name of 32 or more characters, or a full registry.
int vx_tlm_register(vx_tlm_t* ctx, const char* name, uint32_t decim);

// One event of probe `id`: thinned by its decim, then written to the ring and
// published, or counted as dropped when the ring is full or has no capacity.
void vx_tlm_emit(vx_tlm_t* ctx, uint32_t id, float value);

}  // namespace vx
