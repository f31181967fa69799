// The pixel conversion the publisher needs: 32-bit pixels in libyuv's ARGB byte order (blue, green,
// red, alpha in memory; alpha ignored) into the three I420 planes.
#pragma once

#include <cstdint>
#include <span>

namespace velmora::webrtc::yuv_helper {

// Ends the process when a range is shorter than its stride × rows ("src_y isn't large enough",
// "src_u ...", "src_v ...", "src isn't large enough", checked in that order, with |height| rows) or when
// libyuv refuses the call ("libyuv error: N"). A negative height reads the source bottom-up.
void argb_to_i420(std::span<const uint8_t> src, uint32_t src_stride, std::span<uint8_t> dst_y,
                  uint32_t stride_y, std::span<uint8_t> dst_u, uint32_t stride_u,
                  std::span<uint8_t> dst_v, uint32_t stride_v, int32_t width, int32_t height);

// The same conversion into planes of dst_width × dst_height (both above 0, height positive): the bytes of
// argb_to_i420 at full size followed by the box-filter scaling of each plane, in one pass over the
// source where the scaling allows it. Ends the process on a size below 1 ("invalid picture size") or a
// range or stride too small for its picture ("dst_y isn't large enough", "dst_u ...", "dst_v ...",
// "src isn't large enough").
void argb_to_i420_scaled(std::span<const uint8_t> src, uint32_t src_stride, int32_t width, int32_t height,
                         std::span<uint8_t> dst_y, uint32_t stride_y, std::span<uint8_t> dst_u,
                         uint32_t stride_u, std::span<uint8_t> dst_v, uint32_t stride_v, int32_t dst_width,
                         int32_t dst_height);

}  // namespace velmora::webrtc::yuv_helper
