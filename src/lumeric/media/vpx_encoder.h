// VP8 and VP9 over libvpx, set up for real time: one pass, CBR, no lag, key frames only when asked.
#pragma once

#include <memory>

#include "lumeric/api/video/video_encoder.h"

namespace lumeric {

std::unique_ptr<VideoEncoder> CreateVp8Encoder();
std::unique_ptr<VideoEncoder> CreateVp9Encoder();

}  // namespace lumeric
