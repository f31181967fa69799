// What the binding's encoder factory path costs on top of the encoder: the desktop track's H.264
// encoder made through the factory (the simulcast adapter over the factory's OpenH264) beside a bare
// OpenH264 encoder, both fed the same desktop-like 1024x576 pictures at 3 Mbit/s and 20 fps in screen
// content mode, on one core. The two encode each picture in turn (which goes first alternates), so
// that both see the same machine load; it prints the median and 95th percentile of a delta frame for
// each and the ratio of the medians, whose bound is 1.05.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "lumeric/media/h264_encoder.h"
#include "webrtc/glue/video_encoder_factory.h"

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

void PinToOneCore() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) std::perror("sched_setaffinity");
    return;
  }
}

constexpr int kFrames = 600;

struct Path {
  const char* name;
  std::unique_ptr<lumeric::VideoEncoder> encoder;
  Sink sink;
  std::vector<double> delta_ms;
};

}  // namespace

int main() {
  PinToOneCore();
  std::vector<scoped_refptr<I420Buffer>> pictures;
  for (int i = 0; i < kFrames; ++i) {
    pictures.push_back(I420Buffer::Create(1024, 576));
    Desktop(*pictures.back(), i);
  }
  velmora_ffi::VideoEncoderFactory factory;
  const lumeric::SdpVideoFormat h264("H264", {{"level-asymmetry-allowed", "1"},
                                              {"packetization-mode", "1"},
                                              {"profile-level-id", "42e01f"}});
  Path paths[2] = {{"factory (simulcast adapter, OpenH264)", factory.Create(lumeric::CreateEnvironment(), h264), {}, {}},
                   {"bare OpenH264", lumeric::CreateH264Encoder(), {}, {}}};
  lumeric::VideoCodec codec;
  codec.codec_type = lumeric::VideoCodecType::kH264;
  codec.width = 1024;
  codec.height = 576;
  codec.start_bitrate_kbps = 3000;
  codec.max_bitrate_kbps = 3000;
  codec.max_framerate = 20;
  codec.mode = lumeric::VideoCodecMode::kScreensharing;
  for (Path& p : paths) {
    if (!p.encoder || p.encoder->InitEncode(&codec, {}) != 0) {
      std::fprintf(stderr, "%s: no encoder\n", p.name);
      return 1;
    }
    p.encoder->RegisterEncodeCompleteCallback(&p.sink);
    p.encoder->SetRates({3'000'000, 20});
  }
  const std::vector<lumeric::VideoFrameType> key = {lumeric::VideoFrameType::kVideoFrameKey};
  for (int i = 0; i < kFrames; ++i) {
    const lumeric::VideoFrame f =
        lumeric::VideoFrame::Builder().set_video_frame_buffer(pictures[i]).set_timestamp_us(i * 50'000LL).build();
    const bool want_key = i % 100 == 0;
    for (int k = 0; k < 2; ++k) {
      Path& p = paths[(i + k) % 2];
      const auto t0 = std::chrono::steady_clock::now();
      if (p.encoder->Encode(f, want_key ? &key : nullptr) != 0) return 1;
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      // The first frames after a key frame are mostly skipped by the rate control: not counted.
      if (i % 100 >= 10) p.delta_ms.push_back(ms);
    }
  }
  std::printf("H.264 1024x576 screen content, 3 Mbit/s, 20 fps, one core, %d frames each, in turn\n", kFrames);
  double median[2];
  for (int k = 0; k < 2; ++k) {
    const Path& p = paths[k];
    median[k] = Percentile(p.delta_ms, 0.5);
    std::printf("  %-40s delta frame median %.3f ms, p95 %.3f ms (%d sent, %.0f kbit/s)\n", p.name, median[k],
                Percentile(p.delta_ms, 0.95), p.sink.frames, p.sink.bytes * 8.0 / (kFrames / 20.0) / 1000.0);
  }
  const double ratio = median[0] / median[1];
  std::printf("  ratio factory / bare: %.3f (bound 1.05: %s)\n", ratio, ratio <= 1.05 ? "met" : "NOT met");
  return ratio <= 1.05 ? 0 : 2;
}
