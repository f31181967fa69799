/*
 * Allocates, exposes and rescales 8-bit 4:2:0 pictures by forwarding to the library's I420 buffer.
 * Sizes come in as uint32_t, pass through to_int32 because the library counts in int, and go back
 * out unsigned. Apart from create_black, which has just filled its handle, the methods here reach
 * the pixels through get(), so an emptied handle stops at that check before a plane pointer is
 * read.
 */
#include "webrtc/i420_buffer.h"

#include <limits>

#include "lumeric/base/fatal.h"

namespace velmora::webrtc {
namespace {

constexpr uint64_t kMaxInt32 = std::numeric_limits<int32_t>::max();

int to_int32(uint32_t value) {
  if (value > kMaxInt32) lumeric::Fatal("i420 buffer size above 2^31 - 1");
  return static_cast<int>(value);
}

// Widening both factors first does the product in size_t: 65536 × 65536 would not fit an int. The
// cast away from const lets one helper serve data_mut, while data_y, data_u and data_v turn the
// span back into a read-only one.
std::span<uint8_t> plane(const uint8_t* data, int stride, int rows) {
  return {const_cast<uint8_t*>(data), static_cast<size_t>(stride) * static_cast<size_t>(rows)};
}

}  // namespace

lumeric::I420Buffer* I420Buffer::get() const {
  if (!buffer_) lumeric::Fatal("empty I420Buffer handle");
  return buffer_.get();
}

I420Buffer I420Buffer::create(uint32_t width, uint32_t height, uint32_t stride_y, uint32_t stride_u,
                              uint32_t stride_v) {
  const int w = to_int32(width), h = to_int32(height);
  const int sy = to_int32(stride_y), su = to_int32(stride_u), sv = to_int32(stride_v);
  return I420Buffer(lumeric::I420Buffer::Create(w, h, sy, su, sv));
}

I420Buffer I420Buffer::create(uint32_t width, uint32_t height) {
  // Rounds up, so a width of 5 gets a chroma stride of 3. The sum is 64-bit because 4294967295 + 1
  // would wrap to 0 in 32 bits.
  const uint32_t chroma = static_cast<uint32_t>((static_cast<uint64_t>(width) + 1) / 2);
  return create(width, height, width, chroma, chroma);
}

I420Buffer I420Buffer::create_black(uint32_t width, uint32_t height, uint32_t stride_y, uint32_t stride_u,
                                    uint32_t stride_v) {
  I420Buffer buffer = create(width, height, stride_y, stride_u, stride_v);
  lumeric::I420Buffer::SetBlack(buffer.buffer_.get());
  return buffer;
}

uint32_t I420Buffer::width() const { return static_cast<uint32_t>(get()->width()); }
uint32_t I420Buffer::height() const { return static_cast<uint32_t>(get()->height()); }

std::tuple<uint32_t, uint32_t, uint32_t> I420Buffer::strides() const {
  const lumeric::I420Buffer& b = *get();
  return {static_cast<uint32_t>(b.StrideY()), static_cast<uint32_t>(b.StrideU()),
          static_cast<uint32_t>(b.StrideV())};
}

I420Buffer::Planes I420Buffer::data_mut() {
  const lumeric::I420Buffer& b = *get();
  return {plane(b.DataY(), b.StrideY(), b.height()), plane(b.DataU(), b.StrideU(), b.ChromaHeight()),
          plane(b.DataV(), b.StrideV(), b.ChromaHeight())};
}

std::span<const uint8_t> I420Buffer::data_y() const {
  const lumeric::I420Buffer& b = *get();
  return plane(b.DataY(), b.StrideY(), b.height());
}
std::span<const uint8_t> I420Buffer::data_u() const {
  const lumeric::I420Buffer& b = *get();
  return plane(b.DataU(), b.StrideU(), b.ChromaHeight());
}
std::span<const uint8_t> I420Buffer::data_v() const {
  const lumeric::I420Buffer& b = *get();
  return plane(b.DataV(), b.StrideV(), b.ChromaHeight());
}

I420Buffer I420Buffer::scale(uint32_t width, uint32_t height) const {
  const lumeric::I420Buffer& b = *get();
  auto scaled = lumeric::I420Buffer::Create(to_int32(width), to_int32(height));
  // The crop rectangle is the whole source, so the aspect ratio is not kept: 640 × 480 scaled to
  // 320 × 320 comes out squeezed sideways.
  scaled->CropAndScaleFrom(b, 0, 0, b.width(), b.height());
  return I420Buffer(std::move(scaled));
}

}  // namespace velmora::webrtc
