// The backend parameter's texts and the fixed selector's state machine, and what a sender is given.
#include "webrtc/glue/video_encoder_backend.h"

#include <gtest/gtest.h>

#include "lumeric/api/rtp_transceiver.h"
#include "lumeric_log_capture.h"

namespace velmora_ffi {
namespace {

using lumeric::SdpVideoFormat;

// Follows the backend preference from its text, kept as a format parameter, to the selector that
// asks for it and the sender that holds the selector. This helper builds the formats; no value
// leaves the parameter out, which is not the same as an empty text. A selector is told the current
// encoder first and is then asked through the bitrate, resolution and broken calls, each answering
// with a format to switch to or with nothing. A small fake sender records which selector it was
// handed.
SdpVideoFormat Vp8With(std::optional<std::string> value) {
  SdpVideoFormat f("VP8");
  if (value) f.parameters[kVideoEncoderBackendKey] = *value;
  return f;
}

TEST(VideoEncoderBackend, TextsBothWays) {
  const char* texts[] = {"auto", "software", "hardware", "nvenc", "vaapi", "videotoolbox", "preencoded"};
  // The backend number is the index into the texts. Number 0, auto, reads back as no preference,
  // while 3, for example, is written as nvenc and read back as 3.
  for (uint32_t b = 0; b < 7; ++b) {
    EXPECT_STREQ(VideoEncoderBackendText(b), texts[b]);
    const std::optional<uint32_t> read = VideoEncoderBackendOf(WithVideoEncoderBackend(SdpVideoFormat("VP8"), b));
    EXPECT_EQ(read, b == 0 ? std::nullopt : std::optional<uint32_t>(b)) << texts[b];
  }
  for (const char* other : {"Software", "HARDWARE", "NVENC", "auto", "", "pre-encoded", " vaapi"})
    EXPECT_EQ(VideoEncoderBackendOf(Vp8With(other)), std::nullopt) << other;
  EXPECT_EQ(VideoEncoderBackendOf(Vp8With(std::nullopt)), std::nullopt);
  // The key ends in a space, so it is a different parameter and is not read.
  SdpVideoFormat near("VP8", {{"x-velmora-video-encoder-backend ", "software"}});
  EXPECT_EQ(VideoEncoderBackendOf(near), std::nullopt);  // the key is exact too
  // Removing the preference leaves a format equal to one that never had it, with no empty entry
  // behind.
  EXPECT_EQ(WithoutVideoEncoderBackend(Vp8With("software")), SdpVideoFormat("VP8"));
}

TEST(FixedVideoEncoderSelector, AsksOnceForAnEncoderWithoutThePreferredBackend) {
  auto selector = CreateFixedVideoEncoderSelector(kBackendHardware);
  // Nothing known yet: nothing asked, also when broken.
  EXPECT_FALSE(selector->OnAvailableBitrate(1'000'000));
  EXPECT_FALSE(selector->OnResolutionChange({640, 480}));
  EXPECT_FALSE(selector->OnEncoderBroken());

  selector->OnCurrentEncoder(Vp8With("software"));
  // The first call after a report carries the request, whichever call it is: the resolution here,
  // the bitrate further down. The two calls after it get nothing until a new encoder is reported.
  EXPECT_EQ(selector->OnResolutionChange({640, 480}), Vp8With("hardware"));
  EXPECT_FALSE(selector->OnAvailableBitrate(1'000'000));
  EXPECT_FALSE(selector->OnResolutionChange({1280, 720}));
  // A broken encoder is answered every time.
  EXPECT_EQ(selector->OnEncoderBroken(), Vp8With("hardware"));
  EXPECT_EQ(selector->OnEncoderBroken(), Vp8With("hardware"));
  // The answers for a broken encoder do not bring the single request back.
  EXPECT_FALSE(selector->OnAvailableBitrate(1'000'000));

  // The factory fell back: the reported encoder lacks the value again, so one more request comes.
  selector->OnCurrentEncoder(SdpVideoFormat("H264", {{"packetization-mode", "1"}}));
  // The request keeps the reported format with its parameters and adds the backend to it, so the
  // codec stays H.264.
  EXPECT_EQ(selector->OnAvailableBitrate(1'000'000),
            SdpVideoFormat("H264", {{"packetization-mode", "1"}, {kVideoEncoderBackendKey, "hardware"}}));
  EXPECT_FALSE(selector->OnAvailableBitrate(1'000'000));
  // An encoder that has it: nothing to ask.
  selector->OnCurrentEncoder(Vp8With("hardware"));
  EXPECT_FALSE(selector->OnAvailableBitrate(1'000'000));
  selector->OnCurrentEncoder(Vp8With("HARDWARE"));  // not the same text
  EXPECT_EQ(selector->OnAvailableBitrate(1'000'000), Vp8With("hardware"));
}

TEST(FixedVideoEncoderSelector, EachBackendAsksForItsOwnText) {
  struct Case {
    uint32_t backend;
    const char* text;
  };
  for (const Case c : {Case{kBackendSoftware, "software"}, Case{kBackendNvenc, "nvenc"}, Case{kBackendVaapi, "vaapi"},
                       Case{kBackendVideoToolbox, "videotoolbox"}, Case{kBackendPreEncoded, "preencoded"}}) {
    auto selector = CreateFixedVideoEncoderSelector(c.backend);
    selector->OnCurrentEncoder(Vp8With("auto"));  // "auto" counts as none
    // The value auto is replaced by the wanted text in the same parameter.
    EXPECT_EQ(selector->OnAvailableBitrate(1), Vp8With(c.text));
    // Told of an encoder that already has it: no switch.
    auto matched = CreateFixedVideoEncoderSelector(c.backend);
    matched->OnCurrentEncoder(Vp8With(c.text));
    EXPECT_FALSE(matched->OnAvailableBitrate(1)) << c.text;
    // A broken encoder is answered even if it already had the wanted backend, so the answer can
    // equal the format that was reported.
    EXPECT_EQ(matched->OnEncoderBroken(), Vp8With(c.text));
  }
}

// Keeps the selector it is given so that a test can drive it directly. The media type is the one
// property that varies; the remaining overrides return fixed values.
class SelectorSender : public lumeric::RtpSenderInterface {
 public:
  explicit SelectorSender(lumeric::MediaType type) : type_(type) {}
  lumeric::scoped_refptr<lumeric::MediaStreamTrackInterface> track() const override { return nullptr; }
  bool SetTrack(lumeric::MediaStreamTrackInterface*) override { return true; }
  lumeric::MediaType media_type() const override { return type_; }
  std::string id() const override { return "s"; }
  std::vector<std::string> stream_ids() const override { return {}; }
  lumeric::RtpParameters GetParameters() const override { return {}; }
  lumeric::RTCError SetParameters(const lumeric::RtpParameters&) override { return lumeric::RTCError::OK(); }
  void SetEncoderSelector(std::unique_ptr<lumeric::VideoEncoderSelectorInterface> selector) override {
    // Counts a null selector too, so a removal shows up as an install.
    ++installs;
    selector_ = std::move(selector);
  }
  int installs = 0;
  std::unique_ptr<lumeric::VideoEncoderSelectorInterface> selector_;

