// Encodes, with each of our encoders, a desktop-like 1024x576 picture (windows, lines of text-like
// glyphs, a moving cursor block and a changing counter) at 3 Mbit/s and 20 fps on one core (the
// process is pinned to the first core it may use), and prints the median and 95th percentile time of
// one frame, key frames apart. Then OpenH264 once more on the publisher benchmark's busy desktop
// (bench/support/desktop_picture.h: 1920x1080, its editor scrolling a text line a frame), converted
// to 1024x576 as the program converts it, with the share of one core its encoding takes at 20 frames
// a second.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <numeric>
#include <vector>

#include "desktop_picture.h"
#include "lumeric/api/video/plane_scaler.h"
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

using Pictures = std::function<scoped_refptr<I420Buffer>(int)>;

int Run(const char* name, lumeric::VideoCodecType type, std::unique_ptr<lumeric::VideoEncoder> encoder,
        const Pictures& picture) {
  const lumeric::VideoCodec codec = velmora::bench::ScreenContentCodec(type);
  velmora::bench::CountingSink sink;
  if (encoder->InitEncode(&codec, {}) != 0) return 1;
  encoder->RegisterEncodeCompleteCallback(&sink);
  std::vector<double> delta_ms, key_ms;
  const std::vector<lumeric::VideoFrameType> key = {lumeric::VideoFrameType::kVideoFrameKey};
  for (int i = 0; i < kFrames; ++i) {
    lumeric::VideoFrame f =
        lumeric::VideoFrame::Builder().set_video_frame_buffer(picture(i)).set_timestamp_us(i * 50'000LL).build();
    const bool want_key = i % 100 == 0;
    const auto t0 = std::chrono::steady_clock::now();
    if (encoder->Encode(f, want_key ? &key : nullptr) != 0) return 1;
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    (want_key ? key_ms : delta_ms).push_back(ms);
  }
  std::printf("%s 1024x576 screen content, 3 Mbit/s, 20 fps, one core, %d frames (%d sent, %.0f kbit/s)\n", name,
              kFrames, sink.frames, sink.bytes * 8.0 / (kFrames / 20.0) / 1000.0);
  const double mean_ms = std::accumulate(delta_ms.begin(), delta_ms.end(), 0.0) / static_cast<double>(delta_ms.size());
  std::printf("  frame median %.2f ms, p95 %.2f ms, mean %.2f ms (%.1f %% of one core at 20 frames a second)\n",
              Percentile(delta_ms, 0.5), Percentile(delta_ms, 0.95), mean_ms, mean_ms * 20 / 10);
  std::printf("  key frame median %.2f ms\n", Percentile(key_ms, 0.5));
  return 0;
}

// The busy desktop's frame `i`, converted from 1920x1080 as the program converts a captured image
// (the conversion is not timed).
Pictures BusyDesktop() {
  auto desktop = std::make_shared<velmora::bench::DesktopPicture>(1920, 1080, true);
  return [desktop](int i) {
    desktop->Draw(i);
    scoped_refptr<I420Buffer> out = I420Buffer::Create(1024, 576);
    lumeric::ARGBToI420Scaled(reinterpret_cast<const uint8_t*>(desktop->px.data()), desktop->w * 4, desktop->w,
                              desktop->h, out->MutableDataY(), out->StrideY(), out->MutableDataU(), out->StrideU(),
                              out->MutableDataV(), out->StrideV(), out->width(), out->height());
    return out;
  };
}

}  // namespace

int main() {
  velmora::bench::PinToOneCore();
  const std::vector<scoped_refptr<I420Buffer>> pictures = velmora::bench::DesktopPictures(kFrames);
  const Pictures quiet = [&pictures](int i) { return pictures[i]; };
  // The figure that matters comes first: OpenH264, the desktop track's codec.
  int r = Run("OpenH264", lumeric::VideoCodecType::kH264, lumeric::CreateH264Encoder(), quiet);
  r |= Run("libvpx VP8", lumeric::VideoCodecType::kVP8, lumeric::CreateVp8Encoder(), quiet);
  r |= Run("libvpx VP9", lumeric::VideoCodecType::kVP9, lumeric::CreateVp9Encoder(), quiet);
  r |= Run("libaom AV1", lumeric::VideoCodecType::kAV1, lumeric::CreateAv1Encoder(), quiet);
  r |= Run("OpenH264, the busy desktop", lumeric::VideoCodecType::kH264, lumeric::CreateH264Encoder(), BusyDesktop());
  return r;
}
