// The decoder factory: its formats in order, the H.264 probe and its warnings, names matched in any
// letter case, the reference-scaling rule, and a decoder from it decoding our encoder's frames.
#include "webrtc/glue/video_decoder_factory.h"

#include <gtest/gtest.h>

#include "lumeric/media/h264_encoder.h"
#include "lumeric/api/video/software_decoder_factory.h"
#include "lumeric/api/video/software_encoder_factory.h"
#include "lumeric_log_capture.h"

namespace velmora_ffi {
namespace {

using lumeric::SdpVideoFormat;
using lumeric::VideoCodecType;
using velmora::testing::LumericLogCapture;

// Compares what the factory advertises with lists built from lumeric's own software factories, so
// that most format parameters need not be repeated here. The H.264 probe runs while the factory is
// constructed and takes its decoder from a maker, which lets a test hand in one that fails. A log
// capture therefore has to exist before the factory whose warnings it should see. The last test
// joins both directions: it collects encoded images through one callback and feeds them to a
// decoder that reports its pictures through another.
const char kUnavailable[] = "Internal H264 decoder is unavailable, not advertising its formats";

// A decoder that can be created but not set up. Configure returning false is what the probe has to
// notice; the other overrides complete the interface.
class UnconfigurableDecoder : public lumeric::VideoDecoder {
 public:
  bool Configure(const Settings&) override { return false; }
  int32_t Decode(const lumeric::EncodedImage&, int64_t) override { return -1; }
  int32_t RegisterDecodeCompleteCallback(lumeric::DecodedImageCallback*) override { return 0; }
  int32_t Release() override { return 0; }
};

// The texts hold names and parameters in advertised order, so comparing two such lists checks the
// order as well.
std::vector<std::string> Shown(const VideoDecoderFactory& f) {
  std::vector<std::string> out;
  for (const auto& format : f.GetSupportedFormats()) out.push_back(format.ToString());
  return out;
}

// Builds the list in the order VP8, VP9, H.264 if wanted, AV1. The VP9 and H.264 entries come from
// lumeric's decoder factory and keep their order there.
std::vector<std::string> Expected(bool h264) {
  auto of = [](std::string_view name) {
    std::vector<std::string> out;
    for (const auto& f : lumeric::CreateSoftwareVideoDecoderFactory()->GetSupportedFormats())
      if (f.name == name) out.push_back(f.ToString());
    return out;
  };
  std::vector<std::string> out = {SdpVideoFormat("VP8").ToString()};
  for (auto& s : of("VP9")) out.push_back(s);
  if (h264)
    for (auto& s : of("H264")) out.push_back(s);
  // The AV1 scalability modes are those of the software encoder factory, not the decoder one. They
  // stay empty if it has no AV1 entry, and with several the last one counts.
  std::vector<lumeric::ScalabilityMode> modes;
  for (const auto& f : lumeric::CreateSoftwareVideoEncoderFactory()->GetSupportedFormats())
    if (f.name == "AV1") modes = f.scalability_modes;
  out.push_back(SdpVideoFormat("AV1", {{"profile", "0"}, {"level-idx", "5"}, {"tier", "0"}}, modes).ToString());
  return out;
}

// No decoder becomes an empty name, so the tables can state that case as plain text. The name is
// copied into the result before the decoder is destroyed.
std::string Implementation(std::unique_ptr<lumeric::VideoDecoder> d) { return d ? d->ImplementationName() : ""; }

TEST(VideoDecoderFactory, AdvertisesVp8Vp9H264AndAv1InThisOrder) {
  LumericLogCapture log;
  VideoDecoderFactory factory;
  EXPECT_TRUE(factory.h264_available());
  EXPECT_EQ(log.Problems(), 0);
  EXPECT_EQ(Shown(factory), Expected(true));
  // One VP8, one VP9, five H.264 and one AV1 entry make 8. The fixed count notices a change in
  // lumeric's lists that would alter both sides of the comparison above alike.
  EXPECT_EQ(Shown(factory).size(), 1 + 1 + 5 + 1u);
  const auto av1 = factory.GetSupportedFormats().back();
  EXPECT_EQ(av1.scalability_modes,
            (std::vector{lumeric::ScalabilityMode::kL1T1, lumeric::ScalabilityMode::kL1T2, lumeric::ScalabilityMode::kL1T3}));
}

TEST(VideoDecoderFactory, AnH264DecoderThatDoesNotWorkIsNotAdvertised) {
  struct Case {
    const char* name;
    // A null maker is a case of its own: it stands for a build without the decoder, while a maker
    // that returns null stands for a failed creation.
    VideoDecoderFactory::H264DecoderMaker maker;
    const char* first_warning;
  };
  const Case cases[] = {
      {"create gives none", [] { return std::unique_ptr<lumeric::VideoDecoder>(); }, "H264Decoder::Create() returned null"},
      {"configure fails", [] { return std::unique_ptr<lumeric::VideoDecoder>(new UnconfigurableDecoder); },
       "Internal H264 decoder failed to configure; FFmpeg likely lacks the H.264 codec"},
      {"not built", nullptr, "Internal H264 decoder not compiled in (WEBRTC_USE_H264 off)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LumericLogCapture log;
    VideoDecoderFactory factory(c.maker);
    EXPECT_FALSE(factory.h264_available());
    // Two warnings in this order: first the reason, which differs by case, then the shared line
    // saying that the formats are left out.
    EXPECT_EQ(log.Texts(lumeric::LS_WARNING), (std::vector<std::string>{c.first_warning, kUnavailable}));
    EXPECT_EQ(Shown(factory), Expected(false));
    // A decoder is still made for the others; H.264 gets none, with the error.
    const SdpVideoFormat h264("H264", {{"packetization-mode", "1"}, {"profile-level-id", "42e01f"}});
    EXPECT_EQ(factory.Create(lumeric::CreateEnvironment(), h264), nullptr);
    EXPECT_EQ(log.Texts(lumeric::LS_ERROR), std::vector<std::string>{"No VideoDecoder found for " + h264.ToString()});
    EXPECT_EQ(Implementation(factory.Create(lumeric::CreateEnvironment(), SdpVideoFormat("VP8"))), "libvpx");
    EXPECT_FALSE(factory.QueryCodecSupport(h264, false).is_supported);
  }
}

TEST(VideoDecoderFactory, CreateMatchesNamesInAnyLetterCase) {
  VideoDecoderFactory factory;
  struct Case {
    const char* name;
    const char* implementation;  // "" none
  };
  const Case cases[] = {{"VP8", "libvpx"}, {"vp8", "libvpx"}, {"Vp9", "libvpx"}, {"h264", "FFmpeg"},
                        {"H264", "FFmpeg"}, {"Av1", "dav1d"},  {"AV1", "dav1d"},   {"H265", ""},
                        {"HEVC", ""},       {"red", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LumericLogCapture log;
    // The format carries a name and no parameters, so a match here rests on the name alone.
    EXPECT_EQ(Implementation(factory.Create(lumeric::CreateEnvironment(), SdpVideoFormat(c.name))), c.implementation);
    const std::vector<std::string> errors = log.Texts(lumeric::LS_ERROR);
    // Tests the first character, which is the terminating zero for the cases that expect no
    // decoder.
    if (*c.implementation) {
      EXPECT_TRUE(errors.empty());
    } else {
      // The error repeats the format as the caller wrote it, and it has to be the sole one.
      EXPECT_EQ(errors, std::vector<std::string>{"No VideoDecoder found for " + SdpVideoFormat(c.name).ToString()});
    }
  }
}

// VP8 and H.264 are supported until reference scaling is asked for, while VP9 profile 0 and AV1
// are supported with it. VP9 profile 2 and H.265 are refused even without it.
TEST(VideoDecoderFactory, ReferenceScalingOnlyForVp9AndAv1) {
  VideoDecoderFactory factory;
  struct Case {
    SdpVideoFormat format;
    bool reference_scaling;
    bool supported;
  };
  const Case cases[] = {
      {SdpVideoFormat("VP8"), false, true},
      {SdpVideoFormat("VP8"), true, false},
      {SdpVideoFormat("VP9", {{"profile-id", "0"}}), true, true},
      {SdpVideoFormat("VP9", {{"profile-id", "2"}}), false, false},
      {SdpVideoFormat("AV1"), true, true},
      {SdpVideoFormat("H264", {{"packetization-mode", "1"}, {"profile-level-id", "42e01f"}}), false, true},
      {SdpVideoFormat("H264", {{"packetization-mode", "1"}, {"profile-level-id", "42e01f"}}), true, false},
      {SdpVideoFormat("H265"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format.ToString() + (c.reference_scaling ? " with reference scaling" : ""));
    const lumeric::CodecSupport s = factory.QueryCodecSupport(c.format, c.reference_scaling);
    EXPECT_EQ(s.is_supported, c.supported);
    EXPECT_FALSE(s.is_power_efficient);
  }
}

struct Pictures : lumeric::DecodedImageCallback {
  std::vector<lumeric::VideoFrame> frames;
  int32_t Decoded(lumeric::VideoFrame& frame) override {
    // The frame is passed by reference for the duration of the call, so a copy is kept for the
    // checks afterwards.
    frames.push_back(frame);
    return 0;
  }
};

struct Images : lumeric::EncodedImageCallback {
  std::vector<lumeric::EncodedImage> images;
  Result OnEncodedImage(const lumeric::EncodedImage& image, const lumeric::CodecSpecificInfo*) override {
    images.push_back(image);
    return {};
  }
};

TEST(VideoDecoderFactory, ItsH264DecoderDecodesTheDesktopEncodersFrames) {
  auto encoder = lumeric::CreateH264Encoder();
  lumeric::VideoCodec codec;
  codec.codec_type = VideoCodecType::kH264;
  codec.width = 1024;
  codec.height = 576;
  codec.start_bitrate_kbps = 3000;
  codec.max_framerate = 20;
  codec.mode = lumeric::VideoCodecMode::kScreensharing;
  ASSERT_EQ(encoder->InitEncode(&codec, {}), 0);
  Images images;
  encoder->RegisterEncodeCompleteCallback(&images);
  for (int i = 0; i < 3; ++i) {
    auto b = lumeric::I420Buffer::Create(1024, 576);
    lumeric::I420Buffer::SetBlack(b.get());
    // Timestamps step by 50000 microseconds, which is the 20 frames per second set above: 0, 50
    // and 100 ms.
    encoder->Encode(lumeric::VideoFrame::Builder().set_video_frame_buffer(b).set_timestamp_us(i * 50'000).build(),
                    nullptr);
  }
  // Without this check an encoder that gave nothing would pass the later size comparison as 0
  // equal to 0, and reading frames[0] would be out of bounds.
  ASSERT_FALSE(images.images.empty());

  VideoDecoderFactory factory;
  auto decoder = factory.Create(lumeric::CreateEnvironment(), SdpVideoFormat("H264"));
  ASSERT_TRUE(decoder);
  lumeric::VideoDecoder::Settings settings;
  settings.set_codec_type(VideoCodecType::kH264);
  // Configure has to succeed before the first Decode, and the callback must be registered by then
  // as well, since the pictures come out through it.
  ASSERT_TRUE(decoder->Configure(settings));
  Pictures pictures;
  decoder->RegisterDecodeCompleteCallback(&pictures);
  for (const auto& image : images.images) EXPECT_EQ(decoder->Decode(image, 0), 0);
  // Counted right after the last Decode, with no flush, so the decoder has to deliver each picture
  // without holding any back.
  ASSERT_EQ(pictures.frames.size(), images.images.size());
  EXPECT_EQ(pictures.frames[0].width(), 1024);
  EXPECT_EQ(pictures.frames[0].height(), 576);
}

}  // namespace
}  // namespace velmora_ffi
