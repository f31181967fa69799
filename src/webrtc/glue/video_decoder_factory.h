// The one video decoder factory the native library is given: libvpx for VP8 and VP9, dav1d for AV1, and
// the libavcodec H.264 decoder when it really works in this build, which the factory finds out once,
// when it is made, by creating and configuring one.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "lumeric/api/video/video_decoder_factory.h"

namespace velmora_ffi {

class VideoDecoderFactory : public lumeric::VideoDecoderFactory {
 public:
  // Makes the native H.264 decoder; empty when the build has none.
  using H264DecoderMaker = std::function<std::unique_ptr<lumeric::VideoDecoder>()>;

  VideoDecoderFactory();
  // For builds (and tests) whose H.264 decoder is another or missing.
  explicit VideoDecoderFactory(H264DecoderMaker h264);

  std::vector<lumeric::SdpVideoFormat> GetSupportedFormats() const override;
  lumeric::CodecSupport QueryCodecSupport(const lumeric::SdpVideoFormat& format, bool reference_scaling) const override;
  std::unique_ptr<lumeric::VideoDecoder> Create(const lumeric::Environment& env,
                                                const lumeric::SdpVideoFormat& format) override;

  bool h264_available() const { return h264_available_; }

 private:
  const H264DecoderMaker h264_;
  bool h264_available_ = false;
};

}  // namespace velmora_ffi
