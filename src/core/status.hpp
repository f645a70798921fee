// Return codes shared by every core.
#pragma once

namespace vx {

// Success, and the transport/blocking-read vocabulary (ending codes).
inline constexpr int VX_OK = 0;
inline constexpr int VX_ERR_EOF = 1;
inline constexpr int VX_ERR_TIMEOUT = 2;
inline constexpr int VX_ERR_INTERRUPTED = 3;

// Refusal of an argument, a state or a blob.
inline constexpr int VX_ERR_INVALID = -4;

}  // namespace vx
