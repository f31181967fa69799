// Encodes, with each of our encoders, a desktop-like 1024x576 picture (windows, lines of text-like
// glyphs, a moving cursor block and a changing counter) at 3 Mbit/s and 20 fps on one core (the
// process is pinned to the first core it may use), and prints the median and 95th percentile time of
// one frame, key frames apart.
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "lumeric/media/av1_encoder.h"
#include "lumeric/media/h264_encoder.h"
#include "lumeric/media/vpx_encoder.h"
#include "percentile.h"
#include "screen_content.h"

namespace {

using lumeric::I420Buffer;
using lumeric::scoped_refptr;
using velmora::bench::Percentile;

constexpr int kFrames = 400;

int Run(const char* name, lumeric::VideoCodecType type, std::unique_ptr<lumeric::VideoEncoder> encoder,
        const std::vector<scoped_refptr<I420Buffer>>& pictures) {
  const lumeric::VideoCodec codec = velmora::bench::ScreenContentCodec(type);
  velmora::bench::CountingSink sink;
  if (encoder->InitEncode(&codec, {}) != 0) return 1;
  encoder->RegisterEncodeCompleteCallback(&sink);
  std::vector<double> delta_ms, key_ms;
  const std::vector<lumeric::VideoFrameType> key = {lumeric::VideoFrameType::kVideoFrameKey};
  for (int i = 0; i < kFrames; ++i) {
    lumeric::VideoFrame f =
        lumeric::VideoFrame::Builder().set_video_frame_buffer(pictures[i]).set_timestamp_us(i * 50'000LL).build();
    const bool want_key = i % 100 == 0;
    const auto t0 = std::chrono::steady_clock::now();
    if (encoder->Encode(f, want_key ? &key : nullptr) != 0) return 1;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    (want_key ? key_ms : delta_ms).push_back(ms);
  }
  std::printf("%s 1024x576 screen content, 3 Mbit/s, 20 fps, one core, %d frames (%d sent, %.0f kbit/s)\n", name,
              kFrames, sink.frames, sink.bytes * 8.0 / (kFrames / 20.0) / 1000.0);
  std::printf("  frame median %.2f ms, p95 %.2f ms\n", Percentile(delta_ms, 0.5), Percentile(delta_ms, 0.95));
  std::printf("  key frame median %.2f ms\n", Percentile(key_ms, 0.5));
  return 0;
}

}  // namespace

int main() {
  velmora::bench::PinToOneCore();
  const std::vector<scoped_refptr<I420Buffer>> pictures = velmora::bench::DesktopPictures(kFrames);
  // The figure that matters comes first: OpenH264, the desktop track's codec.
  int r = Run("OpenH264", lumeric::VideoCodecType::kH264, lumeric::CreateH264Encoder(), pictures);
  r |= Run("libvpx VP8", lumeric::VideoCodecType::kVP8, lumeric::CreateVp8Encoder(), pictures);
  r |= Run("libvpx VP9", lumeric::VideoCodecType::kVP9, lumeric::CreateVp9Encoder(), pictures);
  r |= Run("libaom AV1", lumeric::VideoCodecType::kAV1, lumeric::CreateAv1Encoder(), pictures);
  return r;
}
