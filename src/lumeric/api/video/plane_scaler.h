// Scaling of one 8-bit picture plane with the box filter, as libyuv's ScalePlane does it, with a faster
// path for the common desktop case (both sides shrunk by a factor below 2, e.g. 1920x1080 to
// 1024x576). There libyuv samples bilinearly, and its per-pixel column filter dominates a frame's
// conversion; the fast path blends the two source rows with libyuv's own row interpolation and filters
// the columns eight at a time, giving the very same bytes.
#pragma once

#include <cstdint>

namespace lumeric {

void ScalePlaneBox(const uint8_t* src, int src_stride, int src_width, int src_height, uint8_t* dst,
                   int dst_stride, int dst_width, int dst_height);

// The same through libyuv alone, for comparison.
void ScalePlaneBoxReference(const uint8_t* src, int src_stride, int src_width, int src_height, uint8_t* dst,
                            int dst_stride, int dst_width, int dst_height);

}  // namespace lumeric
