/*
 * Offers the software encoders and creates them. GetSupportedFormats is the one list that both
 * QueryCodecSupport and Create match a request against, so a format is reported, and an encoder
 * made, by the same rule. A codec added to the list also needs its case in Create, or Create
 * returns null for it.
 */
#include "lumeric/api/video/software_encoder_factory.h"

#include <algorithm>

#include "lumeric/media/av1_encoder.h"
#include "lumeric/media/h264_encoder.h"
#include "lumeric/media/vpx_encoder.h"

namespace lumeric {

namespace {

class SoftwareVideoEncoderFactory : public VideoEncoderFactory {
 public:
  std::vector<SdpVideoFormat> GetSupportedFormats() const override {
    const std::vector<ScalabilityMode> l1t1 = {ScalabilityMode::kL1T1};
    // libvpx and libaom make temporal layers, libvpx's VP9 also spatial ones; OpenH264 makes one layer.
    const std::vector<ScalabilityMode> temporal = {ScalabilityMode::kL1T1, ScalabilityMode::kL1T2,
                                                   ScalabilityMode::kL1T3};
    std::vector<ScalabilityMode> vp9 = temporal;
    // VP9 has the temporal modes above and adds two and three spatial layers, each with and
    // without the _KEY variant.
    vp9.insert(vp9.end(), {ScalabilityMode::kL2T1, ScalabilityMode::kL2T1_KEY, ScalabilityMode::kL2T2,
                           ScalabilityMode::kL2T2_KEY, ScalabilityMode::kL2T3, ScalabilityMode::kL2T3_KEY,
                           ScalabilityMode::kL3T1, ScalabilityMode::kL3T1_KEY, ScalabilityMode::kL3T2,
                           ScalabilityMode::kL3T2_KEY, ScalabilityMode::kL3T3, ScalabilityMode::kL3T3_KEY});
    return {SdpVideoFormat("VP8", {}, temporal), CreateH264ConstrainedBaselineFormat(l1t1),
            SdpVideoFormat("AV1", {}, temporal), SdpVideoFormat("VP9", {{"profile-id", "0"}}, vp9)};
  }

  CodecSupport QueryCodecSupport(const SdpVideoFormat& format,
                                 std::optional<std::string> scalability_mode) const override {
    std::optional<SdpVideoFormat> match = FuzzyMatchSdpVideoFormat(GetSupportedFormats(), format);
    if (!match) return {};
    if (scalability_mode) {
      std::optional<ScalabilityMode> mode = ScalabilityModeFromString(*scalability_mode);
      // A mode name that does not parse is refused like one absent from the format's list; with no
      // mode given, the format match alone decides.
      if (!mode || std::find(match->scalability_modes.begin(), match->scalability_modes.end(), *mode) ==
                       match->scalability_modes.end())
        return {};
    }
    return {true, false};  // software: never power efficient
  }

  std::unique_ptr<VideoEncoder> Create(const Environment&, const SdpVideoFormat& format) override {
    std::optional<SdpVideoFormat> match = FuzzyMatchSdpVideoFormat(GetSupportedFormats(), format);
    if (!match) return nullptr;
    // The encoder is picked by the matched entry's codec name alone. The requested parameters are
    // not handed to it; its settings come later through InitEncode.
    switch (PayloadStringToCodecType(match->name)) {
      case VideoCodecType::kVP8: return CreateVp8Encoder();
      case VideoCodecType::kVP9: return CreateVp9Encoder();
      case VideoCodecType::kAV1: return CreateAv1Encoder();
      case VideoCodecType::kH264: return CreateH264Encoder();
      default: return nullptr;
    }
  }
};

}  // namespace

std::unique_ptr<VideoEncoderFactory> CreateSoftwareVideoEncoderFactory() {
  return std::make_unique<SoftwareVideoEncoderFactory>();
}

}  // namespace lumeric
