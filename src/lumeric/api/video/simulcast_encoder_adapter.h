// Simulcast over single-stream encoders: one encoder per active encoding, created through the factory
// with the same format; each gets the frame scaled to its size (box filter), its own key-frame requests
// and its share of the rate, and its images carry their simulcast index.
#pragma once

#include <memory>

#include "lumeric/api/video/video_encoder.h"

namespace lumeric {

std::unique_ptr<VideoEncoder> CreateSimulcastEncoderAdapter(const Environment& env, VideoEncoderFactory* factory,
                                                            const SdpVideoFormat& format);

}  // namespace lumeric
