// The factory the receive path asks for a decoder of each remote video stream, with the format of the
// negotiated payload type.
#pragma once

#include <memory>
#include <vector>

#include "lumeric/api/video/video_decoder.h"
#include "lumeric/base/environment.h"
#include "lumeric/api/video/video_encoder.h"
#include "lumeric/api/video/video_format.h"

namespace lumeric {

class VideoDecoderFactory {
 public:
  virtual ~VideoDecoderFactory() = default;
  virtual std::vector<SdpVideoFormat> GetSupportedFormats() const = 0;
  // Supported when a format of the list is the same codec; `reference_scaling`: the stream's layers
  // may reference pictures of another size (spatial scalability).
  virtual CodecSupport QueryCodecSupport(const SdpVideoFormat& format, bool reference_scaling) const {
    (void)reference_scaling;
    CodecSupport support;
    for (const auto& f : GetSupportedFormats()) {
      if (f.IsSameCodec(format)) support.is_supported = true;
    }
    return support;
  }
  // Null when the format cannot be decoded.
  virtual std::unique_ptr<VideoDecoder> Create(const Environment& env, const SdpVideoFormat& format) = 0;
};

}  // namespace lumeric
