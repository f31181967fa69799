// Scaling of one 8-bit picture plane with the box filter, as libyuv's ScalePlane does it, with a faster
// path for the common desktop case (both sides shrunk by a factor below 2, e.g. 1920x1080 to
// 1024x576). There libyuv samples bilinearly, and its per-pixel column filter dominates a frame's
// conversion; the fast path blends the two source rows with libyuv's own row interpolation and filters
// the columns eight or sixteen at a time (the fetches worked out once per plane), giving the very same
// bytes. And the desktop's whole conversion, BGRA to a scaled I420 picture, in one pass.
#pragma once

#include <cstdint>

namespace lumeric {

void ScalePlaneBox(const uint8_t* src, int src_stride, int src_width, int src_height, uint8_t* dst,
                   int dst_stride, int dst_width, int dst_height);

// The same through libyuv alone, for comparison.
void ScalePlaneBoxReference(const uint8_t* src, int src_stride, int src_width, int src_height, uint8_t* dst,
                            int dst_stride, int dst_width, int dst_height);

// 32-bit pixels in libyuv's ARGB byte order (B, G, R, A in memory) into an I420 picture of dst_width ×
// dst_height: the very bytes of libyuv::ARGBToI420 at full size followed by ScalePlaneBox of each
// plane. Where the fast path above serves all three planes, in one pass over the source rows (no
// full-size picture is made, each source row is read once and its converted rows are used while they
// are in the cache); otherwise in those two steps. The caller has checked every range.
void ARGBToI420Scaled(const uint8_t* src_argb, int src_stride, int src_width, int src_height, uint8_t* dst_y,
                      int stride_y, uint8_t* dst_u, int stride_u, uint8_t* dst_v, int stride_v, int dst_width,
                      int dst_height);

}  // namespace lumeric
