/*
 * Keeps the process stop flag and the wait slice in one static record, and a bit mask of armed
 * console control events in g_armed. vx_install hands the new mask and vx_control_event to the
 * platform hook, and an armed event raises the flag that waiters poll. A guard bundles clearing
 * the flag, setting the wait slice and arming signals, and it undoes them in reverse on failure or
 * destroy.
 */
#include "interrupt/interrupt_core.hpp"

#include <atomic>

#include "core/make_core.hpp"
#include "core/status.hpp"
#include "platform/signals.hpp"

namespace vx {
namespace {

vx_procglobal_t g_record{{0}, {VX_DEFAULT_LATENCY_MS}};
std::atomic<uint32_t> g_armed{0};

}  // namespace

vx_procglobal_t* vx_procglobal() { return &g_record; }

// Release stores pair with the acquire load in vx_interrupted, so writes made before raising the
// flag are visible to a thread that sees it set.
void vx_interrupt() { g_record.flag.store(1, std::memory_order_release); }
int vx_interrupted() { return g_record.flag.load(std::memory_order_acquire) != 0 ? 1 : 0; }
void vx_resume() { g_record.flag.store(0, std::memory_order_release); }
uint32_t vx_latency() { return g_record.latency_ms.load(); }

uint32_t vx_set_latency(uint32_t ms) {
    const uint32_t v = ms != 0 ? ms : VX_DEFAULT_LATENCY_MS;
    g_record.latency_ms.store(v);
    return v;
}

uint32_t vx_signal_mask(int32_t signal) {
    switch (signal) {
        case 2: return 0x01;   // Ctrl-C
        case 21: return 0x02;  // Ctrl-Break
        case 15: return 0x64;  // close, log-off, shutdown
        default: return 0;
    }
}

void vx_control_event(unsigned event) {
    // Events above 31 are ignored, since shifting a 32-bit value by 32 or more is undefined.
    if (event <= 31 && ((g_armed.load() >> event) & 1u)) vx_interrupt();
}

uint32_t vx_armed() { return g_armed.load(); }

int vx_install(int32_t signal) {
    const uint32_t mask = vx_signal_mask(signal);
    if (mask == 0) return VX_ERR_INVALID;
    const uint32_t armed = g_armed.load() | mask;
    // The hook gets the new mask first, and g_armed is stored only when the hook accepts it, so a
    // failure leaves the armed set unchanged.
    if (platform::set_control_events(armed, vx_control_event) != 0) return VX_ERR_INVALID;
    g_armed.store(armed);
    return VX_OK;
}

int vx_uninstall(int32_t signal) {
    const uint32_t mask = vx_signal_mask(signal);
    // A signal whose bits are not armed is refused, so a second uninstall of the same signal
    // returns the error.
    if (mask == 0 || (g_armed.load() & mask) == 0) return VX_ERR_INVALID;
    const uint32_t armed = g_armed.load() & ~mask;
    g_armed.store(armed);
    // The hook's result is ignored here, because the bits are already cleared.
    platform::set_control_events(armed, vx_control_event);
    return VX_OK;
}

vx_guard_t* vx_guard_create(const int32_t* signals, size_t n, uint32_t latency_ms) {
    if (n > VX_GUARD_MAX_SIGNALS || (n > 0 && signals == nullptr)) return nullptr;
    auto* g = make_core<vx_guard_t>();
    if (g == nullptr) return nullptr;
    // A stop requested before the guard is created is discarded here.
    vx_resume();
    if (latency_ms != 0) {
        g->latency_asked = latency_ms;
        // The replaced value is kept so that failure or destroy can restore it. latency_asked
        // stays 0 when latency_ms is 0, which tells them to leave the setting alone.
        g->latency_replaced = vx_latency();
        vx_set_latency(latency_ms);
    }
    bool failed = false;
    for (size_t i = 0; i < n; ++i) {
        if (vx_install(signals[i]) != VX_OK) {
            failed = true;
            break;
        }
        g->signals[g->count++] = signals[i];
    }
    if (failed) {
        while (g->count > 0) vx_uninstall(g->signals[--g->count]);
        // Signals are disarmed in reverse order of arming before the latency is restored.
        if (g->latency_asked != 0) vx_set_latency(g->latency_replaced);
        delete g;
        return nullptr;
    }
    return g;
}

void vx_guard_destroy(vx_guard_t* g) {
    if (g == nullptr) return;
    while (g->count > 0) vx_uninstall(g->signals[--g->count]);
    if (g->latency_asked != 0) vx_set_latency(g->latency_replaced);
    delete g;
}

}  // namespace vx
