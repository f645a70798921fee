// The process-wide stop-flag record. The interrupt module owns the one
// instance and publishes its address as a named capsule; every module that
// waits binds to it at import and polls `flag`.
#pragma once

#include <atomic>
#include <cstdint>

namespace vx {

struct vx_procglobal_t {
    std::atomic<uint32_t> flag;        // non-zero once a stop has been requested
    std::atomic<uint32_t> latency_ms;  // the wait slice
};
static_assert(sizeof(vx_procglobal_t) == 8, "two 32-bit words");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "signal handlers store the flag");

inline constexpr uint32_t VX_DEFAULT_LATENCY_MS = 100;

// Where the record is published: module, attribute and capsule name.
inline constexpr const char* VX_PROCGLOBAL_MODULE = "vexmor.interrupt.interrupt";
inline constexpr const char* VX_PROCGLOBAL_ATTR = "_qb_pg_vx_interrupt_guard";
inline constexpr const char* VX_PROCGLOBAL_CAPSULE = "vexmor.vx_interrupt_guard._qb_procglobal";

}  // namespace vx
