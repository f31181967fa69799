/*
 * Checks the memory layout of I420 buffers and compares the box scaler and the combined ARGB
 * conversion and scaling with libyuv, byte for byte. The comparisons fill their sources with
 * pseudo-random bytes from fixed seeds, so a failure repeats on each run. Sizes are chosen around
 * odd dimensions and the limits of the fast paths, where rounding and the last row or column
 * matter. Strides wider than the rows catch writes outside the picture.
 */
#include "lumeric/api/video/video_frame_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <libyuv.h>

#include "lumeric/api/video/plane_scaler.h"

namespace lumeric {
namespace {

TEST(I420Buffer, OneAlignedBlockLaidOutYThenUThenV) {
  // 5x3 pixels with strides 8, 4 and 6, all wider than their rows, so a mix-up of width and stride
  // changes the offsets below.
  scoped_refptr<I420Buffer> b = I420Buffer::Create(5, 3, 8, 4, 6);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b->DataY()) % 64, 0u);
  EXPECT_EQ(b->DataU(), b->DataY() + 8 * 3);
  EXPECT_EQ(b->DataV(), b->DataU() + 4 * 2);  // odd height: two chroma rows
  EXPECT_EQ(b->ChromaWidth(), 3);
  I420Buffer::SetBlack(b.get());
  // The last byte of the luma plane, in column 7 of a row of 5 pixels, and below it the last of
  // the V plane: SetBlack fills the padding as well. Black is luma 0 with neutral chroma 128.
  EXPECT_EQ(b->DataY()[8 * 3 - 1], 0);
  EXPECT_EQ(b->DataV()[6 * 2 - 1], 128);
}

TEST(I420BufferDeath, RefusesBadSizes) {
  // The second argument is a regular expression matched against the error output, hence the
  // escaped caret further down. 65536 * 65536 is 2^32, more than an int can hold.
  EXPECT_DEATH(I420Buffer::Create(0, 4), "at least 1");
  EXPECT_DEATH(I420Buffer::Create(8, 4, 7, 4, 4), "strides");
  EXPECT_DEATH(I420Buffer::Create(65536, 65536), "2\\^31");
}

// Box scaling halves a picture of 2x2 blocks exactly; cropping picks the right quarter.
TEST(I420Buffer, CropAndScaleUsesTheCropRectangle) {
  scoped_refptr<I420Buffer> src = I420Buffer::Create(8, 8);
  I420Buffer::SetBlack(src.get());
  // Four flat quarters of 0, 50, 100 and 150. Their edges lie on even pixels, so halving never
  // averages across one and the results are exact.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) src->MutableDataY()[y * 8 + x] = static_cast<uint8_t>((y / 4) * 100 + (x / 4) * 50);
  scoped_refptr<VideoFrameBuffer> whole = src->CropAndScale(0, 0, 8, 8, 4, 4);
  const I420BufferInterface* w = whole->GetI420();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->DataY()[0], 0);
  EXPECT_EQ(w->DataY()[3], 50);
  EXPECT_EQ(w->DataY()[3 * w->StrideY()], 100);
  EXPECT_EQ(w->DataY()[3 * w->StrideY() + 3], 150);
  // The crop starts at (4, 4), inside the quarter of 150. Its chroma is still the 128 that
  // SetBlack wrote.
  scoped_refptr<VideoFrameBuffer> corner = src->CropAndScale(4, 4, 4, 4, 2, 2);
  EXPECT_EQ(corner->width(), 2);
  EXPECT_EQ(corner->GetI420()->DataY()[0], 150);
  EXPECT_EQ(corner->GetI420()->DataU()[0], 128);
}

