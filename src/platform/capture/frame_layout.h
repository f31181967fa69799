// The layout check of one 32-bit desktop image against its size.
#pragma once

#include <cstdint>

#include "platform/capture/capture_error.h"

namespace velmora::platform {

// In this order, in unsigned 64-bit arithmetic: a zero side is "Empty frame"; a pitch below width × 4 is
// "Short row pitch"; width × 4 × height beyond 64 bits is "Frame overflow"; the bytes a pitched image
// touches, pitch × (height − 1) + width × 4, beyond 64 bits or at 2^63 or more are "Pitch overflow".
// Each failure is E_INVALIDARG with its message.
CaptureStatus validate_frame_layout(uint32_t width, uint32_t height, uint32_t row_pitch);

}  // namespace velmora::platform
