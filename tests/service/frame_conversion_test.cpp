/*
 * Checks the way from captured B, G, R, A pixels to the Y, U and V planes for publishing: output
 * size, row padding, accuracy, refused input and the path through a scripted capture. Images come
 * from a position-based pattern or a seeded generator, so each run sees the same pixels. For
 * accuracy, full-size planes are computed in doubles, sampled at the output positions and compared
 * with the converted bytes.
 */
#include "service/frame_conversion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include "platform/capture/scripted_backend.h"

namespace velmora::service {
namespace {

using platform::CaptureError;

TEST(PublishedSize, LongerSideAtMost1024EvenAndAtLeastTwo) {
  struct Case {
    uint32_t w, h, out_w, out_h;
  };
  // Sizes change only when the longer side exceeds 1024, so 1023x767 and 1x1 stay odd. Otherwise
  // the shorter side goes down to an even number: 1366x768 gives 768 * 1024 / 1366 = 575.7, hence
  // 574. For 16384x1 the quotient is 0.06, which is raised to 2.
  const Case cases[] = {
      {1920, 1080, 1024, 576}, {2560, 1440, 1024, 576}, {3840, 2160, 1024, 576}, {1366, 768, 1024, 574},
      {1280, 1024, 1024, 818}, {1440, 900, 1024, 640},  {2560, 1080, 1024, 432}, {1080, 1920, 576, 1024},
      {1025, 1025, 1024, 1024}, {1025, 600, 1024, 598}, {1025, 2, 1024, 2},      {2, 1025, 2, 1024},
      {1024, 768, 1024, 768},  {1023, 767, 1023, 767},  {1024, 1024, 1024, 1024}, {1, 1, 1, 1},
      {16384, 1, 1024, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(published_size(c.w, c.h), std::make_pair(c.out_w, c.out_h)) << c.w << "x" << c.h;
  }
}

// A tight B, G, R, A image of a fixed pattern, with `pitch` bytes per row (the padding is 0xEE).
std::vector<uint8_t> image(uint32_t w, uint32_t h, uint32_t pitch) {
  // The pitch must be at least w * 4; with less, rows would overlap and the last one would run
  // past the end of the vector.
  std::vector<uint8_t> bytes(static_cast<size_t>(pitch) * h, 0xEE);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t p = platform::ScriptedBackend::pattern(x, y);
      std::memcpy(&bytes[static_cast<size_t>(y) * pitch + x * 4], &p, 4);
    }
  }
  return bytes;
}

TEST(ConvertFrame, SizesOfTheResult) {
  struct Case {
    uint32_t w, h, out_w, out_h;
  };
  for (const Case c : {Case{1920, 1080, 1024, 576}, Case{1366, 768, 1024, 574}, Case{1080, 1920, 576, 1024},
                       Case{1025, 2, 1024, 2}, Case{1023, 767, 1023, 767}, Case{3, 5, 3, 5}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    auto bytes = image(c.w, c.h, c.w * 4);
    auto out = convert_frame(bytes, c.w, c.h, c.w * 4);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out.value().width(), c.out_w);
    EXPECT_EQ(out.value().height(), c.out_h);
    // Chroma strides round up so that an odd last column keeps its sample: width 1023 gives 512,
    // width 3 gives 2.
    EXPECT_EQ(out.value().strides(), std::make_tuple(c.out_w, (c.out_w + 1) / 2, (c.out_w + 1) / 2));
  }
}

TEST(ConvertFrame, PaddedPitchGivesTheSamePlanesAsATightOne) {
  // The first size is scaled to 1024x574 and the second keeps its odd sides, so padding is checked
  // with and without scaling.
  for (const auto& [w, h] : {std::pair{1366u, 768u}, std::pair{37u, 21u}}) {
    auto tight_bytes = image(w, h, w * 4);
    auto padded_bytes = image(w, h, w * 4 + 64);
    auto tight = convert_frame(tight_bytes, w, h, w * 4);
    auto padded = convert_frame(padded_bytes, w, h, w * 4 + 64);
    ASSERT_TRUE(tight.ok());
    ASSERT_TRUE(padded.ok());
    const auto equal = [](std::span<const uint8_t> a, std::span<const uint8_t> b) {
      return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
    };
    EXPECT_TRUE(equal(tight.value().data_y(), padded.value().data_y()));
    EXPECT_TRUE(equal(tight.value().data_u(), padded.value().data_u()));
    EXPECT_TRUE(equal(tight.value().data_v(), padded.value().data_v()));
  }
}

// The published picture of a desktop beside a plain reference of the same filter in exact arithmetic:
// BT.601 studio-range Y, U and V (chroma from the mean of each 2×2 block), sampled bilinearly at the
// scaler's positions with its weights (16.16 positions; 8-bit weights between rows, 7-bit between
// columns). Only the rounding of the intermediate steps may differ: at most 2 per sample.
struct Rgb {
  double r, g, b;
};
// Black gives 16 and white gives 220 * 255 / 256 + 16, about 235.
double luma(Rgb p) {
  return (66 * p.r + 129 * p.g + 25 * p.b) / 256 + 16;
}
// The weights sum to zero, as they do in chroma_v, so any grey gives exactly 128.
double chroma_u(Rgb p) {
  return (112 * p.b - 74 * p.g - 38 * p.r) / 256 + 128;
}
double chroma_v(Rgb p) {
  return (112 * p.r - 94 * p.g - 18 * p.b) / 256 + 128;
}

// Samples `plane` (w × h values) at output pixel (i, j) of an out_w × out_h picture.
double sample(const std::vector<double>& plane, int w, int h, int out_w, int out_h, int i, int j) {
  const int64_t dx = (int64_t{w} << 16) / out_w, dy = (int64_t{h} << 16) / out_h;
  // The half steps line up pixel centres. For 1920 to 1024, dx is 122880 (1.875 columns), so
  // output column 0 samples at 61440 - 32768 = 28672, or 0.4375 of a column, and fx is 56 / 128.
  // When the picture is not enlarged, dx is at least 65536 and x cannot be negative, which matters
  // because the lookup below has no lower bound.
  const int64_t x = (dx >> 1) - 32768 + i * dx;
  const int64_t y = std::min<int64_t>((dy >> 1) - 32768 + j * dy, int64_t{h - 1} << 16);
  const int xi = static_cast<int>(x >> 16), yi = static_cast<int>(y >> 16);
  const double fx = static_cast<double>((x >> 9) & 0x7f) / 128,
               fy = static_cast<double>((y >> 8) & 0xff) / 256;
  // Repeats the last column and row, since the neighbours at xi + 1 and yi + 1 can lie just
  // outside the plane.
  const auto at = [&](int c, int r) {
    return plane[static_cast<size_t>(std::min(r, h - 1)) * w + std::min(c, w - 1)];
  };
  // Rows are blended first, then columns: top holds the result for column xi and below the one for
  // column xi + 1.
  const double top = at(xi, yi) * (1 - fy) + at(xi, yi + 1) * fy;
  const double below = at(xi + 1, yi) * (1 - fy) + at(xi + 1, yi + 1) * fy;
  return top * (1 - fx) + below * fx;
}

TEST(ConvertFrame, ScaledPictureIsWithinTwoOfAPlainReference) {
  constexpr int kW = 1920, kH = 1080, kOutW = 1024, kOutH = 576;
  // Gradients, hard black-and-white edges (text-like bars) and noise.
  std::vector<uint8_t> bytes(size_t{kW} * kH * 4);
  std::vector<Rgb> rgb(size_t{kW} * kH);
  uint32_t seed = 5;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      // The seed advances for every pixel, even in bands that ignore the noise, and wraps as
      // unsigned arithmetic; the top 8 bits are used.
      const uint32_t noise = (seed = seed * 1664525u + 1013904223u) >> 24;
      uint8_t px[3];  // B, G, R
      if (y < kH / 3) {
        // Green wraps at 256, so row 85 has 255 and row 86 has 2: this band has sharp edges too.
        px[0] = static_cast<uint8_t>(x * 255 / (kW - 1)), px[1] = static_cast<uint8_t>(y * 3), px[2] = 200;
      } else if (y < 2 * kH / 3) {
        const uint8_t on = (x / 3 + y / 5) % 2 ? 255 : 0;
        px[0] = px[1] = px[2] = on;
      } else {
        px[0] = static_cast<uint8_t>(noise), px[1] = static_cast<uint8_t>(noise * 7),
        px[2] = static_cast<uint8_t>(x);
      }
      const size_t at = (size_t{static_cast<size_t>(y)} * kW + x) * 4;
      bytes[at] = px[0], bytes[at + 1] = px[1], bytes[at + 2] = px[2], bytes[at + 3] = 0xff;
      rgb[size_t{static_cast<size_t>(y)} * kW + x] = Rgb{double(px[2]), double(px[1]), double(px[0])};
    }
  }
  constexpr int kCw = kW / 2, kCh = kH / 2;
  std::vector<double> y_plane(size_t{kW} * kH), u_plane(size_t{kCw} * kCh), v_plane(u_plane.size());
  for (size_t i = 0; i < rgb.size(); ++i) y_plane[i] = luma(rgb[i]);
  for (int r = 0; r < kCh; ++r) {
    for (int c = 0; c < kCw; ++c) {
      Rgb mean{0, 0, 0};
      for (int k = 0; k < 4; ++k) {
        // k walks the 2×2 block row by row; k = 3 reads row 2r + 1, column 2c + 1.
        const Rgb p = rgb[size_t{static_cast<size_t>(2 * r + k / 2)} * kW + 2 * c + k % 2];
        mean = Rgb{mean.r + p.r / 4, mean.g + p.g / 4, mean.b + p.b / 4};
      }
      u_plane[size_t{static_cast<size_t>(r)} * kCw + c] = chroma_u(mean);
      v_plane[size_t{static_cast<size_t>(r)} * kCw + c] = chroma_v(mean);
    }
  }

  auto out = convert_frame(bytes, kW, kH, kW * 4);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out.value().width(), uint32_t{kOutW});
  struct Plane {
    const char* name;
    const std::vector<double>& reference;
    int w, h, out_w, out_h;
    std::span<const uint8_t> ours;
  };
  const Plane planes[] = {{"Y", y_plane, kW, kH, kOutW, kOutH, out.value().data_y()},
                          {"U", u_plane, kCw, kCh, kOutW / 2, kOutH / 2, out.value().data_u()},
                          {"V", v_plane, kCw, kCh, kOutW / 2, kOutH / 2, out.value().data_v()}};
  for (const Plane& p : planes) {
    double worst = 0;
    for (int j = 0; j < p.out_h; ++j) {
      for (int i = 0; i < p.out_w; ++i) {
        const double want = sample(p.reference, p.w, p.h, p.out_w, p.out_h, i, j);
        // Indexing by out_w needs planes without row padding; the strides checked in
        // SizesOfTheResult give that for this size.
        worst = std::max(worst, std::abs(p.ours[size_t{static_cast<size_t>(j)} * p.out_w + i] - want));
      }
    }
    EXPECT_LE(worst, 2.0) << p.name;
  }
}

