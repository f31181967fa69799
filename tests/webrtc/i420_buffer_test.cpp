/*
 * Checks the memory layout, scaling, lifetime and size limits of I420 buffers, and the conversion
 * of packed colour pixels into their three planes. The buffer handle is a thin owner of a
 * reference-counted library buffer, so pixels are compared by address where sharing matters. Bad
 * sizes end the process rather than return an error, which is why those cases are death tests that
 * match part of the message.
 */
#include <gtest/gtest.h>

#include <vector>

#include "webrtc/i420_buffer.h"
#include "webrtc/yuv_helper.h"

namespace velmora::webrtc {
namespace {

TEST(I420Buffer, DefaultStridesAndPlaneLengths) {
  struct Case {
    // Chroma is halved with rounding up: 3 by 5 gives a chroma stride of 2 over 3 rows, so 6
    // bytes, next to 3 * 5 = 15 bytes of Y.
    uint32_t w, h, sy, su, y_len, uv_len;
  };
  for (const Case c : {Case{3, 5, 3, 2, 15, 6}, Case{1, 1, 1, 1, 1, 1}, Case{1024, 576, 1024, 512, 589824, 147456}}) {
    I420Buffer b = I420Buffer::create(c.w, c.h);
    EXPECT_EQ(b.strides(), std::make_tuple(c.sy, c.su, c.su));
    auto planes = b.data_mut();
    EXPECT_EQ(planes.y.size(), c.y_len);
    EXPECT_EQ(planes.u.size(), c.uv_len);
    EXPECT_EQ(planes.v.size(), c.uv_len);
    // One block laid out Y, U, V, 64-byte aligned.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(planes.y.data()) % 64, 0u);
    EXPECT_EQ(planes.u.data(), planes.y.data() + c.y_len);
    EXPECT_EQ(planes.v.data(), planes.u.data() + c.uv_len);
  }
}

TEST(I420Buffer, ExplicitStridesAndBlackFill) {
  // U and V may have different strides. With 3 rows of Y and 2 of chroma the sizes are 8 * 3, 4 *
  // 2 and 6 * 2; the fill covers the padding too, as the loops below read whole planes.
  I420Buffer b = I420Buffer::create_black(5, 3, 8, 4, 6);
  EXPECT_EQ(b.strides(), std::make_tuple(8u, 4u, 6u));
  EXPECT_EQ(b.data_y().size(), 24u);
  EXPECT_EQ(b.data_u().size(), 8u);
  EXPECT_EQ(b.data_v().size(), 12u);
  for (uint8_t v : b.data_y()) EXPECT_EQ(v, 0);
  for (uint8_t v : b.data_u()) EXPECT_EQ(v, 128);
  for (uint8_t v : b.data_v()) EXPECT_EQ(v, 128);
}

TEST(I420Buffer, ScaleMakesANewBufferAndLeavesTheSource) {
  I420Buffer src = I420Buffer::create_black(4, 4, 4, 2, 2);
  auto planes = src.data_mut();
  std::fill(planes.y.begin(), planes.y.end(), 200);
  // Even an unchanged size gives a new buffer, so a caller may write to the result without
  // touching the source.
  I420Buffer same = src.scale(4, 4);
  EXPECT_NE(same.native(), src.native());
  I420Buffer half = src.scale(2, 2);
  EXPECT_EQ(half.width(), 2u);
  EXPECT_EQ(half.height(), 2u);
  EXPECT_EQ(half.strides(), std::make_tuple(2u, 1u, 1u));
  // The plane is flat, so the values come out exact whatever filter does the scaling.
  for (uint8_t v : half.data_y()) EXPECT_EQ(v, 200);
  for (uint8_t v : half.data_u()) EXPECT_EQ(v, 128);
  for (uint8_t v : src.data_y()) EXPECT_EQ(v, 200);
}

TEST(I420Buffer, IsTheLibraryBufferAndItsPixelsOutliveTheHandle) {
  lumeric::scoped_refptr<lumeric::I420Buffer> frame_ref;
  const uint8_t* y = nullptr;
  {
    I420Buffer b = I420Buffer::create_black(2, 2, 2, 1, 1);
    // This second reference keeps the pixels, at the same address, after the handle goes at the
    // brace.
    frame_ref = b.native();
    y = b.data_mut().y.data();
    EXPECT_EQ(b.native(), frame_ref) << "one library buffer behind every reference";
  }
  EXPECT_EQ(frame_ref->DataY(), y);
  EXPECT_EQ(frame_ref->DataU()[0], 128);
}

TEST(I420BufferDeathTest, RefusesSizesTheLibraryRefuses) {
  EXPECT_DEATH(I420Buffer::create(0, 4), "at least 1");
  EXPECT_DEATH(I420Buffer::create(0x80000000u, 1), "2\\^31");
  EXPECT_DEATH(I420Buffer::create(4, 4, 3, 2, 2), "strides");
  // 46341 squared is 2147488281, just above the largest 32-bit signed value, 2147483647; 46340
  // squared would still fit.
  EXPECT_DEATH(I420Buffer::create(46341, 46341), "size beyond");
  EXPECT_DEATH(I420Buffer::create(4, 4).scale(0, 2), "at least 1");
  I420Buffer moved = I420Buffer::create(2, 2);
  // Moving empties the source handle, and using it afterwards stops the process.
  I420Buffer taker = std::move(moved);
  EXPECT_DEATH((void)moved.width(), "empty I420Buffer handle");
}

// Output planes with lengths in bytes, so that a test can make one of them too short.
struct Planes {
  std::vector<uint8_t> y, u, v;
  Planes(size_t ys, size_t us, size_t vs) : y(ys), u(us), v(vs) {}
};

TEST(YuvHelper, ConvertsBgraBytesAndFlipsOnNegativeHeight) {
  // Two rows of 2 pixels: top white, bottom black (bytes B, G, R, A).
  std::vector<uint8_t> src = {255, 255, 255, 0, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Planes p(4, 1, 1);
  yuv_helper::argb_to_i420(src, 8, p.y, 2, p.u, 1, p.v, 1, 2, 2);
  EXPECT_EQ(p.y[0], 235);  // studio-range white
  EXPECT_EQ(p.y[2], 16);   // studio-range black
  EXPECT_EQ(p.u[0], 128);
  // A negative height reads the source from its last row up, so the black row comes first. Indexes
  // 0 and 2 are the row starts at a stride of 2.
  yuv_helper::argb_to_i420(src, 8, p.y, 2, p.u, 1, p.v, 1, 2, -2);
  EXPECT_EQ(p.y[0], 16);
  EXPECT_EQ(p.y[2], 235);
  // Blue in, high U out: the byte order is B, G, R, A with no swap.
  std::vector<uint8_t> blue = {255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0};
  yuv_helper::argb_to_i420(blue, 8, p.y, 2, p.u, 1, p.v, 1, 2, 2);
  // With red and blue swapped, V would be the high one and U the low one.
  EXPECT_GT(p.u[0], 200);
  EXPECT_LT(p.v[0], 128);
}

TEST(YuvHelperDeathTest, SizeChecksInTheirOrder) {
  std::vector<uint8_t> src(16);
  Planes ok(4, 1, 1);
  // The source passed with it is a byte short as well, so the message about Y shows that Y is
  // checked first.
  Planes short_y(3, 0, 0);
  EXPECT_DEATH(yuv_helper::argb_to_i420({src.data(), 15}, 8, short_y.y, 2, short_y.u, 1, short_y.v, 1, 2, 2),
               "src_y isn't large enough");
  Planes short_u(4, 0, 1);
  EXPECT_DEATH(yuv_helper::argb_to_i420(src, 8, short_u.y, 2, short_u.u, 1, short_u.v, 1, 2, 2),
               "src_u isn't large enough");
  Planes short_v(4, 1, 0);
  EXPECT_DEATH(yuv_helper::argb_to_i420(src, 8, short_v.y, 2, short_v.u, 1, short_v.v, 1, 2, 2),
               "src_v isn't large enough");
  // Here the planes fit and the source is checked last. The height counts without its sign: 8 * 2
  // = 16 bytes are needed and 15 given.
  EXPECT_DEATH(yuv_helper::argb_to_i420({src.data(), 15}, 8, ok.y, 2, ok.u, 1, ok.v, 1, 2, -2),
               "src isn't large enough");
  // A width of 0 passes the size checks, so it is libyuv that refuses it, and its return code
  // appears in the message.
  EXPECT_DEATH(yuv_helper::argb_to_i420(src, 8, ok.y, 2, ok.u, 1, ok.v, 1, 0, 2), "libyuv error: -1");
}

}  // namespace
}  // namespace velmora::webrtc
