// Video format records: a codec name, its SDP parameters and the scalability modes an encoder offers.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumeric {

enum class VideoCodecType { kGeneric = 0, kVP8 = 1, kVP9 = 2, kAV1 = 3, kH264 = 4, kH265 = 5 };

// Case-insensitive name to type; unknown names are generic.
VideoCodecType PayloadStringToCodecType(std::string_view name);
const char* CodecTypeToPayloadString(VideoCodecType type);

// Spatial layers L (inter-layer prediction), S (simulcast-like, none), with T temporal layers; "_KEY":
// spatial layers depend on each other only on key frames; "h": spatial ratio 1.5 instead of 2.
enum class ScalabilityMode {
  kL1T1, kL1T2, kL1T3, kL2T1, kL2T1h, kL2T1_KEY, kL2T2, kL2T2h, kL2T2_KEY, kL2T3, kL2T3h, kL2T3_KEY,
  kL3T1, kL3T1h, kL3T1_KEY, kL3T2, kL3T2h, kL3T2_KEY, kL3T3, kL3T3h, kL3T3_KEY,
  kS2T1, kS2T1h, kS2T2, kS2T2h, kS2T3, kS2T3h, kS3T1, kS3T1h, kS3T2, kS3T2h, kS3T3, kS3T3h,
};
std::optional<ScalabilityMode> ScalabilityModeFromString(std::string_view name);
std::string_view ScalabilityModeToString(ScalabilityMode mode);
int ScalabilityModeToNumSpatialLayers(ScalabilityMode mode);
int ScalabilityModeToNumTemporalLayers(ScalabilityMode mode);

struct SdpVideoFormat {
  using Parameters = std::map<std::string, std::string>;

  SdpVideoFormat() = default;
  explicit SdpVideoFormat(std::string name, Parameters parameters = {},
                          std::vector<ScalabilityMode> scalability_modes = {})
      : name(std::move(name)), parameters(std::move(parameters)), scalability_modes(std::move(scalability_modes)) {}

  // Name (case-insensitive) and parameters; the scalability modes are not part of the identity.
  friend bool operator==(const SdpVideoFormat& a, const SdpVideoFormat& b);
  // The same codec: the name and the parameters that identify a stream's bit stream (H.264 profile
  // and packetization mode, VP9 profile, AV1 profile), each with its default when absent.
  bool IsSameCodec(const SdpVideoFormat& other) const;
  // For logs: "H264 {level-asymmetry-allowed=1, packetization-mode=1} [L1T1]".
  std::string ToString() const;

  std::string name;
  Parameters parameters;
  std::vector<ScalabilityMode> scalability_modes;
};

// The entry of `supported` equal to `format`, else the first of the same codec, else none.
std::optional<SdpVideoFormat> FuzzyMatchSdpVideoFormat(const std::vector<SdpVideoFormat>& supported,
                                                       const SdpVideoFormat& format);

// The constrained-baseline H.264 format our encoder offers: profile-level-id 42e01f,
// packetization-mode 1, level-asymmetry-allowed 1.
SdpVideoFormat CreateH264ConstrainedBaselineFormat(std::vector<ScalabilityMode> modes = {ScalabilityMode::kL1T1});

}  // namespace lumeric