TEST(ConvertFrame, InputChecksGiveInvalidArgWithoutMessage) {
  const CaptureError invalid = CaptureError::code(platform::hresult::kInvalidArg);
  std::vector<uint8_t> bytes(16385 * 4 * 2);
  struct Case {
    uint32_t w, h, pitch;
    size_t length;
  };
  // Each case breaks one rule: width or height above 16384, zero width, a pitch of 15 where four
  // pixels need 16, and 31 bytes where two rows need 32.
  for (const Case c : {Case{16385, 1, 16385 * 4, 16385 * 4}, Case{1, 16385, 4, 16385 * 4}, Case{0, 1, 4, 4},
                       Case{4, 2, 15, 32}, Case{4, 2, 16, 31}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " pitch " << c.pitch << " length " << c.length);
    auto out = convert_frame({bytes.data(), c.length}, c.w, c.h, c.pitch);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), invalid);
  }
  // The limit itself is accepted.
  EXPECT_TRUE(convert_frame({bytes.data(), 16384 * 4}, 16384, 1, 16384 * 4).ok());
}

TEST(AcquireFrame, ConvertsTheMappedImageOrAnswersNothing) {
  // The backend shares this state, so script entries replaced later reach the capture already
  // created.
  auto state = std::make_shared<platform::ScriptedBackend::State>();
  state->script.texture = {platform::TextureDesc{1366, 768}};
  state->script.acquire = {{}};
  state->script.map = {{std::nullopt, false, 1366 * 4 + 128}};
  auto capture = platform::DesktopCapture::create(std::make_unique<platform::ScriptedBackend>(state));
  ASSERT_TRUE(capture.ok());
  auto first = acquire_frame(capture.value());
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first.value().has_value());
  EXPECT_EQ(first.value()->width(), 1024u);
  EXPECT_EQ(first.value()->height(), 574u);
  // No further image is an ordinary success with an empty optional, distinct from an error.
  auto idle = acquire_frame(capture.value());
  ASSERT_TRUE(idle.ok());
  EXPECT_FALSE(idle.value().has_value());

  // A conversion failure is the capture's: it is invalidated.
  state->script.texture = {platform::TextureDesc{16385, 1}};
  state->script.acquire = {{}};
  auto too_wide = acquire_frame(capture.value());
  ASSERT_FALSE(too_wide.ok());
  EXPECT_EQ(too_wide.error(), CaptureError::code(platform::hresult::kInvalidArg));
  EXPECT_TRUE(capture.value().invalidated());
}

}  // namespace
}  // namespace velmora::service
