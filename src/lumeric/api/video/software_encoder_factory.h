// The factory of our software encoders, offered in this order: libvpx VP8, OpenH264 H.264 (constrained
// baseline, packetization mode 1), libaom AV1, libvpx VP9 (profile 0). Each offers L1T1 only so far.
#pragma once

#include <memory>

#include "lumeric/api/video/video_encoder.h"

namespace lumeric {

std::unique_ptr<VideoEncoderFactory> CreateSoftwareVideoEncoderFactory();

}  // namespace lumeric
