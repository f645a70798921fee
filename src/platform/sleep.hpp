// Sleeping for the wait slices of blocking reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace vx::platform {

inline void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace vx::platform
