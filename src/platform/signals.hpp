// Console-control events from POSIX signals. Each hooked signal reports one
// control event to the installed callback and then chains to whatever handler
// it replaced: SIGINT is Ctrl-C (event 0), SIGQUIT the keyboard break (1),
// SIGHUP a close (2) and SIGTERM a shutdown (6).
#pragma once

#include <cstdint>

namespace vx::platform {

// Called from the signal handler: must only do async-signal-safe work.
using control_callback_t = void (*)(unsigned event);

// Hooks exactly the signals whose event bit is set in `events` and restores
// the previous handler of every other hooked signal (unless someone replaced
// our handler since, which is then left in place). A wanted signal whose
// handler has been replaced since it was hooked is hooked again, chaining to
// the replacement. Returns 0, or -1 when a hook could not be installed; the
// hooks are then as they were.
int set_control_events(uint32_t events, control_callback_t callback);

// Bit mask of the events whose signal is currently hooked with our handler
// installed (a replaced hook does not count).
uint32_t hooked_control_events();

}  // namespace vx::platform
