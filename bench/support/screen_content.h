// What the encode benches share: a desktop-like 1024x576 picture (windows, lines of text-like glyphs,
// a moving cursor block and a changing counter), the screen-content codec settings at 3 Mbit/s and
// 20 fps, a sink that counts what the encoder sent, and pinning the process to one core.
#pragma once

#include <cstddef>
#include <vector>

#include "lumeric/api/video/video_encoder.h"
#include "lumeric/api/video/video_frame_buffer.h"

namespace velmora::bench {

// Pictures 0 .. count-1 of the desktop, 1024x576.
std::vector<lumeric::scoped_refptr<lumeric::I420Buffer>> DesktopPictures(int count);

// 1024x576 screen content of `type` at 3 Mbit/s and 20 fps.
lumeric::VideoCodec ScreenContentCodec(lumeric::VideoCodecType type);

struct CountingSink : lumeric::EncodedImageCallback {
  size_t bytes = 0;
  int frames = 0;
  Result OnEncodedImage(const lumeric::EncodedImage& image, const lumeric::CodecSpecificInfo*) override;
};

// Pins the process to the first core it may use.
void PinToOneCore();

}  // namespace velmora::bench
