// Which encoder a video sender prefers. The numbers are the same on the bridge (unsigned 32-bit) and in
// the native half, where the value travels as the format parameter "x-velmora-video-encoder-backend".
#pragma once

#include <cstdint>

namespace velmora::webrtc {

enum class VideoEncoderBackend : uint32_t {
  Auto = 0,
  Software = 1,
  Hardware = 2,
  Nvenc = 3,
  Vaapi = 4,
  VideoToolbox = 5,
  PreEncoded = 6,
};

}  // namespace velmora::webrtc
