/*
 * Converts ARGB pictures to I420 planes, either at the same size through libyuv or scaled through
 * lumeric. Buffer lengths are checked before the conversion, because the library calls take bare
 * pointers and cannot see them. A failed check is fatal, so callers must size their buffers
 * beforehand.
 */
#include "webrtc/yuv_helper.h"

#include <cstdlib>
#include <string>

#include <libyuv/convert.h>

#include "lumeric/api/video/plane_scaler.h"
#include "lumeric/base/fatal.h"

namespace velmora::webrtc::yuv_helper {
namespace {

// stride × rows without overflow: a product beyond 64 bits can never be satisfied by a real range.
bool holds(size_t length, uint32_t stride, uint64_t rows) {
  const unsigned __int128 need = static_cast<unsigned __int128>(stride) * rows;
  // The last row counts as a full stride too: stride 64 with 10 rows needs 640 bytes.
  return need <= length;
}

}  // namespace

void argb_to_i420(std::span<const uint8_t> src, uint32_t src_stride, std::span<uint8_t> dst_y,
                  uint32_t stride_y, std::span<uint8_t> dst_u, uint32_t stride_u,
                  std::span<uint8_t> dst_v, uint32_t stride_v, int32_t width, int32_t height) {
  // libyuv takes a negative height as a request to flip the picture, so sizes use its magnitude.
  // Widening first keeps the lowest int32_t value representable once negated.
  const uint64_t rows = static_cast<uint64_t>(std::llabs(static_cast<long long>(height)));
  // Rounded up, since an odd last row still has chroma: 5 rows need 3.
  const uint64_t chroma_rows = (rows + 1) / 2;
  if (!holds(dst_y.size(), stride_y, rows)) lumeric::Fatal("src_y isn't large enough");
  if (!holds(dst_u.size(), stride_u, chroma_rows)) lumeric::Fatal("src_u isn't large enough");
  if (!holds(dst_v.size(), stride_v, chroma_rows)) lumeric::Fatal("src_v isn't large enough");
  if (!holds(src.size(), src_stride, rows)) lumeric::Fatal("src isn't large enough");
  const int result = libyuv::ARGBToI420(src.data(), static_cast<int>(src_stride), dst_y.data(),
                                        static_cast<int>(stride_y), dst_u.data(), static_cast<int>(stride_u),
                                        dst_v.data(), static_cast<int>(stride_v), width, height);
  // A zero width or height can pass the size checks above; libyuv refuses it with a nonzero
  // result, which ends here.
  if (result != 0) lumeric::Fatal("libyuv error: " + std::to_string(result));
}

void argb_to_i420_scaled(std::span<const uint8_t> src, uint32_t src_stride, int32_t width, int32_t height,
                         std::span<uint8_t> dst_y, uint32_t stride_y, std::span<uint8_t> dst_u,
                         uint32_t stride_u, std::span<uint8_t> dst_v, uint32_t stride_v, int32_t dst_width,
                         int32_t dst_height) {
  // A negative height is refused here, not taken as a flip; the casts to unsigned below rely on
  // that.
  if (width < 1 || height < 1 || dst_width < 1 || dst_height < 1) lumeric::Fatal("invalid picture size");
  const uint64_t rows = static_cast<uint64_t>(dst_height);
  const uint64_t chroma_rows = (rows + 1) / 2;
  // Planes are measured against the output size, and each stride must also span a row: a 5 × 3
  // output needs strides of at least 5 for Y and 3 for U and V, with 2 chroma rows.
  if (!holds(dst_y.size(), stride_y, rows) || stride_y < static_cast<uint64_t>(dst_width))
    lumeric::Fatal("dst_y isn't large enough");
  if (!holds(dst_u.size(), stride_u, chroma_rows) || stride_u < (static_cast<uint64_t>(dst_width) + 1) / 2)
    lumeric::Fatal("dst_u isn't large enough");
  if (!holds(dst_v.size(), stride_v, chroma_rows) || stride_v < (static_cast<uint64_t>(dst_width) + 1) / 2)
    lumeric::Fatal("dst_v isn't large enough");
  // The source is measured by its own height, at 4 bytes a pixel: width 1920 needs a stride of at
  // least 7680. Widening before the multiplication keeps it from overflowing.
  if (!holds(src.size(), src_stride, static_cast<uint64_t>(height)) ||
      src_stride < static_cast<uint64_t>(width) * 4)
    lumeric::Fatal("src isn't large enough");
  lumeric::ARGBToI420Scaled(src.data(), static_cast<int>(src_stride), width, height, dst_y.data(),
                            static_cast<int>(stride_y), dst_u.data(), static_cast<int>(stride_u),
                            dst_v.data(), static_cast<int>(stride_v), dst_width, dst_height);
}

}  // namespace velmora::webrtc::yuv_helper
