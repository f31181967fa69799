#include "platform/capture/frame_layout.h"

namespace velmora::platform {

CaptureStatus validate_frame_layout(uint32_t width, uint32_t height, uint32_t row_pitch) {
  if (width == 0 || height == 0) return CaptureStatus::failure(CaptureError::invalid_arg("Empty frame"));
  const uint64_t row_bytes = static_cast<uint64_t>(width) * 4;
  if (row_pitch < row_bytes) return CaptureStatus::failure(CaptureError::invalid_arg("Short row pitch"));
  uint64_t frame_bytes = 0;
  if (__builtin_mul_overflow(row_bytes, static_cast<uint64_t>(height), &frame_bytes)) {
    return CaptureStatus::failure(CaptureError::invalid_arg("Frame overflow"));
  }
  uint64_t pitched = 0;
  uint64_t required = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(row_pitch), static_cast<uint64_t>(height) - 1, &pitched) ||
      __builtin_add_overflow(pitched, row_bytes, &required) || required >= (uint64_t{1} << 63)) {
    return CaptureStatus::failure(CaptureError::invalid_arg("Pitch overflow"));
  }
  return CaptureStatus::success();
}

}  // namespace velmora::platform
