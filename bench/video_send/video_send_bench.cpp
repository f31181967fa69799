// Encodes, with each of our encoders, a desktop-like 1024x576 picture (windows, lines of text-like
// glyphs, a moving cursor block and a changing counter) at 3 Mbit/s and 20 fps on one core (the
// process is pinned to the first core it may use), and prints the median and 95th percentile time of
// one frame, key frames apart.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "lumeric/media/av1_encoder.h"
#include "lumeric/media/h264_encoder.h"
#include "lumeric/media/vpx_encoder.h"

namespace {

using lumeric::I420Buffer;
using lumeric::scoped_refptr;

void Desktop(I420Buffer& b, int n) {
  const int w = b.width(), h = b.height();
  for (int y = 0; y < h; ++y) {
    uint8_t* row = b.MutableDataY() + y * b.StrideY();
    for (int x = 0; x < w; ++x) {
      const bool window = x > 60 && x < 700 && y > 40 && y < 500;
      const bool glyph = window && (y % 14) < 9 && ((x * 7 + y * 3 + (x / 6) * 11) % 13) < 5 && (x % 90) < 80;
      row[x] = window ? (glyph ? 30 : 235) : static_cast<uint8_t>(90 + (y * 40) / h);
    }
  }
  for (int y = 0; y < b.ChromaHeight(); ++y)
    for (int x = 0; x < b.ChromaWidth(); ++x) {
      b.MutableDataU()[y * b.StrideU() + x] = x < 30 || x > 350 ? 160 : 128;
      b.MutableDataV()[y * b.StrideV() + x] = 110;
    }
  // A moving block and a counter of bars: a small changed area per frame, as on a quiet desktop.
  for (int y = 300; y < 332; ++y)
    for (int x = 0; x < 32; ++x) b.MutableDataY()[y * b.StrideY() + (760 + x + 3 * n) % w] = 255;
  for (int bit = 0; bit < 16; ++bit)
    for (int y = 540; y < 560; ++y)
      for (int x = 0; x < 12; ++x) b.MutableDataY()[y * b.StrideY() + 800 + bit * 14 + x] = (n >> bit) & 1 ? 250 : 10;
}

struct Sink : lumeric::EncodedImageCallback {
  size_t bytes = 0;
  int frames = 0;
  Result OnEncodedImage(const lumeric::EncodedImage& image, const lumeric::CodecSpecificInfo*) override {
    bytes += image.size();
    ++frames;
    return {};
  }
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1))];
}

constexpr int kFrames = 400;

int Run(const char* name, lumeric::VideoCodecType type, std::unique_ptr<lumeric::VideoEncoder> encoder,
        const std::vector<scoped_refptr<I420Buffer>>& pictures) {
  lumeric::VideoCodec codec;
  codec.codec_type = type;
  codec.width = 1024;
  codec.height = 576;
  codec.start_bitrate_kbps = 3000;
  codec.max_bitrate_kbps = 3000;
  codec.max_framerate = 20;
  codec.mode = lumeric::VideoCodecMode::kScreensharing;
  Sink sink;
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
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      if (sched_setaffinity(0, sizeof one, &one) != 0) std::perror("sched_setaffinity");
      break;
    }
  }
  std::vector<scoped_refptr<I420Buffer>> pictures;
  for (int i = 0; i < kFrames; ++i) {
    pictures.push_back(I420Buffer::Create(1024, 576));
    Desktop(*pictures.back(), i);
  }
  // The figure that matters comes first: OpenH264, the desktop track's codec.
  int r = Run("OpenH264", lumeric::VideoCodecType::kH264, lumeric::CreateH264Encoder(), pictures);
  r |= Run("libvpx VP8", lumeric::VideoCodecType::kVP8, lumeric::CreateVp8Encoder(), pictures);
  r |= Run("libvpx VP9", lumeric::VideoCodecType::kVP9, lumeric::CreateVp9Encoder(), pictures);
  r |= Run("libaom AV1", lumeric::VideoCodecType::kAV1, lumeric::CreateAv1Encoder(), pictures);
  return r;
}
