// A track handle from a number the test knows to be valid.
#pragma once

#include <cstdint>

#include "data/data_track/handle.h"

namespace velmora::data_track::testing {

inline Handle handle(uint16_t v) { return Handle::from_u16(v).value(); }

}  // namespace velmora::data_track::testing