// The fast path of the box filter (both sides shrunk by less than a factor of 2) and the cases it
// leaves to libyuv give libyuv's bytes exactly, over padded strides, odd sizes and the common desktops.
TEST(ScalePlaneBox, GivesLibyuvsBytes) {
  struct Case {
    int src_width, src_height, dst_width, dst_height;
  };
  // Most of the pairs shrink by less than 2 on both sides; 2560x1440 to 1024x576 is a factor of
  // 2.5 and goes to libyuv.
  const Case cases[] = {{1920, 1080, 1024, 576}, {960, 540, 512, 288}, {1366, 768, 1024, 576},
                        {1280, 720, 1024, 576},  {1025, 600, 1024, 598}, {1919, 1079, 1023, 575},
                        {17, 9, 9, 5},           {3, 3, 2, 2},           {40, 30, 30, 20},
                        {2560, 1440, 1024, 576}, {8, 6, 6, 4},           {640, 480, 480, 360}};
  uint32_t seed = 12345;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.src_width << "x" << c.src_height << " -> " << c.dst_width << "x"
                                      << c.dst_height);
    const int src_stride = c.src_width + 13, dst_stride = c.dst_width + 5;
    std::vector<uint8_t> src(static_cast<size_t>(src_stride) * c.src_height);
    // A linear congruential generator that wraps at 32 bits. The top byte is used because the low
    // bits of such a generator repeat after short periods.
    for (uint8_t& b : src) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    std::vector<uint8_t> ours(static_cast<size_t>(dst_stride) * c.dst_height, 0xee);
    std::vector<uint8_t> theirs = ours;
    // Both calls get the same source and strides and differ only in the destination, which starts
    // with the same fill on each side.
    ScalePlaneBox(src.data(), src_stride, c.src_width, c.src_height, ours.data(), dst_stride, c.dst_width,
                  c.dst_height);
    ScalePlaneBoxReference(src.data(), src_stride, c.src_width, c.src_height, theirs.data(), dst_stride,
                           c.dst_width, c.dst_height);
    EXPECT_EQ(ours, theirs);  // also the bytes between rows, untouched
  }
}

// The one-pass conversion gives the bytes of libyuv's whole-picture conversion followed by libyuv's
// box-filter scaling, over padded strides, odd source and destination sizes (a last strip of one
// row, a last chroma column of one pixel) and the factors it leaves to the two steps.
TEST(ARGBToI420Scaled, GivesTheBytesOfLibyuvsConversionThenScaling) {
  struct Case {
    int src_width, src_height, dst_width, dst_height;
  };
  const Case cases[] = {{1920, 1080, 1024, 576}, {1366, 769, 1024, 576},  {1919, 1079, 1023, 575},
                        {1025, 600, 1024, 598},  {17, 9, 9, 5},           {3, 3, 2, 2},
                        {2560, 1440, 1024, 576}, {1440, 1080, 1080, 810}, {640, 480, 320, 240}};
  uint32_t seed = 99;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.src_width << "x" << c.src_height << " -> " << c.dst_width << "x" << c.dst_height);
    // Four bytes per ARGB pixel and 20 bytes of padding in each row.
    const int src_stride = c.src_width * 4 + 20;
    std::vector<uint8_t> src(static_cast<size_t>(src_stride) * c.src_height);
    for (uint8_t& b : src) b = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
    // Chroma sizes round up: 1919x1079 has chroma planes of 960x540.
    const int cw = (c.src_width + 1) / 2, ch = (c.src_height + 1) / 2;
    // The full-size intermediate picture: Y, U and V packed into one block without padding.
    std::vector<uint8_t> full(static_cast<size_t>(c.src_width) * c.src_height +
                              2 * static_cast<size_t>(cw) * ch);
    uint8_t* full_u = full.data() + static_cast<size_t>(c.src_width) * c.src_height;
    uint8_t* full_v = full_u + static_cast<size_t>(cw) * ch;
    ASSERT_EQ(libyuv::ARGBToI420(src.data(), src_stride, full.data(), c.src_width, full_u, cw, full_v, cw,
                                 c.src_width, c.src_height),
              0);
    // Destination strides wider than the rows: the bytes between rows stay untouched.
    const int stride_y = c.dst_width + 3, stride_c = (c.dst_width + 1) / 2 + 7, dch = (c.dst_height + 1) / 2;
    std::vector<uint8_t> y(static_cast<size_t>(stride_y) * c.dst_height, 0xee),
        u(static_cast<size_t>(stride_c) * dch, 0xee), v = u;
    std::vector<uint8_t> want_y = y, want_u = u, want_v = v;
    // The second of the two reference steps. The filter has to be the box filter, as other filters
    // give other bytes.
    ASSERT_EQ(libyuv::I420Scale(full.data(), c.src_width, full_u, cw, full_v, cw, c.src_width, c.src_height,
                                want_y.data(), stride_y, want_u.data(), stride_c, want_v.data(), stride_c,
                                c.dst_width, c.dst_height, libyuv::kFilterBox),
              0);
    ARGBToI420Scaled(src.data(), src_stride, c.src_width, c.src_height, y.data(), stride_y, u.data(),
                     stride_c, v.data(), stride_c, c.dst_width, c.dst_height);
    // Planes are compared one by one, so a failure names the plane at fault.
    EXPECT_EQ(y, want_y);
    EXPECT_EQ(u, want_u);
    EXPECT_EQ(v, want_v);
  }
}