 private:
  lumeric::MediaType type_;
};

TEST(SetVideoEncoderBackend, InstallsReplacesAndRemovesTheSelector) {
  velmora::testing::LumericLogCapture log;
  auto video = lumeric::make_ref_counted<SelectorSender>(lumeric::MediaType::VIDEO);
  SetVideoEncoderBackend(*video, kBackendSoftware);
  ASSERT_TRUE(video->selector_);
  video->selector_->OnCurrentEncoder(Vp8With(std::nullopt));
  EXPECT_EQ(video->selector_->OnAvailableBitrate(1), Vp8With("software"));
  SetVideoEncoderBackend(*video, kBackendPreEncoded);
  ASSERT_TRUE(video->selector_);
  // The replacement starts without any knowledge of the encoder, so it has to be told again before
  // it can ask.
  video->selector_->OnCurrentEncoder(Vp8With(std::nullopt));
  EXPECT_EQ(video->selector_->OnAvailableBitrate(1), Vp8With("preencoded"));
  SetVideoEncoderBackend(*video, kBackendAuto);
  EXPECT_FALSE(video->selector_);
  // Software, pre-encoded and the removal by auto make three calls.
  EXPECT_EQ(video->installs, 3);
  EXPECT_EQ(log.Problems(), 0);

  auto audio = lumeric::make_ref_counted<SelectorSender>(lumeric::MediaType::AUDIO);
  SetVideoEncoderBackend(*audio, kBackendAuto);
  SetVideoEncoderBackend(*audio, kBackendHardware);
  // On an audio sender nothing is set, and each of the two calls warns, the one with auto
  // included.
  EXPECT_EQ(audio->installs, 0);
  EXPECT_EQ(log.Texts(lumeric::LS_WARNING),
            std::vector<std::string>(2, "Ignoring video encoder backend preference on non-video sender."));
}

}  // namespace
}  // namespace velmora_ffi
