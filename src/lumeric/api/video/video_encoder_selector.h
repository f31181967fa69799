// A sender's say in which encoder runs: told of every encoder made or switched to, asked on bandwidth
// estimate updates, resolution changes and when the encoder breaks; a format it returns is made
// through the encoder factory and takes over. Called on the stream's encoding thread only.
#pragma once

#include <cstdint>
#include <optional>

#include "lumeric/api/video/video_format.h"

namespace lumeric {

struct RenderResolution {
  int width = 0;
  int height = 0;
  bool operator==(const RenderResolution&) const = default;
};

class VideoEncoderSelectorInterface {
 public:
  virtual ~VideoEncoderSelectorInterface() = default;
  virtual void OnCurrentEncoder(const SdpVideoFormat& format) = 0;
  virtual std::optional<SdpVideoFormat> OnAvailableBitrate(int64_t bitrate_bps) = 0;
  virtual std::optional<SdpVideoFormat> OnResolutionChange(const RenderResolution&) { return std::nullopt; }
  virtual std::optional<SdpVideoFormat> OnEncoderBroken() = 0;
};

}  // namespace lumeric
