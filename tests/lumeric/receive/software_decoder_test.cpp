/*
 * Runs short synthetic clips through each software encoder and feeds the result to the decoder
 * that the factory creates for the matching format. Two collecting callbacks hold the encoded
 * images and the decoded frames, so each stage is checked in full before the next begins. Source
 * pictures stay alive beside them, because the final comparison pairs output with input by index.
 * A separate test covers the formats the factory accepts or turns down.
 */
#include "lumeric/media/av1_encoder.h"
#include "lumeric/media/h264_encoder.h"
#include "lumeric/api/video/software_decoder_factory.h"
#include "lumeric/media/vpx_encoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace lumeric {
namespace {

// Bars of luma and chroma, with a bright square that moves 4 pixels a frame.
scoped_refptr<I420Buffer> Pattern(int w, int h, int n) {
  scoped_refptr<I420Buffer> b = I420Buffer::Create(w, h);
  // At width 320 this gives eight bars with luma 0 to 210, so the square's 250 stands out from
  // each of them.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b->MutableDataY()[y * b->StrideY() + x] = static_cast<uint8_t>((x / 40) * 30);
  for (int y = 0; y < b->ChromaHeight(); ++y)
    for (int x = 0; x < b->ChromaWidth(); ++x) {
      b->MutableDataU()[y * b->StrideU() + x] = static_cast<uint8_t>(64 + (y / 20) * 20);
      b->MutableDataV()[y * b->StrideV() + x] = static_cast<uint8_t>(200 - (x / 20) * 20);
    }
  // The square covers rows 40 to 79, so h must be at least 80. The modulo wraps it at the right
  // edge instead of writing past the row; at n = 4 it spans columns 16 to 55.
  for (int y = 40; y < 80; ++y)
    for (int x = 0; x < 40; ++x) b->MutableDataY()[y * b->StrideY() + (x + 4 * n) % w] = 250;
  return b;
}

// Only luma is compared, and b must be at least as large as a. Each buffer is indexed with its own
// stride, since row padding may differ.
double MeanLumaError(const I420BufferInterface& a, const I420BufferInterface& b) {
  double sum = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) sum += std::abs(a.DataY()[y * a.StrideY() + x] - b.DataY()[y * b.StrideY() + x]);
  return sum / (a.width() * a.height());
}

struct Images : EncodedImageCallback {
  std::vector<EncodedImage> images;
  Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo*) override {
    images.push_back(image);
    return {};
  }
};

struct Frames : DecodedImageCallback {
  std::vector<VideoFrame> frames;
  int32_t Decoded(VideoFrame& frame) override {
    frames.push_back(frame);
    return 0;
  }
};

// The encoder is a function pointer, so the parameter stays copyable and each test builds its own
// instance. The type must agree with both encoder and format, as it configures both ends.
struct Case {
  VideoCodecType type;
  std::unique_ptr<VideoEncoder> (*encoder)();
  SdpVideoFormat format;
};

class SoftwareDecoderTest : public ::testing::TestWithParam<Case> {};

