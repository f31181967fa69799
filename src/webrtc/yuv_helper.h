// The one pixel conversion the publisher needs: 32-bit pixels in libyuv's ARGB byte order (blue, green,
// red, alpha in memory; alpha ignored) into the three I420 planes.
#pragma once

#include <cstdint>
#include <span>

namespace velmora::yuv_helper {

// Ends the process when a range is shorter than its stride × rows ("src_y isn't large enough",
// "src_u ...", "src_v ...", "src isn't large enough", checked in that order, with |height| rows) or when
// libyuv refuses the call ("libyuv error: N"). A negative height reads the source bottom-up.
void argb_to_i420(std::span<const uint8_t> src, uint32_t src_stride, std::span<uint8_t> dst_y,
                  uint32_t stride_y, std::span<uint8_t> dst_u, uint32_t stride_u,
                  std::span<uint8_t> dst_v, uint32_t stride_v, int32_t width, int32_t height);

}  // namespace velmora::yuv_helper
