// Planar YUV 4:2:0 picture with 8-bit samples. The pixels live in one 64-byte-aligned block (Y, then U,
// then V) that is shared by reference count: the handle is uniquely owned, and every frame built from
// it keeps its own reference, so the pixels outlive the handle while a frame still uses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <tuple>

namespace velmora {

// The shared pixel block. Frames hold it through `I420Buffer::native`.
class I420Storage {
 public:
  I420Storage(int32_t width, int32_t height, int32_t stride_y, int32_t stride_u, int32_t stride_v);
  ~I420Storage();
  I420Storage(const I420Storage&) = delete;
  I420Storage& operator=(const I420Storage&) = delete;

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int32_t chroma_height() const { return (height_ + 1) / 2; }
  int32_t stride_y() const { return stride_y_; }
  int32_t stride_u() const { return stride_u_; }
  int32_t stride_v() const { return stride_v_; }
  uint8_t* data_y() const { return data_; }
  uint8_t* data_u() const { return data_ + static_cast<size_t>(stride_y_) * height_; }
  uint8_t* data_v() const { return data_u() + static_cast<size_t>(stride_u_) * chroma_height(); }

 private:
  int32_t width_, height_, stride_y_, stride_u_, stride_v_;
  uint8_t* data_;
};

class I420Buffer {
 public:
  // A buffer with exactly these strides; the pixels are not initialised. Sizes above 2^31 - 1, a zero
  // width or height, a Y stride below the width, a zero chroma stride or a total size beyond a signed
  // 32-bit value end the process.
  static I420Buffer create(uint32_t width, uint32_t height, uint32_t stride_y, uint32_t stride_u,
                           uint32_t stride_v);
  // Default strides: Y stride = width, U and V strides = (width + 1) / 2.
  static I420Buffer create(uint32_t width, uint32_t height);
  // The same, filled black: luma 0, chroma 128.
  static I420Buffer create_black(uint32_t width, uint32_t height, uint32_t stride_y, uint32_t stride_u,
                                 uint32_t stride_v);

  I420Buffer(I420Buffer&&) noexcept = default;
  I420Buffer& operator=(I420Buffer&&) noexcept = default;

  uint32_t width() const;
  uint32_t height() const;
  std::tuple<uint32_t, uint32_t, uint32_t> strides() const;

  struct Planes {
    std::span<uint8_t> y, u, v;
  };
  // The three writable planes: stride × rows each, with (height + 1) / 2 chroma rows.
  Planes data_mut();
  // Read-only views of the same planes.
  std::span<const uint8_t> data_y() const;
  std::span<const uint8_t> data_u() const;
  std::span<const uint8_t> data_v() const;

  // A new buffer with the whole picture scaled to width × height with libyuv's box filter and the
  // default strides; this buffer is unchanged. A zero size ends the process.
  I420Buffer scale(uint32_t width, uint32_t height) const;

  // Another reference to the pixels, for a frame.
  std::shared_ptr<const I420Storage> native() const { return storage_; }

 private:
  explicit I420Buffer(std::shared_ptr<I420Storage> storage) : storage_(std::move(storage)) {}
  std::shared_ptr<I420Storage> storage_;
};

}  // namespace velmora
