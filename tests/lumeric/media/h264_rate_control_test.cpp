// The H.264 encoder's rate control for screen content at low rates: 1024x576, three flat quarters
// and one of noise that changes with every frame (what a busy window on a quiet desktop is to an
// encoder).
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <cstring>
#include <vector>

#include "image_collector.h"
#include "lumeric/media/h264_encoder.h"

namespace lumeric {
namespace {

constexpr int kWidth = 1024, kHeight = 576;

scoped_refptr<I420Buffer> NoisyQuarter(int n) {
  scoped_refptr<I420Buffer> b = I420Buffer::Create(kWidth, kHeight);
  const int hw = kWidth / 2, hh = kHeight / 2;
  for (int y = 0; y < kHeight; ++y) {
    uint8_t* line = b->MutableDataY() + y * b->StrideY();
    std::memset(line, y < hh ? 81 : 144, hw);
    std::memset(line + hw, y < hh ? 41 : 16, kWidth - hw);
  }
  for (int y = 0; y < b->ChromaHeight(); ++y) {
    std::memset(b->MutableDataU() + y * b->StrideU(), y < hh / 2 ? 90 : 54, b->ChromaWidth());
    std::memset(b->MutableDataV() + y * b->StrideV(), y < hh / 2 ? 240 : 34, b->ChromaWidth());
  }
  uint32_t x = 2463534242u + static_cast<uint32_t>(n) * 2654435761u;
  for (int y = hh; y < kHeight; ++y) {
    uint8_t* line = b->MutableDataY() + y * b->StrideY();
    for (int col = hw; col < kWidth; ++col) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      line[col] = static_cast<uint8_t>(96 + (x & 31));
    }
  }
  // A white square moving through the noise.
  for (int y = hh + 112; y < hh + 176; ++y)
    std::memset(b->MutableDataY() + y * b->StrideY() + hw + (n * 8) % (hw - 64), 235, 64);
  return b;
}

// At the rate and frame rate the send stream gives it (5 frames a second is its floor for screen
// content), the encoder keeps nearly every frame, stays within the rate, and makes a requested key
// frame of at most a third of a second's bits, so that the pacer sends it at once. Left to itself,
// OpenH264's screen-content rate control skips every other frame at 70 kbit/s and makes a 19 KB key
// frame on request at 300 kbit/s.
TEST(H264ScreenContentRateControl, KeepsTheFrameRateAndSmallKeyFramesAtLowRates) {
  struct Case {
    uint32_t bps;
    int fps;
  } cases[] = {{285'000, 9}, {140'000, 5}, {70'000, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bps << " bit/s, " << c.fps << " fps");
    std::unique_ptr<VideoEncoder> encoder = CreateH264Encoder();
    ImageCollector out;
    VideoCodec codec;
    codec.codec_type = VideoCodecType::kH264;
    codec.mode = VideoCodecMode::kScreensharing;
    codec.width = kWidth;
    codec.height = kHeight;
    codec.max_framerate = 20;
    codec.start_bitrate_kbps = static_cast<int>(c.bps / 1000);
    codec.max_bitrate_kbps = 3000;
    ASSERT_EQ(encoder->InitEncode(&codec, {}), WEBRTC_VIDEO_CODEC_OK);
    encoder->RegisterEncodeCompleteCallback(&out);
    VideoEncoder::RateControlParameters rates;
    rates.bitrate_bps = c.bps;
    rates.framerate_fps = c.fps;
    encoder->SetRates(rates);
    const std::vector<VideoFrameType> key = {VideoFrameType::kVideoFrameKey};
    constexpr int kFrames = 12 * 5;
    constexpr int kKeyAt = 30;
    std::optional<size_t> requested_key_bytes;
    size_t bytes_after_first_second = 0;
    for (int i = 0; i < kFrames; ++i) {
      VideoFrame f = VideoFrame::Builder()
                         .set_video_frame_buffer(NoisyQuarter(i))
                         .set_timestamp_us(int64_t{i} * 1'000'000 / c.fps)
                         .build();
      const size_t before = out.images.size();
      ASSERT_EQ(encoder->Encode(f, i == kKeyAt ? &key : nullptr), WEBRTC_VIDEO_CODEC_OK);
      if (out.images.size() == before) continue;  // skipped
      const EncodedImage& image = out.images.back();
      if (i == kKeyAt) {
        EXPECT_EQ(image.frame_type, VideoFrameType::kVideoFrameKey);
        requested_key_bytes = image.size();
      }
      if (i >= c.fps) bytes_after_first_second += image.size();
    }
    EXPECT_GE(out.images.size(), static_cast<size_t>(kFrames * 95 / 100)) << "frames skipped";
    const double seconds = double(kFrames - c.fps) / c.fps;
    EXPECT_LE(8.0 * bytes_after_first_second / seconds, 1.15 * c.bps);
    ASSERT_TRUE(requested_key_bytes) << "the requested key frame was skipped";
    EXPECT_LE(8.0 * *requested_key_bytes, c.bps / 3.0);
    std::printf("%u bit/s at %d fps: %zu of %d frames, %.0f bit/s, requested key frame %zu bytes\n", c.bps, c.fps,
                out.images.size(), kFrames, 8.0 * bytes_after_first_second / seconds, *requested_key_bytes);
  }
}

}  // namespace
}  // namespace lumeric
