#include "lumeric/media/simulcast_encoder_adapter.h"

#include <gtest/gtest.h>

#include "lumeric/media/software_encoder_factory.h"

namespace lumeric {
namespace {

struct Collector : EncodedImageCallback {
  std::vector<EncodedImage> images;
  Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo*) override {
    images.push_back(image);
    return {};
  }
};

TEST(SimulcastEncoderAdapter, OneEncoderPerActiveEncodingWithPerLayerKeyFrames) {
  std::unique_ptr<VideoEncoderFactory> factory = CreateSoftwareVideoEncoderFactory();
  std::unique_ptr<VideoEncoder> adapter =
      CreateSimulcastEncoderAdapter(CreateEnvironment(), factory.get(), SdpVideoFormat("VP8"));
  VideoCodec codec;
  codec.codec_type = VideoCodecType::kVP8;
  codec.width = 640;
  codec.height = 360;
  codec.simulcast_streams = {{160, 90, 20, 30, 150, 200, true}, {320, 180, 20, 100, 500, 700, false},
                             {640, 360, 20, 300, 1200, 2000, true}};
  Collector out;
  adapter->RegisterEncodeCompleteCallback(&out);
  ASSERT_EQ(adapter->InitEncode(&codec, {}), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(adapter->GetEncoderInfo().implementation_name, "SimulcastEncoderAdapter (libvpx, libvpx)");
  EXPECT_TRUE(adapter->GetEncoderInfo().supports_simulcast);
  adapter->SetRates({1'000'000, 20});
  scoped_refptr<I420Buffer> b = I420Buffer::Create(640, 360);
  I420Buffer::SetBlack(b.get());
  const VideoFrame f = VideoFrame::Builder().set_video_frame_buffer(b).build();
  ASSERT_EQ(adapter->Encode(f, nullptr), WEBRTC_VIDEO_CODEC_OK);
  const std::vector<VideoFrameType> top_key = {VideoFrameType::kVideoFrameDelta, VideoFrameType::kVideoFrameDelta,
                                               VideoFrameType::kVideoFrameKey};
  ASSERT_EQ(adapter->Encode(f, &top_key), WEBRTC_VIDEO_CODEC_OK);
  ASSERT_EQ(out.images.size(), 4u);
  EXPECT_EQ(out.images[0].simulcast_index, 0);
  EXPECT_EQ(out.images[0].encoded_width, 160);
  EXPECT_EQ(out.images[1].simulcast_index, 2);
  EXPECT_EQ(out.images[1].encoded_width, 640);
  EXPECT_EQ(out.images[2].frame_type, VideoFrameType::kVideoFrameDelta);  // low layer: no request
  EXPECT_EQ(out.images[3].frame_type, VideoFrameType::kVideoFrameKey);
}

}  // namespace
}  // namespace lumeric
