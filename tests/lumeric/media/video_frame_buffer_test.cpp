#include "lumeric/api/video/video_frame_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace lumeric {
namespace {

TEST(I420Buffer, OneAlignedBlockLaidOutYThenUThenV) {
  scoped_refptr<I420Buffer> b = I420Buffer::Create(5, 3, 8, 4, 6);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b->DataY()) % 64, 0u);
  EXPECT_EQ(b->DataU(), b->DataY() + 8 * 3);
  EXPECT_EQ(b->DataV(), b->DataU() + 4 * 2);  // odd height: two chroma rows
  EXPECT_EQ(b->ChromaWidth(), 3);
  I420Buffer::SetBlack(b.get());
  EXPECT_EQ(b->DataY()[8 * 3 - 1], 0);
  EXPECT_EQ(b->DataV()[6 * 2 - 1], 128);
}

TEST(I420BufferDeath, RefusesBadSizes) {
  EXPECT_DEATH(I420Buffer::Create(0, 4), "at least 1");
  EXPECT_DEATH(I420Buffer::Create(8, 4, 7, 4, 4), "strides");
  EXPECT_DEATH(I420Buffer::Create(65536, 65536), "2\\^31");
}

// Box scaling halves a picture of 2x2 blocks exactly; cropping picks the right quarter.
TEST(I420Buffer, CropAndScaleUsesTheCropRectangle) {
  scoped_refptr<I420Buffer> src = I420Buffer::Create(8, 8);
  I420Buffer::SetBlack(src.get());
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) src->MutableDataY()[y * 8 + x] = static_cast<uint8_t>((y / 4) * 100 + (x / 4) * 50);
  scoped_refptr<VideoFrameBuffer> whole = src->CropAndScale(0, 0, 8, 8, 4, 4);
  const I420BufferInterface* w = whole->GetI420();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->DataY()[0], 0);
  EXPECT_EQ(w->DataY()[3], 50);
  EXPECT_EQ(w->DataY()[3 * w->StrideY()], 100);
  EXPECT_EQ(w->DataY()[3 * w->StrideY() + 3], 150);
  scoped_refptr<VideoFrameBuffer> corner = src->CropAndScale(4, 4, 4, 4, 2, 2);
  EXPECT_EQ(corner->width(), 2);
  EXPECT_EQ(corner->GetI420()->DataY()[0], 150);
  EXPECT_EQ(corner->GetI420()->DataU()[0], 128);
}

// A native buffer without pixels is neither viewed nor scaled as I420.
class OpaqueBuffer : public VideoFrameBuffer {
 public:
  Type type() const override { return Type::kNative; }
  int width() const override { return 16; }
  int height() const override { return 16; }
  scoped_refptr<I420BufferInterface> ToI420() override { return nullptr; }
};

TEST(VideoFrameBuffer, NativeBufferHasNoI420View) {
  scoped_refptr<VideoFrameBuffer> b = make_ref_counted<OpaqueBuffer>();
  EXPECT_EQ(b->GetI420(), nullptr);
  EXPECT_EQ(b->CropAndScale(0, 0, 16, 16, 8, 8), nullptr);
}

}  // namespace
}  // namespace lumeric
