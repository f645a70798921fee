// The process-wide stop flag, the wait slice and the console-signal guard.
#pragma once

#include <cstddef>
#include <cstdint>

#include "interrupt/procglobal.hpp"

namespace vx {

// The one record of this process (never freed).
vx_procglobal_t* vx_procglobal();

void vx_interrupt();       // flag <- 1
int vx_interrupted();      // 1 when a stop has been requested
void vx_resume();          // flag <- 0
uint32_t vx_latency();
uint32_t vx_set_latency(uint32_t ms);  // 0 stores the default; returns what was stored

// Signal numbers of the guard and the control events each arms (bit mask):
// 2 Ctrl-C, 21 Ctrl-Break, 15 close/log-off/shutdown. 0 for any other number.
uint32_t vx_signal_mask(int32_t signal);

int vx_install(int32_t signal);    // 0, or -4 (unknown signal, hook failed)
int vx_uninstall(int32_t signal);  // 0, or -4 (unknown signal, not armed)
uint32_t vx_armed();               // the armed control-event mask

// Raises the flag when `event` is armed (called from the signal hooks).
void vx_control_event(unsigned event);

inline constexpr size_t VX_GUARD_MAX_SIGNALS = 8;

struct vx_guard_t {
    int32_t signals[VX_GUARD_MAX_SIGNALS];
    uint32_t count;
    uint32_t latency_asked;     // 0: the guard left the process setting alone
    uint32_t latency_replaced;
};

// Clears the flag, sets the wait slice (when latency_ms is non-zero) and arms
// the signals in order; on any failure undoes all of it and returns null.
vx_guard_t* vx_guard_create(const int32_t* signals, size_t n, uint32_t latency_ms);
// Disarms in reverse order and restores the replaced wait slice; the flag is
// left as it is.
void vx_guard_destroy(vx_guard_t* g);

}  // namespace vx