TEST(I420Buffer, CropAndScaleOfOddSizesMatchesLibyuv) {
  scoped_refptr<I420Buffer> src = I420Buffer::Create(1921, 1081);
  uint32_t seed = 7;
  // One loop covers all three planes, because they lie behind each other in one block in the order
  // Y, U, V.
  for (uint8_t* p = src->MutableDataY(); p < src->MutableDataV() + src->StrideV() * src->ChromaHeight(); ++p)
    *p = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  scoped_refptr<VideoFrameBuffer> scaled = src->CropAndScale(2, 2, 1917, 1077, 1023, 575);
  scoped_refptr<I420Buffer> expected = I420Buffer::Create(1023, 575);
  // The crop origin (2, 2) is even, so it falls on a whole chroma sample: one row and one column
  // into U and V.
  libyuv::I420Scale(src->DataY() + 2 * src->StrideY() + 2, src->StrideY(), src->DataU() + src->StrideU() + 1,
                    src->StrideU(), src->DataV() + src->StrideV() + 1, src->StrideV(), 1917, 1077,
                    expected->MutableDataY(), expected->StrideY(), expected->MutableDataU(), expected->StrideU(),
                    expected->MutableDataV(), expected->StrideV(), 1023, 575, libyuv::kFilterBox);
  const I420BufferInterface* out = scaled->GetI420();
  ASSERT_NE(out, nullptr);
  // The 1023x575 luma plane plus two chroma planes of 512x288, 883137 bytes in all. A single
  // comparison works because both buffers have the default strides and their planes follow each
  // other without gaps.
  const size_t size = static_cast<size_t>(1023) * 575 + 2 * static_cast<size_t>(512) * 288;
  EXPECT_EQ(std::memcmp(out->DataY(), expected->DataY(), size), 0);
}

// A native buffer without pixels is neither viewed nor scaled as I420.
class OpaqueBuffer : public VideoFrameBuffer {
 public:
  // Overrides neither GetI420 nor CropAndScale, so the test below exercises what VideoFrameBuffer
  // does for a native type whose ToI420 gives null.
  Type type() const override { return Type::kNative; }
  int width() const override { return 16; }
  int height() const override { return 16; }
  scoped_refptr<I420BufferInterface> ToI420() override { return nullptr; }
};

TEST(VideoFrameBuffer, NativeBufferHasNoI420View) {
  scoped_refptr<VideoFrameBuffer> b = make_ref_counted<OpaqueBuffer>();
  EXPECT_EQ(b->GetI420(), nullptr);
  // With no I420 picture to scale, the result is null and not an empty buffer, so callers have to
  // check it.
  EXPECT_EQ(b->CropAndScale(0, 0, 16, 16, 8, 8), nullptr);
}

}  // namespace
}  // namespace lumeric
