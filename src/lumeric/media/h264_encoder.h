// H.264 over OpenH264: constrained baseline, one slice, CAVLC, packetization mode 1; screen-content
// coding when the settings say screensharing, with a rate control that keeps the frame rate at low
// rates (the whole quantizer range, small requested key frames).
#pragma once

#include <memory>

#include "lumeric/api/video/video_encoder.h"

namespace lumeric {

std::unique_ptr<VideoEncoder> CreateH264Encoder();

}  // namespace lumeric
