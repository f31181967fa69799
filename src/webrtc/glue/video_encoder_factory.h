// The one video encoder factory the native library is given. It offers the software encoders (libvpx
// VP8, OpenH264 H.264, libaom AV1, libvpx VP9) and, for senders that asked for pre-encoded frames, the
// pass-through encoder; every encoder it makes is wrapped in the simulcast adapter. A sender's
// preference is the format parameter "x-velmora-video-encoder-backend"; no hardware encoder is built
// in, so a preference for one falls back to software with a warning, and a pre-encoded sender never
// gets a real encoder.
#pragma once

#include <memory>
#include <vector>

#include "lumeric/api/video/video_encoder.h"

namespace velmora_ffi {

class VideoEncoderFactory : public lumeric::VideoEncoderFactory {
 public:
  // Chooses among the software set and the tagged extra factories, by the format's backend.
  class InternalFactory : public lumeric::VideoEncoderFactory {
   public:
    // Reads VELMORA_PREFERRED_HW_ENCODER, which is only logged.
    InternalFactory();
    ~InternalFactory() override;

    std::vector<lumeric::SdpVideoFormat> GetSupportedFormats() const override;
    std::vector<lumeric::SdpVideoFormat> GetImplementations() const override;
    lumeric::CodecSupport QueryCodecSupport(const lumeric::SdpVideoFormat& format,
                                            std::optional<std::string> scalability_mode) const override;
    std::unique_ptr<lumeric::VideoEncoder> Create(const lumeric::Environment& env,
                                                  const lumeric::SdpVideoFormat& format) override;

   private:
    struct Entry {
      uint32_t backend;
      std::unique_ptr<lumeric::VideoEncoderFactory> factory;
    };
    bool Takes(const Entry& entry, uint32_t backend) const;
    bool Matches(const Entry& entry, const lumeric::SdpVideoFormat& offered, const lumeric::SdpVideoFormat& f) const;

    std::vector<Entry> entries_;
    std::unique_ptr<lumeric::VideoEncoderFactory> software_;
  };

  VideoEncoderFactory();
  ~VideoEncoderFactory() override;

  std::vector<lumeric::SdpVideoFormat> GetSupportedFormats() const override;
  std::vector<lumeric::SdpVideoFormat> GetImplementations() const override;
  lumeric::CodecSupport QueryCodecSupport(const lumeric::SdpVideoFormat& format,
                                          std::optional<std::string> scalability_mode) const override;
  // A simulcast adapter over the internal factory, for a format of the same codec as a supported one.
  std::unique_ptr<lumeric::VideoEncoder> Create(const lumeric::Environment& env,
                                                const lumeric::SdpVideoFormat& format) override;
  std::unique_ptr<lumeric::VideoEncoderSelectorInterface> GetEncoderSelector() const override { return nullptr; }

 private:
  std::unique_ptr<InternalFactory> internal_;
};

// Codec names that match for the pass-through entry: equal ignoring case, or "H265" and "HEVC" in any
// letter case.
bool PassthroughNameMatch(const std::string& a, const std::string& b);

}  // namespace velmora_ffi
