/*
 * Allocates I420 pictures, copies them, and crops and scales them. Each I420Buffer owns one
 * aligned block that its constructor sizes and checks, and the plane pointers are worked out from
 * the strides, so strides and block size must stay in step. Cropping a generic buffer first asks
 * for an I420 view, then allocates the target and has it pull the scaled pixels plane by plane.
 * Sizes or rectangles out of range go to Fatal, while a buffer without an I420 view yields null.
 */
#include "lumeric/api/video/video_frame_buffer.h"

#include <libyuv.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include "lumeric/api/video/plane_scaler.h"
#include "lumeric/base/fatal.h"

namespace lumeric {

// The downcast trusts type(): a class that reports kI420 must derive from I420BufferInterface, or
// the cast is undefined.
const I420BufferInterface* VideoFrameBuffer::GetI420() const {
  return type() == Type::kI420 ? static_cast<const I420BufferInterface*>(this) : nullptr;
}
I420BufferInterface* VideoFrameBuffer::GetI420() {
  return type() == Type::kI420 ? static_cast<I420BufferInterface*>(this) : nullptr;
}

scoped_refptr<VideoFrameBuffer> VideoFrameBuffer::CropAndScale(int offset_x, int offset_y, int crop_width,
                                                               int crop_height, int scaled_width,
                                                               int scaled_height) {
  scoped_refptr<I420BufferInterface> source = ToI420();
  if (!source) return nullptr;
  scoped_refptr<I420Buffer> out = I420Buffer::Create(scaled_width, scaled_height);
  out->CropAndScaleFrom(*source, offset_x, offset_y, crop_width, crop_height);
  return out;
}

// The block comes from aligned_alloc, so it has to go back through free; the default deleter's
// delete would not match.
void I420Buffer::AlignedFree::operator()(uint8_t* p) const { std::free(p); }

I420Buffer::I420Buffer(int width, int height, int stride_y, int stride_u, int stride_v)
    : width_(width), height_(height), stride_y_(stride_y), stride_u_(stride_u), stride_v_(stride_v) {
  if (width < 1 || height < 1) Fatal("I420Buffer: width and height must be at least 1");
  if (stride_y < width || stride_u < 1 || stride_v < 1) Fatal("I420Buffer: strides too small");
  // The sums run in 64 bits so that large sizes reach the limit check below instead of overflowing
  // int. Chroma rows round up, so an odd last luma row still has chroma. A tight 5 x 3 picture
  // takes 5 * 3 + (3 + 3) * 2 = 27 bytes, which is rounded up to 64.
  const int64_t chroma_rows = (int64_t{height} + 1) / 2;
  const int64_t size = int64_t{stride_y} * height + (int64_t{stride_u} + stride_v) * chroma_rows;
  if (size > std::numeric_limits<int32_t>::max()) Fatal("I420Buffer: size beyond 2^31 - 1 bytes");
  // aligned_alloc wants a multiple of the alignment.
  const size_t rounded = (static_cast<size_t>(size) + 63) & ~size_t{63};
  data_.reset(static_cast<uint8_t*>(std::aligned_alloc(64, rounded)));
  if (!data_) Fatal("I420Buffer: out of memory");
}

scoped_refptr<I420Buffer> I420Buffer::Create(int width, int height) {
  return Create(width, height, width, (width + 1) / 2, (width + 1) / 2);
}

scoped_refptr<I420Buffer> I420Buffer::Create(int width, int height, int stride_y, int stride_u,
                                             int stride_v) {
  return scoped_refptr<I420Buffer>(new RefCountedObject<I420Buffer>(width, height, stride_y, stride_u, stride_v));
}

scoped_refptr<I420Buffer> I420Buffer::Copy(const I420BufferInterface& s) {
  scoped_refptr<I420Buffer> out = Create(s.width(), s.height());
  // Source and target strides are passed separately, so padding in the source rows is not carried
  // over.
  libyuv::I420Copy(s.DataY(), s.StrideY(), s.DataU(), s.StrideU(), s.DataV(), s.StrideV(),
                   out->MutableDataY(), out->StrideY(), out->MutableDataU(), out->StrideU(),
                   out->MutableDataV(), out->StrideV(), s.width(), s.height());
  return out;
}

void I420Buffer::SetBlack(I420Buffer* b) {
  // Clears whole strides, padding included, because the allocation leaves the bytes uninitialised.
  std::memset(b->MutableDataY(), 0, static_cast<size_t>(b->StrideY()) * b->height());
  std::memset(b->MutableDataU(), 128, static_cast<size_t>(b->StrideU()) * b->ChromaHeight());
  std::memset(b->MutableDataV(), 128, static_cast<size_t>(b->StrideV()) * b->ChromaHeight());
}

void I420Buffer::CropAndScaleFrom(const I420BufferInterface& s, int offset_x, int offset_y,
                                  int crop_width, int crop_height) {
  if (offset_x < 0 || offset_y < 0 || crop_width < 1 || crop_height < 1 ||
      offset_x + crop_width > s.width() || offset_y + crop_height > s.height())
    Fatal("I420Buffer: crop rectangle outside the source");
  // Chroma planes are subsampled: keep the offsets even so luma and chroma stay in step.
  offset_x &= ~1;
  offset_y &= ~1;
  // Offsets (5, 3) have become (4, 2) here: luma starts at row 2, column 4 and chroma at row 1,
  // column 2. Rounding down moves the rectangle towards the origin, so it stays inside the source
  // checked above.
  const uint8_t* y = s.DataY() + s.StrideY() * offset_y + offset_x;
  const uint8_t* u = s.DataU() + s.StrideU() * (offset_y / 2) + offset_x / 2;
  const uint8_t* v = s.DataV() + s.StrideV() * (offset_y / 2) + offset_x / 2;
  // Rounded up so that an odd edge keeps its chroma sample: a crop 5 wide reads 3 chroma columns.
  const int crop_chroma_width = (crop_width + 1) / 2;
  const int crop_chroma_height = (crop_height + 1) / 2;
  ScalePlaneBox(y, s.StrideY(), crop_width, crop_height, MutableDataY(), StrideY(), width(), height());
  ScalePlaneBox(u, s.StrideU(), crop_chroma_width, crop_chroma_height, MutableDataU(), StrideU(), ChromaWidth(),
                ChromaHeight());
  ScalePlaneBox(v, s.StrideV(), crop_chroma_width, crop_chroma_height, MutableDataV(), StrideV(), ChromaWidth(),
                ChromaHeight());
}

}  // namespace lumeric
