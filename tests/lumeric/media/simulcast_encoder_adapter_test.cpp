/*
 * Runs the simulcast adapter end to end with real VP8 encoders, then with stub encoders that only
 * note their bitrates. The first test follows images from the adapter to a collector to see which
 * encodings run and which get key frames; the second follows one total bitrate down to its split
 * between encodings. The adapter gets a raw pointer to the factory, so each test declares the
 * factory first and it is destroyed last.
 */
#include "lumeric/api/video/simulcast_encoder_adapter.h"

#include <gtest/gtest.h>

#include "image_collector.h"
#include "lumeric/api/video/software_encoder_factory.h"

namespace lumeric {
namespace {

TEST(SimulcastEncoderAdapter, OneEncoderPerActiveEncodingWithPerLayerKeyFrames) {
  std::unique_ptr<VideoEncoderFactory> factory = CreateSoftwareVideoEncoderFactory();
  std::unique_ptr<VideoEncoder> adapter =
      CreateSimulcastEncoderAdapter(CreateEnvironment(), factory.get(), SdpVideoFormat("VP8"));
  VideoCodec codec;
  codec.codec_type = VideoCodecType::kVP8;
  codec.width = 640;
  codec.height = 360;
  // In each entry 150, 500 and 1200 are the target rates in kbit/s, the number after them the
  // maximum, and the flag tells whether the encoding is active. The middle one is off.
  codec.simulcast_streams = {{160, 90, 20, 30, 150, 200, true}, {320, 180, 20, 100, 500, 700, false},
                             {640, 360, 20, 300, 1200, 2000, true}};
  ImageCollector out;
  adapter->RegisterEncodeCompleteCallback(&out);
  ASSERT_EQ(adapter->InitEncode(&codec, {}), WEBRTC_VIDEO_CODEC_OK);
  // One inner name per running encoder: two for three configured encodings.
  EXPECT_EQ(adapter->GetEncoderInfo().implementation_name, "SimulcastEncoderAdapter (libvpx, libvpx)");
  EXPECT_TRUE(adapter->GetEncoderInfo().supports_simulcast);
  adapter->SetRates({1'000'000, 20});
  scoped_refptr<I420Buffer> b = I420Buffer::Create(640, 360);
  I420Buffer::SetBlack(b.get());
  const VideoFrame f = VideoFrame::Builder().set_video_frame_buffer(b).build();
  ASSERT_EQ(adapter->Encode(f, nullptr), WEBRTC_VIDEO_CODEC_OK);
  // The request has one entry per configured encoding, the inactive one included, so the top layer
  // is the third entry and not the second.
  const std::vector<VideoFrameType> top_key = {VideoFrameType::kVideoFrameDelta, VideoFrameType::kVideoFrameDelta,
                                               VideoFrameType::kVideoFrameKey};
  ASSERT_EQ(adapter->Encode(f, &top_key), WEBRTC_VIDEO_CODEC_OK);
  // Two frames through two active encodings give four images in the order low, top, low, top. The
  // simulcast index is the place in the configured list, so the top images carry 2 although only
  // two encoders run.
  ASSERT_EQ(out.images.size(), 4u);
  EXPECT_EQ(out.images[0].simulcast_index, 0);
  EXPECT_EQ(out.images[0].encoded_width, 160);
  EXPECT_EQ(out.images[1].simulcast_index, 2);
  EXPECT_EQ(out.images[1].encoded_width, 640);
  EXPECT_EQ(out.images[2].frame_type, VideoFrameType::kVideoFrameDelta);  // low layer: no request
  EXPECT_EQ(out.images[3].frame_type, VideoFrameType::kVideoFrameKey);
}

// Encoders that only record the rates they are given.
struct RateRecorder : VideoEncoderFactory {
  // Owned by the test; it needs an element for each encoder created, since SetRates writes by slot
  // without a bounds check.
  std::vector<uint32_t>* rates;
  explicit RateRecorder(std::vector<uint32_t>* r) : rates(r) {}
  std::vector<SdpVideoFormat> GetSupportedFormats() const override { return {SdpVideoFormat("VP8")}; }
  CodecSupport QueryCodecSupport(const SdpVideoFormat&, std::optional<std::string>) const override { return {}; }
  std::unique_ptr<VideoEncoder> Create(const Environment&, const SdpVideoFormat&) override {
    struct Enc : VideoEncoder {
      std::vector<uint32_t>* rates;
      size_t slot = 0;
      int InitEncode(const VideoCodec*, const Settings&) override { return 0; }
      int RegisterEncodeCompleteCallback(EncodedImageCallback*) override { return 0; }
      int Release() override { return 0; }
      int Encode(const VideoFrame&, const std::vector<VideoFrameType>*) override { return 0; }
      void SetRates(const RateControlParameters& p) override { (*rates)[slot] = p.bitrate_bps; }
      EncoderInfo GetEncoderInfo() const override { return {}; }
    };
    auto e = std::make_unique<Enc>();
    e->rates = rates;
    // Slots follow the order of creation, so the expected rates are listed in the order in which
    // the adapter creates its encoders, lowest first.
    e->slot = created++;
    return e;
  }
  size_t created = 0;
};

TEST(SimulcastEncoderAdapter, RateFillsLowerEncodingsFirstAndCapsTheTop) {
  struct Case {
    uint32_t total;
    std::vector<uint32_t> expected;
  };
  // At 600'000 the low encoding takes its target of 150'000 and 450'000 is left for the top. At
  // 9'000'000 the low one still stays at its target, below its maximum of 200'000, and the top
  // stops at 2'000'000.
  const Case cases[] = {
      {100'000, {100'000, 0}},          // not even the low target
      {600'000, {150'000, 450'000}},    // low at target, the rest on top
      {9'000'000, {150'000, 2'000'000}},  // top capped at its maximum
  };
  for (const Case& c : cases) {
    // Starting at 1 tells an encoder that was set to 0 from one that was never given a rate.
    std::vector<uint32_t> rates(2, 1);
    RateRecorder factory(&rates);
    std::unique_ptr<VideoEncoder> adapter =
        CreateSimulcastEncoderAdapter(CreateEnvironment(), &factory, SdpVideoFormat("VP8"));
    VideoCodec codec;
    codec.codec_type = VideoCodecType::kVP8;
    codec.simulcast_streams = {{160, 90, 20, 30, 150, 200, true}, {640, 360, 20, 300, 1200, 2000, true}};
    ASSERT_EQ(adapter->InitEncode(&codec, {}), WEBRTC_VIDEO_CODEC_OK);
    adapter->SetRates({c.total, 20});
    EXPECT_EQ(rates, c.expected) << c.total;
  }
}

}  // namespace
}  // namespace lumeric
