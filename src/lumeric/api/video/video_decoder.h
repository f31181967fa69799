// The decoder interface the receive path drives: configure once, register the callback that takes
// decoded frames, hand it whole encoded frames (a key frame first), release.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lumeric/api/video/video_encoder.h"
#include "lumeric/api/video/video_encoder_selector.h"
#include "lumeric/api/video/video_format.h"
#include "lumeric/api/video/video_frame.h"

namespace lumeric {

// Decode's answer when the frame was taken but the decoder needs a key frame to go on.
inline constexpr int WEBRTC_VIDEO_CODEC_OK_REQUEST_KEYFRAME = 4;

class DecodedImageCallback {
 public:
  virtual ~DecodedImageCallback() = default;
  virtual int32_t Decoded(VideoFrame& decoded_image) = 0;
  // With the time the decoding took and the frame's quantiser, when the decoder knows them.
  virtual void Decoded(VideoFrame& decoded_image, std::optional<int32_t> decode_time_ms,
                       std::optional<uint8_t> qp) {
    (void)decode_time_ms;
    (void)qp;
    Decoded(decoded_image);
  }
};


class VideoDecoder {
 public:
  class Settings {
   public:
    int number_of_cores() const { return number_of_cores_; }
    void set_number_of_cores(int n) { number_of_cores_ = n; }
    VideoCodecType codec_type() const { return codec_type_; }
    void set_codec_type(VideoCodecType t) { codec_type_ = t; }
    // The largest picture the stream may have; 0 x 0 when unknown.
    RenderResolution max_render_resolution() const { return max_render_resolution_; }
    void set_max_render_resolution(RenderResolution r) { max_render_resolution_ = r; }
    std::optional<int> buffer_pool_size() const { return buffer_pool_size_; }
    void set_buffer_pool_size(std::optional<int> n) { buffer_pool_size_ = n; }

   private:
    int number_of_cores_ = 1;
    VideoCodecType codec_type_ = VideoCodecType::kGeneric;
    RenderResolution max_render_resolution_;
    std::optional<int> buffer_pool_size_;
  };

  struct DecoderInfo {
    std::string implementation_name = "unknown";
    bool is_hardware_accelerated = false;
  };

  virtual ~VideoDecoder() = default;
  // False when the decoder cannot work with these settings.
  virtual bool Configure(const Settings& settings) = 0;
  // One whole frame (every spatial layer of it); decoded pictures go to the callback, on this thread,
  // before Decode returns. WEBRTC_VIDEO_CODEC_OK, _OK_REQUEST_KEYFRAME, or an error (a key frame is
  // needed to go on).
  virtual int32_t Decode(const EncodedImage& input_image, int64_t render_time_ms) = 0;
  virtual int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) = 0;
  virtual int32_t Release() = 0;
  virtual DecoderInfo GetDecoderInfo() const { return {}; }
  virtual const char* ImplementationName() const { return "unknown"; }
};

}  // namespace lumeric
