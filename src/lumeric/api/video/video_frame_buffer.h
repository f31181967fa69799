// Frame buffers: what a video frame carries. I420 buffers hold pixels in one 64-byte aligned block
// (Y, then U, then V); native buffers are opaque to us (a pre-encoded frame is one) and travel to the
// encoder untouched.
#pragma once

#include <cstdint>
#include <memory>

#include "lumeric/base/ref_count.h"

namespace lumeric {

class I420BufferInterface;

class VideoFrameBuffer : public RefCountInterface {
 public:
  enum class Type { kNative, kI420 };
  virtual Type type() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // An I420 view of the pixels; a native buffer that cannot give one answers null.
  virtual scoped_refptr<I420BufferInterface> ToI420() = 0;
  // The same buffer as I420 when it already is one, else null.
  const I420BufferInterface* GetI420() const;
  I420BufferInterface* GetI420();
  // The crop rectangle (x, y, crop_width, crop_height) scaled to scaled_width x scaled_height with the
  // box filter. The default converts to I420 first; null when there are no pixels to scale.
  virtual scoped_refptr<VideoFrameBuffer> CropAndScale(int offset_x, int offset_y, int crop_width,
                                                       int crop_height, int scaled_width,
                                                       int scaled_height);
};

class I420BufferInterface : public VideoFrameBuffer {
 public:
  Type type() const final { return Type::kI420; }
  virtual const uint8_t* DataY() const = 0;
  virtual const uint8_t* DataU() const = 0;
  virtual const uint8_t* DataV() const = 0;
  virtual int StrideY() const = 0;
  virtual int StrideU() const = 0;
  virtual int StrideV() const = 0;
  int ChromaWidth() const { return (width() + 1) / 2; }
  int ChromaHeight() const { return (height() + 1) / 2; }
  scoped_refptr<I420BufferInterface> ToI420() override { return scoped_refptr<I420BufferInterface>(this); }
};

class I420Buffer : public I420BufferInterface {
 public:
  // Sizes are checked: width and height at least 1, stride_y >= width, chroma strides at least 1 and the
  // whole block within a signed 32-bit size; a violation ends the process (a caller's programming error).
  static scoped_refptr<I420Buffer> Create(int width, int height);
  static scoped_refptr<I420Buffer> Create(int width, int height, int stride_y, int stride_u, int stride_v);
  // A copy of any I420 picture, tightly strided.
  static scoped_refptr<I420Buffer> Copy(const I420BufferInterface& source);
  // Luma 0, chroma 128.
  static void SetBlack(I420Buffer* buffer);

  int width() const override { return width_; }
  int height() const override { return height_; }
  const uint8_t* DataY() const override { return data_.get(); }
  const uint8_t* DataU() const override { return data_.get() + stride_y_ * height_; }
  const uint8_t* DataV() const override { return DataU() + stride_u_ * ChromaHeight(); }
  int StrideY() const override { return stride_y_; }
  int StrideU() const override { return stride_u_; }
  int StrideV() const override { return stride_v_; }
  uint8_t* MutableDataY() { return const_cast<uint8_t*>(DataY()); }
  uint8_t* MutableDataU() { return const_cast<uint8_t*>(DataU()); }
  uint8_t* MutableDataV() { return const_cast<uint8_t*>(DataV()); }

  // Scales the crop rectangle of `source` into this buffer's whole picture (box filter).
  void CropAndScaleFrom(const I420BufferInterface& source, int offset_x, int offset_y, int crop_width,
                        int crop_height);

 protected:
  I420Buffer(int width, int height, int stride_y, int stride_u, int stride_v);
  ~I420Buffer() override = default;

 private:
  struct AlignedFree {
    void operator()(uint8_t* p) const;
  };
  int width_, height_, stride_y_, stride_u_, stride_v_;
  std::unique_ptr<uint8_t, AlignedFree> data_;
};

}  // namespace lumeric
