#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/capture/scripted_backend.h"
#include "service/frame_conversion.h"

namespace velmora::service {
namespace {

using platform::CaptureError;

TEST(PublishedSize, LongerSideAtMost1024EvenAndAtLeastTwo) {
  struct Case {
    uint32_t w, h, out_w, out_h;
  };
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
    EXPECT_EQ(out.value().strides(), std::make_tuple(c.out_w, (c.out_w + 1) / 2, (c.out_w + 1) / 2));
  }
}

TEST(ConvertFrame, PaddedPitchGivesTheSamePlanesAsATightOne) {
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

TEST(ConvertFrame, InputChecksGiveInvalidArgWithoutMessage) {
  const CaptureError invalid = CaptureError::code(platform::hresult::kInvalidArg);
  std::vector<uint8_t> bytes(16385 * 4 * 2);
  struct Case {
    uint32_t w, h, pitch;
    size_t length;
  };
  for (const Case c : {Case{16385, 1, 16385 * 4, 16385 * 4}, Case{1, 16385, 4, 16385 * 4}, Case{0, 1, 4, 4},
                       Case{4, 2, 15, 32}, Case{4, 2, 16, 31}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " pitch " << c.pitch << " length " << c.length);
    auto out = convert_frame({bytes.data(), c.length}, c.w, c.h, c.pitch);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(), invalid);
  }
  EXPECT_TRUE(convert_frame({bytes.data(), 16384 * 4}, 16384, 1, 16384 * 4).ok());
}

TEST(AcquireFrame, ConvertsTheMappedImageOrAnswersNothing) {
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
