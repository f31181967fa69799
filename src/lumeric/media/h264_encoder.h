// H.264 over OpenH264: constrained baseline, one slice, CAVLC, packetization mode 1; screen-content
// coding when the settings say screensharing.
#pragma once

#include <memory>

#include "lumeric/api/video/video_encoder.h"

namespace lumeric {

std::unique_ptr<VideoEncoder> CreateH264Encoder();

}  // namespace lumeric
