// AV1 over libaom in its real-time mode: one spatial and one temporal layer (L1T1).
#pragma once

#include <memory>

#include "lumeric/api/video/video_encoder.h"

namespace lumeric {

std::unique_ptr<VideoEncoder> CreateAv1Encoder();

}  // namespace lumeric
