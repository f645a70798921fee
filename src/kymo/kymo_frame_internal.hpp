// Shared between the frame core's translation units.
#pragma once
#include "kymo/kymo_frame.hpp"

namespace vx {

// A zeroed record holding copies of the configuration's literals and the
// four-field translation; null when memory runs out.
kymo_frame_t* frame_alloc_translated(const kymo_frame_config_t* config);

}  // namespace vx
