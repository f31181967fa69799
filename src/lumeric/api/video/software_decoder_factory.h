// The factory of our software decoders: libvpx VP8, libavcodec H.264 (one thread, low delay; the
// constrained baseline, baseline, main, high and constrained high profiles in packetization mode 1),
// dav1d AV1 and libvpx VP9 (profile 0). Decoded pictures are I420 copies the caller may keep.
#pragma once

#include <memory>

#include "lumeric/api/video/video_decoder_factory.h"

namespace lumeric {

std::unique_ptr<VideoDecoderFactory> CreateSoftwareVideoDecoderFactory();

// Each decoder on its own (the factory chooses among them by the format's name); null for other codecs.
std::unique_ptr<VideoDecoder> CreateSoftwareVideoDecoder(VideoCodecType type);

}  // namespace lumeric
