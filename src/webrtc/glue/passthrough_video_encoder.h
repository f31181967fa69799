// The encoder for frames that arrive already encoded (in an EncodedVideoFrameBuffer): it encodes only
// in name, handing the carried bytes to the packetizer with the codec-specific information it needs,
// after bringing AV1 into the form the packetizer accepts. Its factory offers VP8, VP9 profile 0, AV1
// profile 0 (L1T1 only), H.264 constrained baseline, "H265" and "HEVC"; codec names match exactly.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "lumeric/api/video/scalable_video_controller.h"
#include "lumeric/api/video/video_encoder.h"
#include "runtime/thread_safety.h"

namespace velmora_ffi {

// Exact, case-sensitive: "H264", "H265"/"HEVC", "VP8", "VP9", "AV1"; anything else is generic.
lumeric::VideoCodecType PassthroughCodecType(const std::string& name);

class PassthroughVideoEncoderFactory : public lumeric::VideoEncoderFactory {
 public:
  PassthroughVideoEncoderFactory();

  std::vector<lumeric::SdpVideoFormat> GetSupportedFormats() const override { return formats_; }
  std::vector<lumeric::SdpVideoFormat> GetImplementations() const override { return formats_; }
  lumeric::CodecSupport QueryCodecSupport(const lumeric::SdpVideoFormat& format,
                                          std::optional<std::string> scalability_mode) const override;
  std::unique_ptr<lumeric::VideoEncoder> Create(const lumeric::Environment& env,
                                                const lumeric::SdpVideoFormat& format) override;

 private:
  const lumeric::SdpVideoFormat* Find(const lumeric::SdpVideoFormat& format) const;
  const std::vector<lumeric::SdpVideoFormat> formats_;
};

class PassthroughVideoEncoder : public lumeric::VideoEncoder {
 public:
  PassthroughVideoEncoder(const lumeric::Environment& env, lumeric::SdpVideoFormat format,
                          lumeric::VideoCodecType codec_type);

  void SetFecControllerOverride(void*) override {}
  int InitEncode(const lumeric::VideoCodec* codec_settings, const Settings& settings) override;
  int RegisterEncodeCompleteCallback(lumeric::EncodedImageCallback* callback) override;
  int Release() override;
  int Encode(const lumeric::VideoFrame& frame, const std::vector<lumeric::VideoFrameType>* frame_types) override;
  void SetRates(const RateControlParameters& parameters) override;
  void OnPacketLossRateUpdate(float) override {}
  void OnRttUpdate(int64_t) override {}
  void OnLossNotification(uint32_t, uint32_t) override {}
  EncoderInfo GetEncoderInfo() const override;

 private:
  void FillCodecSpecific(bool key, int width, int height, lumeric::CodecSpecificInfo& info);

  const lumeric::Environment env_;
  const lumeric::SdpVideoFormat format_;
  const lumeric::VideoCodecType codec_type_;
  lumeric::VideoCodec codec_settings_;
  lumeric::EncodedImageCallback* callback_ = nullptr;
  std::unique_ptr<lumeric::ScalableVideoController> layering_;
  std::vector<uint8_t> cached_sequence_header_;

  // The library's rate changes, read by the encode calls (other threads).
  velmora::runtime::BlockingMutex rate_lock_;
  bool rates_present_ VX_GUARDED_BY(rate_lock_) = false;
  uint32_t bitrate_bps_ VX_GUARDED_BY(rate_lock_) = 0;
  double framerate_fps_ VX_GUARDED_BY(rate_lock_) = 0;
  bool rates_changed_ VX_GUARDED_BY(rate_lock_) = false;
};

}  // namespace velmora_ffi
