// Decodes, with each of our software decoders, 400 frames of the 1024x576 counter pattern with fresh
// noise in its grey band (so that every frame carries detail) encoded by our encoders at 3 Mbit/s and
// 20 fps, a key frame every 100, on one core (the process is pinned to the first core it may use),
// and prints the median and 95th percentile time of a delta frame and the median of a key frame.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "lumeric/media/av1_encoder.h"
#include "lumeric/media/h264_encoder.h"
#include "lumeric/api/video/software_decoder_factory.h"
#include "lumeric/media/vpx_encoder.h"
#include "test_pattern.h"

namespace {

// Collects the encoder's output in order, so that all encoding is over before decoding is timed.
struct Images : lumeric::EncodedImageCallback {
  std::vector<lumeric::EncodedImage> images;
  Result OnEncodedImage(const lumeric::EncodedImage& image, const lumeric::CodecSpecificInfo*) override {
    images.push_back(image);
    return {};
  }
};

// Counts the pictures that come out, which the printout sets against the number of encoded images.
struct Frames : lumeric::DecodedImageCallback {
  int frames = 0;
  int32_t Decoded(lumeric::VideoFrame&) override { return ++frames, 0; }
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The index is rounded down, with no interpolation: of 396 values the median is index 197 and
  // p95 index 375, and of 4 values the median is index 1, the second smallest.
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

constexpr int kFrames = 400;

}  // namespace

int main() {
  // Pinning comes first so that threads the codecs start later inherit the single core.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &allowed)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(c, &one);
      sched_setaffinity(0, sizeof(one), &one);
      break;
    }
  }
  struct Codec {
    const char* name;
    lumeric::VideoCodecType type;
    std::unique_ptr<lumeric::VideoEncoder> (*encoder)();
  };
  const Codec codecs[] = {{"H.264 (libavcodec)", lumeric::VideoCodecType::kH264, lumeric::CreateH264Encoder},
                          {"VP8 (libvpx)", lumeric::VideoCodecType::kVP8, lumeric::CreateVp8Encoder},
                          {"VP9 (libvpx)", lumeric::VideoCodecType::kVP9, lumeric::CreateVp9Encoder},
                          {"AV1 (dav1d)", lumeric::VideoCodecType::kAV1, lumeric::CreateAv1Encoder}};
  std::printf("decoding one 1024x576 frame (pattern with noise, 3 Mbit/s, 20 fps), one core:\n");
  for (const Codec& c : codecs) {
    auto encoder = c.encoder();
    lumeric::VideoCodec settings;
    settings.codec_type = c.type;
    settings.width = lumeric::testing::kPatternWidth;
    settings.height = lumeric::testing::kPatternHeight;
    settings.start_bitrate_kbps = settings.max_bitrate_kbps = 3000;
    settings.max_framerate = 20;
    if (encoder->InitEncode(&settings, {}) != 0) return 1;
    Images images;
    encoder->RegisterEncodeCompleteCallback(&images);
    encoder->SetRates({3'000'000, 20});
    // Passed for frames 0, 100, 200 and 300 to ask for a key frame; the other frames pass null and
    // leave the type to the encoder.
    const std::vector<lumeric::VideoFrameType> key = {lumeric::VideoFrameType::kVideoFrameKey};
    for (int i = 0; i < kFrames; ++i) {
      // Timestamps step by 50,000 us, which is one frame at the 20 fps given to the encoder. The
      // counter and noise change with each picture, so delta frames have something to code.
      auto frame = lumeric::VideoFrame::Builder()
                       .set_video_frame_buffer(lumeric::testing::DrawTestPattern(static_cast<uint32_t>(i), true))
                       .set_timestamp_us(i * 50'000)
                       .build();
      encoder->Encode(frame, i % 100 == 0 ? &key : nullptr);
    }
    auto decoder = lumeric::CreateSoftwareVideoDecoder(c.type);
    lumeric::VideoDecoder::Settings ds;
    ds.set_codec_type(c.type);
    // Any setup or decoding failure ends the program with status 1, so the codecs after it are not
    // measured.
    if (!decoder || !decoder->Configure(ds)) return 1;
    Frames frames;
    decoder->RegisterDecodeCompleteCallback(&frames);
    std::vector<double> delta_ms, key_ms;
    size_t bytes = 0;
    // Images are decoded in the order they were encoded, since delta frames build on earlier ones.
    // Only the Decode call lies between the two clock readings. Times are sorted by the type the
    // encoder reported, not by index, so a key frame it added on its own does not count as a delta
    // frame.
    for (const auto& image : images.images) {
      const auto t0 = std::chrono::steady_clock::now();
      if (decoder->Decode(image, 0) < 0) return 1;
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      (image.frame_type == lumeric::VideoFrameType::kVideoFrameKey ? key_ms : delta_ms).push_back(ms);
      bytes += image.size();
    }
    // The bit rate assumes 20 images per second: 7,500,000 bytes in 400 images are 18,750 bytes
    // each, or 3000 kbit/s. It shows how close the encoder came to its target, which affects the
    // decoding times.
    std::printf("  %-20s delta frame median %.2f ms, p95 %.2f ms; key frame median %.2f ms (%d of %zu frames decoded, %.0f kbit/s)\n",
                c.name, Percentile(delta_ms, 0.5), Percentile(delta_ms, 0.95), Percentile(key_ms, 0.5), frames.frames, images.images.size(),
                static_cast<double>(bytes) * 8 * 20 / images.images.size() / 1000.0);
  }
  return 0;
}
