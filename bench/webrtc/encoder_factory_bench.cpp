// What the binding's encoder factory path costs on top of the encoder: the desktop track's H.264
// encoder made through the factory (the simulcast adapter over the factory's OpenH264) beside a bare
// OpenH264 encoder, both fed the same desktop-like 1024x576 pictures at 3 Mbit/s and 20 fps in screen
// content mode, on one core. The two encode each picture in turn (which goes first alternates), so
// that both see the same machine load; it prints the median and 95th percentile of a delta frame for
// each and the ratio of the medians, whose bound is 1.05.
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "lumeric/media/h264_encoder.h"
#include "percentile.h"
#include "screen_content.h"
#include "webrtc/glue/video_encoder_factory.h"

namespace {

using lumeric::I420Buffer;
using lumeric::scoped_refptr;
using velmora::bench::Percentile;

constexpr int kFrames = 600;

struct Path {
  const char* name;
  std::unique_ptr<lumeric::VideoEncoder> encoder;
  velmora::bench::CountingSink sink;
  std::vector<double> delta_ms;
};

}  // namespace

int main() {
  velmora::bench::PinToOneCore();
  const std::vector<scoped_refptr<I420Buffer>> pictures = velmora::bench::DesktopPictures(kFrames);
  velmora_ffi::VideoEncoderFactory factory;
  const lumeric::SdpVideoFormat h264("H264", {{"level-asymmetry-allowed", "1"},
                                              {"packetization-mode", "1"},
                                              {"profile-level-id", "42e01f"}});
  Path paths[2] = {{"factory (simulcast adapter, OpenH264)", factory.Create(lumeric::CreateEnvironment(), h264), {}, {}},
                   {"bare OpenH264", lumeric::CreateH264Encoder(), {}, {}}};
  const lumeric::VideoCodec codec = velmora::bench::ScreenContentCodec(lumeric::VideoCodecType::kH264);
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
