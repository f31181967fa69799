// The published video track against Chromium: a track made with create_video_track over a
// NativeVideoSource, offered to Chromium, which decodes first the source's black placeholder frames
// (about ten a second) and then the captured frames, at their size and in their colours.
#include <gtest/gtest.h>

#include "chromium_fixture.h"
#include "webrtc/native_video_source.h"
#include "webrtc/yuv_helper.h"

namespace velmora::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::BrowserHarness;
using testing::has_text;
namespace json = boost::json;

constexpr uint32_t kWidth = 320, kHeight = 240;

using e2e::Rgb;

int64_t number(const json::object& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? 0 : static_cast<int64_t>(it->value().to_number<double>());
}

class ChromiumVideoTest : public testing::ChromiumTest {
 protected:
  // Chromium's inbound-rtp record of its video section.
  std::optional<json::object> inbound() {
    auto all = h->call("get_stats", {{"pc", "chromium"}, {"type", "inbound-rtp"}});
    for (const auto& v : all.as_array()) {
      const auto& s = v.as_object();
      if (has_text(s, "kind", "video")) return s;
    }
    return std::nullopt;
  }

  int64_t decoded() {
    auto s = inbound();
    return s ? number(*s, "framesDecoded") : 0;
  }

  // The mean colour of a 32 x 32 square around (x, y) of the received picture.
  Rgb mean_colour(int x, int y) {
    const auto square = e2e::picture_square(*h, "chromium", "", x, y);
    EXPECT_EQ(square.width, kWidth);
    EXPECT_EQ(square.height, kHeight);
    return square.mean;
  }

  static bool near(Rgb a, Rgb b) { return e2e::near(a, b, 40); }
};

// A picture whose top half is `top` and bottom half `bottom`, converted from 32-bit pixels.
I420Buffer two_colours(Rgb top, Rgb bottom) {
  std::vector<uint8_t> argb(kWidth * kHeight * 4);
  for (uint32_t y = 0; y < kHeight; ++y) {
    const Rgb c = y < kHeight / 2 ? top : bottom;
    for (uint32_t x = 0; x < kWidth; ++x) {
      uint8_t* p = &argb[(y * kWidth + x) * 4];
      p[0] = static_cast<uint8_t>(c.b), p[1] = static_cast<uint8_t>(c.g), p[2] = static_cast<uint8_t>(c.r), p[3] = 255;
    }
  }
  I420Buffer buffer = I420Buffer::create(kWidth, kHeight);
  auto [sy, su, sv] = buffer.strides();
  auto planes = buffer.data_mut();
  yuv_helper::argb_to_i420(argb, kWidth * 4, planes.y, sy, planes.u, su, planes.v, sv, kWidth, kHeight);
  return buffer;
}

TEST_F(ChromiumVideoTest, PlaceholderFramesThenCapturedFrames) {
  // The placeholder task runs on the runtime the source is made on.
  auto source = wait([]() -> runtime::Task<std::shared_ptr<NativeVideoSource>> {
    co_return NativeVideoSource::create({kWidth, kHeight}, true, true);
  }());
  RtcVideoTrack track = factory.create_video_track(create_random_uuid(), source);
  EXPECT_EQ(track.id().size(), 36u);
  EXPECT_EQ(track.state(), TrackState::Live);
  auto transceiver = ours.pc.add_transceiver(MediaStreamTrack(track), {RtpTransceiverDirection::SendOnly, {"desktop"}, {}});
  ASSERT_TRUE(transceiver.ok()) << transceiver.error().to_string();
  auto sent_track = transceiver.value().sender().track();
  ASSERT_TRUE(sent_track && sent_track->video());
  EXPECT_EQ(sent_track->video()->glue(), track.glue());  // one wrapper per native track

  ASSERT_NO_FATAL_FAILURE(offer_to_chromium());
  EXPECT_TRUE(transceiver.value().mid().has_value());

  // Black placeholder frames, about ten a second, before anything is captured.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (decoded() < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  ASSERT_GE(decoded(), 5) << "no placeholder frame decoded";
  const Rgb black = mean_colour(kWidth / 2, kHeight / 2);
  EXPECT_TRUE(near(black, {0, 0, 0})) << black.r << " " << black.g << " " << black.b;
  const int64_t first = decoded();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double rate = static_cast<double>(decoded() - first) / seconds;
  std::printf("placeholder frames decoded: %.1f a second\n", rate);
  EXPECT_GE(rate, 6.0);
  EXPECT_LE(rate, 14.0);
  EXPECT_EQ(source->captured_frames(), 0u);

  // Captured frames replace the placeholder: red over blue, 20 a second.
  const Rgb red{220, 30, 30}, blue{30, 30, 220};
  const int64_t before = decoded();
  for (int i = 0; i < 60; ++i) {
    source->capture_frame(VideoFrame{VideoRotation::VideoRotation0, 0, two_colours(red, blue), std::nullopt});
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(decoded(), before + 20);
  auto s = inbound();
  ASSERT_TRUE(s);
  EXPECT_EQ(number(*s, "frameWidth"), kWidth);
  EXPECT_EQ(number(*s, "frameHeight"), kHeight);
  const Rgb top = mean_colour(kWidth / 2, kHeight / 4), bottom = mean_colour(kWidth / 2, 3 * kHeight / 4);
  EXPECT_TRUE(near(top, red)) << top.r << " " << top.g << " " << top.b;
  EXPECT_TRUE(near(bottom, blue)) << bottom.r << " " << bottom.g << " " << bottom.b;

  // With no more captures the placeholder does not come back: nothing new is decoded.
  std::this_thread::sleep_for(500ms);
  const int64_t after_captures = decoded();
  std::this_thread::sleep_for(1s);
  EXPECT_LE(decoded(), after_captures + 1);
  ours.pc.close();
}

}  // namespace
}  // namespace velmora::webrtc
