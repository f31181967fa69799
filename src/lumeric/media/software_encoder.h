// What our software encoders share: checking the settings and the frames, the callback, key frames on
// the first frame and on request, presentation times, and handing on the encoded image. A library's
// encoder adds opening it, encoding one picture and its codec-specific details.
#pragma once

#include "lumeric/api/video/video_encoder.h"

namespace lumeric {

class SoftwareEncoder : public VideoEncoder {
 public:
  int InitEncode(const VideoCodec* codec_settings, const Settings& settings) final;
  int RegisterEncodeCompleteCallback(EncodedImageCallback* callback) final;
  int Encode(const VideoFrame& frame, const std::vector<VideoFrameType>* frame_types) final;

 protected:
  explicit SoftwareEncoder(VideoCodecType type) : type_(type) {}

  // Opens the library with codec(); the settings were checked and the encoder released before.
  virtual int Open(const Settings& settings) = 0;
  virtual bool IsOpen() const = 0;
  // Encodes one picture (a key frame when asked); empty output means the rate control dropped it.
  virtual int EncodePicture(const I420BufferInterface& picture, int64_t pts_90khz, int duration_90khz,
                            bool force_key, std::vector<uint8_t>* bytes, bool* key) = 0;
  virtual void FillCodecSpecific(bool /*key*/, CodecSpecificInfo* /*info*/) const {}
  // The scalability modes the library's encoder is set up for; others are refused at InitEncode.
  virtual bool SupportsMode(ScalabilityMode mode) const { return mode == ScalabilityMode::kL1T1; }
  const VideoCodec& codec() const { return codec_; }
  int num_temporal_layers() const { return num_temporal_layers_; }
  int num_spatial_layers() const {
    return codec_.scalability_mode ? ScalabilityModeToNumSpatialLayers(*codec_.scalability_mode) : 1;
  }
  // The place in the temporal pattern of the picture being encoded (0 for key frames).
  int pattern_index() const { return pattern_index_; }

 private:
  const VideoCodecType type_;
  VideoCodec codec_;
  EncodedImageCallback* callback_ = nullptr;
  bool first_frame_ = true;
  int64_t pts_ = 0;
  int num_temporal_layers_ = 1;
  int pattern_index_ = 0;
};

}  // namespace lumeric
