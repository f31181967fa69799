/*
 * Sets up the fixed conditions for encode benchmarks: pictures, matching codec settings, a sink
 * that totals the output and a process held to one core. The pictures are all drawn before they
 * are returned, so drawing them is kept apart from encoding. Each starts from a new buffer, and
 * successive ones differ only in the bright block and the counter bars.
 */
#include "screen_content.h"

#include <sched.h>

#include <cstdint>
#include <cstdio>

namespace velmora::bench {
namespace {

void DrawDesktop(lumeric::I420Buffer& b, int n) {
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
      // Chroma has half the luma's width, so 30 and 350 match the window's side edges at 60 and
      // 700.
      b.MutableDataU()[y * b.StrideU() + x] = x < 30 || x > 350 ? 160 : 128;
      b.MutableDataV()[y * b.StrideV() + x] = 110;
    }
  // A moving block and a counter of bars: a small changed area per frame, as on a quiet desktop.
  for (int y = 300; y < 332; ++y)
    for (int x = 0; x < 32; ++x) b.MutableDataY()[y * b.StrideY() + (760 + x + 3 * n) % w] = 255;
  // Nothing is clipped: bit 15 ends at 800 + 15 * 14 + 12 = 1022 and the bars at row 560, so a
  // smaller picture would be written out of bounds.
  for (int bit = 0; bit < 16; ++bit)
    for (int y = 540; y < 560; ++y)
      for (int x = 0; x < 12; ++x) b.MutableDataY()[y * b.StrideY() + 800 + bit * 14 + x] = (n >> bit) & 1 ? 250 : 10;
}

}  // namespace

std::vector<lumeric::scoped_refptr<lumeric::I420Buffer>> DesktopPictures(int count) {
  std::vector<lumeric::scoped_refptr<lumeric::I420Buffer>> pictures;
  for (int i = 0; i < count; ++i) {
    pictures.push_back(lumeric::I420Buffer::Create(1024, 576));
    DrawDesktop(*pictures.back(), i);
  }
  return pictures;
}

lumeric::VideoCodec ScreenContentCodec(lumeric::VideoCodecType type) {
  lumeric::VideoCodec codec;
  codec.codec_type = type;
  codec.width = 1024;
  codec.height = 576;
  codec.start_bitrate_kbps = 3000;
  codec.max_bitrate_kbps = 3000;
  codec.max_framerate = 20;
  codec.mode = lumeric::VideoCodecMode::kScreensharing;
  return codec;
}

lumeric::EncodedImageCallback::Result CountingSink::OnEncodedImage(const lumeric::EncodedImage& image,
                                                                   const lumeric::CodecSpecificInfo*) {
  bytes += image.size();
  ++frames;
  return {};
}

// Linux keeps affinity per thread and new threads inherit it, so this belongs before the encoder
// starts any threads.
void PinToOneCore() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  // Searches the allowed set because core 0 may not be in it: with cores 4 and 5 allowed, it picks
  // 4.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) std::perror("sched_setaffinity");
    return;
  }
}

}  // namespace velmora::bench
