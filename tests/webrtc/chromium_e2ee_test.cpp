// Chromium given our encrypted H.264 track without the key: the packets arrive, but the picture sent
// is never shown; before the cryptor is switched on the same track decodes in its colour, so the
// stream itself is sound.
#include <gtest/gtest.h>

#include "chromium_fixture.h"
#include "webrtc/native/frame_cryptor.h"
#include "webrtc/native_video_source.h"

namespace velmora::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::has_text;
namespace json = boost::json;

constexpr uint32_t kWidth = 320, kHeight = 240;

int64_t number(const json::object& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? 0 : static_cast<int64_t>(it->value().to_number<double>());
}

class ChromiumE2eeTest : public testing::ChromiumTest {
 protected:
  json::object inbound() {
    auto all = h->call("get_stats", {{"pc", "chromium"}, {"type", "inbound-rtp"}});
    for (const auto& v : all.as_array()) {
      const auto& s = v.as_object();
      if (has_text(s, "kind", "video")) return s;
    }
    return {};
  }
  // The mean of one channel (0 red, 1 green) over a 32 x 32 square at the centre of the received
  // picture; -1 without a picture.
  int centre(int channel) {
    auto r = h->call("video_frame", {{"pc", "chromium"}, {"format", "rgba"},
                                     {"rect", {{"x", kWidth / 2 - 16}, {"y", kHeight / 2 - 16}, {"width", 32}, {"height", 32}}}});
    const auto bytes = testing::from_base64(r.at("base64").as_string());
    if (bytes.size() < 4) return -1;
    long sum = 0;
    for (size_t i = 0; i < bytes.size() / 4; ++i) sum += bytes[4 * i + static_cast<size_t>(channel)];
    return static_cast<int>(sum / static_cast<long>(bytes.size() / 4));
  }
};

struct Yuv {
  uint8_t y, u, v;
};
constexpr Yuv kRed{81, 90, 240};
constexpr Yuv kGreen{145, 54, 34};

void capture(NativeVideoSource& source, Yuv c) {
  VideoFrame frame{VideoRotation::VideoRotation0, 0, I420Buffer::create(kWidth, kHeight), std::nullopt};
  auto planes = frame.buffer.data_mut();
  std::fill(planes.y.begin(), planes.y.end(), c.y);
  std::fill(planes.u.begin(), planes.u.end(), c.u);
  std::fill(planes.v.begin(), planes.v.end(), c.v);
  source.capture_frame(frame);
}

TEST_F(ChromiumE2eeTest, WithoutTheKeyNothingOfThePictureIsShown) {
  auto source = NativeVideoSource::create({kWidth, kHeight}, true, false);
  RtcVideoTrack track = factory.create_video_track("TR_secret", source);
  auto transceiver = ours.pc.add_transceiver(MediaStreamTrack(track), {RtpTransceiverDirection::SendOnly, {"s"}, {}});
  ASSERT_TRUE(transceiver.ok()) << transceiver.error().to_string();
  std::vector<RtpCodecCapability> h264;
  for (auto& c : factory.rtp_sender_capabilities(MediaType::Video).codecs) {
    if (c.mime_type == "video/H264") h264.push_back(c);
  }
  ASSERT_TRUE(transceiver.value().set_codec_preferences(h264).ok());
  KeyProvider keys({});
  keys.set_key("alice", 0, {'o', 'u', 'r', ' ', 'k', 'e', 'y'});
  FrameCryptor cryptor = FrameCryptor::new_for_rtp_sender(factory, "alice", kAesGcm, keys, transceiver.value().sender());

  ASSERT_NO_FATAL_FAILURE(offer_to_chromium());

  // In the clear first: the track decodes in its colour, so the stream itself is sound.
  int red = -1;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline && red < 180) {
    capture(*source, kRed);
    std::this_thread::sleep_for(50ms);
    if (number(inbound(), "framesDecoded") > 0) red = centre(0);
  }
  ASSERT_GE(red, 180);

  // Encrypted: three seconds of green frames arrive as packets, and the picture never turns green.
  cryptor.set_enabled(true);
  const int64_t packets = number(inbound(), "packetsReceived");
  int greenest = 0;
  for (int i = 0; i < 60; ++i) {
    capture(*source, kGreen);
    std::this_thread::sleep_for(50ms);
    if (i % 5 == 4) greenest = std::max(greenest, centre(1));
  }
  auto s = inbound();
  EXPECT_GE(number(s, "packetsReceived"), packets + 30);
  std::printf("encrypted: %lld packets, %lld frames decoded in all, greenest centre %d\n",
              static_cast<long long>(number(s, "packetsReceived") - packets),
              static_cast<long long>(number(s, "framesDecoded")), greenest);
  EXPECT_LT(greenest, 150);
  ours.pc.close();
}

}  // namespace
}  // namespace velmora::webrtc
