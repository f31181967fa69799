// Planar YUV 4:2:0 picture with 8-bit samples: a handle over the native library's I420 buffer. The
// pixels live in the library buffer's one 64-byte-aligned block (Y, then U, then V), shared by reference
// count: the handle is uniquely owned, and every frame built from it keeps its own reference, so the
// pixels outlive the handle while a frame still uses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <tuple>

#include "lumeric/api/video/video_frame_buffer.h"

namespace velmora::webrtc {

class I420Buffer {
 public:
  // A buffer with exactly these strides; the pixels are not initialised. Sizes above 2^31 - 1 end the
  // process here, and so do the library's own checks (a zero width or height, a Y stride below the
  // width, a zero chroma stride, a total size beyond a signed 32-bit value).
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

  // A new buffer with the whole picture scaled to width × height by the library's crop-and-scale (box
  // filter) and the default strides; this buffer is unchanged. A zero size ends the process.
  I420Buffer scale(uint32_t width, uint32_t height) const;

  // Another reference to the library buffer itself, for a frame: no pixel is copied.
  lumeric::scoped_refptr<lumeric::I420Buffer> native() const { return get(); }

 private:
  explicit I420Buffer(lumeric::scoped_refptr<lumeric::I420Buffer> buffer) : buffer_(std::move(buffer)) {}
  // The library buffer; a moved-from handle is empty, and using it ends the process.
  lumeric::I420Buffer* get() const;

  lumeric::scoped_refptr<lumeric::I420Buffer> buffer_;
};

}  // namespace velmora::webrtc
