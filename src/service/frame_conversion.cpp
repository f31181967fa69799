#include "service/frame_conversion.h"

#include <algorithm>

#include "webrtc/yuv_helper.h"

namespace velmora::service {
namespace {

constexpr uint64_t kMaxPublishedSide = 1024;
constexpr uint32_t kMaxInputSide = 16384;

uint64_t even_at_least_two(uint64_t v) { return v < 3 ? 2 : v & ~uint64_t{1}; }

}  // namespace

std::pair<uint32_t, uint32_t> published_size(uint32_t width, uint32_t height) {
  const uint64_t longer = std::max(width, height);
  if (longer <= kMaxPublishedSide) return {width, height};
  const uint64_t w = even_at_least_two(uint64_t{width} * kMaxPublishedSide / longer);
  const uint64_t h = even_at_least_two(uint64_t{height} * kMaxPublishedSide / longer);
  return {static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

platform::CaptureResult<webrtc::I420Buffer> convert_frame(std::span<const uint8_t> bytes, uint32_t width,
                                                          uint32_t height, uint32_t row_pitch) {
  if (width < 1 || width > kMaxInputSide || height < 1 || height > kMaxInputSide ||
      uint64_t{row_pitch} < uint64_t{width} * 4 || bytes.size() < uint64_t{row_pitch} * height) {
    return platform::CaptureResult<webrtc::I420Buffer>::failure(
        platform::CaptureError::code(platform::hresult::kInvalidArg));
  }
  const auto [w, h] = published_size(width, height);
  webrtc::I420Buffer out = webrtc::I420Buffer::create(w, h, w, (w + 1) / 2, (w + 1) / 2);
  const auto [stride_y, stride_u, stride_v] = out.strides();
  webrtc::I420Buffer::Planes planes = out.data_mut();
  if (w == width && h == height) {
    webrtc::yuv_helper::argb_to_i420(bytes, row_pitch, planes.y, stride_y, planes.u, stride_u, planes.v,
                                     stride_v, static_cast<int32_t>(width), static_cast<int32_t>(height));
  } else {
    // Converted and scaled in one pass where the scaling allows it: no full-size picture in between.
    webrtc::yuv_helper::argb_to_i420_scaled(
        bytes, row_pitch, static_cast<int32_t>(width), static_cast<int32_t>(height), planes.y, stride_y,
        planes.u, stride_u, planes.v, stride_v, static_cast<int32_t>(w), static_cast<int32_t>(h));
  }
  return platform::CaptureResult<webrtc::I420Buffer>::success(std::move(out));
}

platform::CaptureResult<std::optional<webrtc::I420Buffer>> acquire_frame(platform::DesktopCapture& capture) {
  std::optional<webrtc::I420Buffer> frame;
  auto acquired = capture.acquire([&](const platform::MappedImage& image) -> platform::CaptureStatus {
    auto converted = convert_frame(image.bytes, image.width, image.height, image.row_pitch);
    if (!converted.ok()) return platform::CaptureStatus::failure(converted.error());
    frame.emplace(std::move(converted.value()));
    return platform::CaptureStatus::success();
  });
  using Result = platform::CaptureResult<std::optional<webrtc::I420Buffer>>;
  if (!acquired.ok()) return Result::failure(acquired.error());
  return Result::success(std::move(frame));
}

}  // namespace velmora::service
