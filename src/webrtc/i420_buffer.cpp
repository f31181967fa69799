#include "webrtc/i420_buffer.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <libyuv/scale.h>

#include "webrtc/fatal.h"

namespace velmora {
namespace {

constexpr size_t kAlignment = 64;
constexpr uint64_t kMaxInt32 = std::numeric_limits<int32_t>::max();

int32_t to_int32(uint32_t value) {
  if (value > kMaxInt32) webrtc_detail::fatal("i420 buffer size above 2^31 - 1");
  return static_cast<int32_t>(value);
}

}  // namespace

I420Storage::I420Storage(int32_t width, int32_t height, int32_t stride_y, int32_t stride_u,
                         int32_t stride_v)
    : width_(width), height_(height), stride_y_(stride_y), stride_u_(stride_u), stride_v_(stride_v) {
  if (width <= 0 || height <= 0) webrtc_detail::fatal("i420 buffer needs a positive width and height");
  if (stride_y < width || stride_u <= 0 || stride_v <= 0) webrtc_detail::fatal("i420 buffer stride too small");
  const uint64_t chroma_rows = static_cast<uint64_t>(chroma_height());
  const uint64_t total = static_cast<uint64_t>(stride_y) * static_cast<uint64_t>(height) +
                         (static_cast<uint64_t>(stride_u) + static_cast<uint64_t>(stride_v)) * chroma_rows;
  if (total > kMaxInt32) webrtc_detail::fatal("i420 buffer larger than 2^31 - 1 bytes");
  // Round up so that aligned_alloc accepts the size; the tail is never read.
  const size_t bytes = (static_cast<size_t>(total) + kAlignment - 1) / kAlignment * kAlignment;
  data_ = static_cast<uint8_t*>(std::aligned_alloc(kAlignment, bytes));
  if (data_ == nullptr) throw std::bad_alloc();
}

I420Storage::~I420Storage() { std::free(data_); }

I420Buffer I420Buffer::create(uint32_t width, uint32_t height, uint32_t stride_y, uint32_t stride_u,
                              uint32_t stride_v) {
  return I420Buffer(std::make_shared<I420Storage>(to_int32(width), to_int32(height), to_int32(stride_y),
                                                  to_int32(stride_u), to_int32(stride_v)));
}

I420Buffer I420Buffer::create(uint32_t width, uint32_t height) {
  const uint32_t chroma = static_cast<uint32_t>((static_cast<uint64_t>(width) + 1) / 2);
  return create(width, height, width, chroma, chroma);
}

I420Buffer I420Buffer::create_black(uint32_t width, uint32_t height, uint32_t stride_y, uint32_t stride_u,
                                    uint32_t stride_v) {
  I420Buffer buffer = create(width, height, stride_y, stride_u, stride_v);
  Planes planes = buffer.data_mut();
  std::memset(planes.y.data(), 0, planes.y.size());
  std::memset(planes.u.data(), 128, planes.u.size());
  std::memset(planes.v.data(), 128, planes.v.size());
  return buffer;
}

uint32_t I420Buffer::width() const { return static_cast<uint32_t>(storage_->width()); }
uint32_t I420Buffer::height() const { return static_cast<uint32_t>(storage_->height()); }

std::tuple<uint32_t, uint32_t, uint32_t> I420Buffer::strides() const {
  return {static_cast<uint32_t>(storage_->stride_y()), static_cast<uint32_t>(storage_->stride_u()),
          static_cast<uint32_t>(storage_->stride_v())};
}

I420Buffer::Planes I420Buffer::data_mut() {
  const I420Storage& s = *storage_;
  const size_t rows = static_cast<size_t>(s.height());
  const size_t chroma_rows = static_cast<size_t>(s.chroma_height());
  return {{s.data_y(), static_cast<size_t>(s.stride_y()) * rows},
          {s.data_u(), static_cast<size_t>(s.stride_u()) * chroma_rows},
          {s.data_v(), static_cast<size_t>(s.stride_v()) * chroma_rows}};
}

std::span<const uint8_t> I420Buffer::data_y() const {
  return {storage_->data_y(), static_cast<size_t>(storage_->stride_y()) * static_cast<size_t>(storage_->height())};
}
std::span<const uint8_t> I420Buffer::data_u() const {
  return {storage_->data_u(),
          static_cast<size_t>(storage_->stride_u()) * static_cast<size_t>(storage_->chroma_height())};
}
std::span<const uint8_t> I420Buffer::data_v() const {
  return {storage_->data_v(),
          static_cast<size_t>(storage_->stride_v()) * static_cast<size_t>(storage_->chroma_height())};
}

I420Buffer I420Buffer::scale(uint32_t width, uint32_t height) const {
  I420Buffer out = create(width, height);
  const I420Storage& src = *storage_;
  const I420Storage& dst = *out.storage_;
  libyuv::I420Scale(src.data_y(), src.stride_y(), src.data_u(), src.stride_u(), src.data_v(), src.stride_v(),
                    src.width(), src.height(), dst.data_y(), dst.stride_y(), dst.data_u(), dst.stride_u(),
                    dst.data_v(), dst.stride_v(), dst.width(), dst.height(), libyuv::kFilterBox);
  return out;
}

}  // namespace velmora