// Our encoders' frames through the factory's decoder: every frame decoded, to the size and close to the
// picture, with the RTP timestamp carried over; a frame of garbage is refused without harm.
TEST_P(SoftwareDecoderTest, DecodesOurEncodersFrames) {
  const Case& c = GetParam();
  auto factory = CreateSoftwareVideoDecoderFactory();
  ASSERT_TRUE(factory->QueryCodecSupport(c.format, false).is_supported);
  std::unique_ptr<VideoDecoder> decoder = factory->Create(CreateEnvironment(), c.format);
  ASSERT_NE(decoder, nullptr);
  VideoDecoder::Settings settings;
  settings.set_codec_type(c.type);
  ASSERT_TRUE(decoder->Configure(settings));
  Frames out;
  decoder->RegisterDecodeCompleteCallback(&out);

  std::unique_ptr<VideoEncoder> encoder = c.encoder();
  VideoCodec codec;
  codec.codec_type = c.type;
  codec.width = 320;
  codec.height = 240;
  codec.start_bitrate_kbps = 2000;
  ASSERT_EQ(encoder->InitEncode(&codec, {}), WEBRTC_VIDEO_CODEC_OK);
  Images images;
  encoder->RegisterEncodeCompleteCallback(&images);
  std::vector<scoped_refptr<I420Buffer>> sources;
  for (int i = 0; i < 5; ++i) {
    sources.push_back(Pattern(320, 240, i));
    ASSERT_EQ(encoder->Encode(VideoFrame::Builder().set_video_frame_buffer(sources.back()).set_timestamp_us(i * 50'000).build(), nullptr), 0);
  }
  // Checked without waiting, so each image must have been delivered by the time Encode returned.
  // Stopping here on a mismatch also keeps the later indexing into sources in range.
  ASSERT_EQ(images.images.size(), 5u);
  for (size_t i = 0; i < images.images.size(); ++i) {
    // Set after encoding, so a match later shows that the decoder carried the value through. The
    // step of 4500 is 50 ms on the 90 kHz video clock, matching the capture spacing; frame 2 gets
    // 10000.
    images.images[i].rtp_timestamp = 1000 + 4500 * static_cast<uint32_t>(i);
    EXPECT_EQ(decoder->Decode(images.images[i], 0), WEBRTC_VIDEO_CODEC_OK) << i;
  }
  ASSERT_EQ(out.frames.size(), 5u);
  for (size_t i = 0; i < out.frames.size(); ++i) {
    const VideoFrame& f = out.frames[i];
    ASSERT_EQ(f.width(), 320);
    ASSERT_EQ(f.height(), 240);
    EXPECT_EQ(f.rtp_timestamp(), 1000 + 4500 * i);
    // The limit leaves room for lossy coding yet catches a missing square: in frame 0 that alone
    // would cost 1600 * 250 / 76800, about 5.2.
    EXPECT_LT(MeanLumaError(*f.video_frame_buffer()->ToI420(), *sources[i]), 3.0) << i;
  }

  EncodedImage garbage;
  garbage.data = EncodedImageBuffer::Create(std::vector<uint8_t>(300, 0xA5));
  // A new decoder holds no reference pictures from the run above, so any frame it outputs comes
  // from the input given below.
  auto fresh = factory->Create(CreateEnvironment(), c.format);
  ASSERT_TRUE(fresh->Configure(settings));
  Frames none;
  fresh->RegisterDecodeCompleteCallback(&none);
  EXPECT_NE(fresh->Decode(garbage, 0), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_TRUE(none.frames.empty());
  // And then a good key frame goes through.
  EXPECT_EQ(fresh->Decode(images.images[0], 0), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(none.frames.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, SoftwareDecoderTest,
    ::testing::Values(Case{VideoCodecType::kH264, CreateH264Encoder, CreateH264ConstrainedBaselineFormat()},
                      Case{VideoCodecType::kVP8, CreateVp8Encoder, SdpVideoFormat("VP8")},
                      Case{VideoCodecType::kVP9, CreateVp9Encoder, SdpVideoFormat("VP9", {{"profile-id", "0"}})},
                      Case{VideoCodecType::kAV1, CreateAv1Encoder, SdpVideoFormat("AV1")}),
    [](const auto& info) { return std::string(CodecTypeToPayloadString(info.param.type)); });

TEST(SoftwareDecoderFactory, RefusesWhatItCannotDecode) {
  auto factory = CreateSoftwareVideoDecoderFactory();
  EXPECT_FALSE(factory->QueryCodecSupport(SdpVideoFormat("H265"), false).is_supported);
  EXPECT_EQ(factory->Create(CreateEnvironment(), SdpVideoFormat("H265")), nullptr);
  EXPECT_FALSE(factory->QueryCodecSupport(SdpVideoFormat("VP9", {{"profile-id", "2"}}), false).is_supported);
  // With no packetization-mode parameter, H.264 over RTP defaults to mode 0.
  EXPECT_FALSE(factory->QueryCodecSupport(SdpVideoFormat("H264", {{"profile-level-id", "42e01f"}}), false).is_supported)
      << "packetization mode 0 is not offered";
  EXPECT_TRUE(factory->QueryCodecSupport(SdpVideoFormat("H264", {{"profile-level-id", "640c1f"}, {"packetization-mode", "1"}}), false).is_supported);
}

}  // namespace
}  // namespace lumeric
