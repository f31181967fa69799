/*
 * Looks up scalability modes, maps codec names to types and back, and compares video formats.
 * Formats are compared at two strengths: equality wants identical parameters, while IsSameCodec
 * looks at a few per codec and fills in a default for one that is absent. FuzzyMatchSdpVideoFormat
 * tries the strict test first and then the loose one. The only data shared between calls is a
 * constant table, so the functions may be called in any order.
 */
#include "lumeric/api/video/video_format.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace lumeric {

namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has. The
  // casts matter because std::tolower is undefined for negative char values other than EOF.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct ModeName {
  ScalabilityMode mode;
  std::string_view name;
  int spatial, temporal;
};
// Rows must stay in the order of the enum's values, since Entry uses the mode as an index. A new
// mode needs its row at the matching place and a larger array size.
constexpr std::array<ModeName, 33> kModes{{
    {ScalabilityMode::kL1T1, "L1T1", 1, 1},         {ScalabilityMode::kL1T2, "L1T2", 1, 2},
    {ScalabilityMode::kL1T3, "L1T3", 1, 3},         {ScalabilityMode::kL2T1, "L2T1", 2, 1},
    {ScalabilityMode::kL2T1h, "L2T1h", 2, 1},       {ScalabilityMode::kL2T1_KEY, "L2T1_KEY", 2, 1},
    {ScalabilityMode::kL2T2, "L2T2", 2, 2},         {ScalabilityMode::kL2T2h, "L2T2h", 2, 2},
    {ScalabilityMode::kL2T2_KEY, "L2T2_KEY", 2, 2}, {ScalabilityMode::kL2T3, "L2T3", 2, 3},
    {ScalabilityMode::kL2T3h, "L2T3h", 2, 3},       {ScalabilityMode::kL2T3_KEY, "L2T3_KEY", 2, 3},
    {ScalabilityMode::kL3T1, "L3T1", 3, 1},         {ScalabilityMode::kL3T1h, "L3T1h", 3, 1},
    {ScalabilityMode::kL3T1_KEY, "L3T1_KEY", 3, 1}, {ScalabilityMode::kL3T2, "L3T2", 3, 2},
    {ScalabilityMode::kL3T2h, "L3T2h", 3, 2},       {ScalabilityMode::kL3T2_KEY, "L3T2_KEY", 3, 2},
    {ScalabilityMode::kL3T3, "L3T3", 3, 3},         {ScalabilityMode::kL3T3h, "L3T3h", 3, 3},
    {ScalabilityMode::kL3T3_KEY, "L3T3_KEY", 3, 3}, {ScalabilityMode::kS2T1, "S2T1", 2, 1},
    {ScalabilityMode::kS2T1h, "S2T1h", 2, 1},       {ScalabilityMode::kS2T2, "S2T2", 2, 2},
    {ScalabilityMode::kS2T2h, "S2T2h", 2, 2},       {ScalabilityMode::kS2T3, "S2T3", 2, 3},
    {ScalabilityMode::kS2T3h, "S2T3h", 2, 3},       {ScalabilityMode::kS3T1, "S3T1", 3, 1},
    {ScalabilityMode::kS3T1h, "S3T1h", 3, 1},       {ScalabilityMode::kS3T2, "S3T2", 3, 2},
    {ScalabilityMode::kS3T2h, "S3T2h", 3, 2},       {ScalabilityMode::kS3T3, "S3T3", 3, 3},
    {ScalabilityMode::kS3T3h, "S3T3h", 3, 3},
}};

const ModeName& Entry(ScalabilityMode mode) { return kModes[static_cast<size_t>(mode)]; }

std::string Param(const SdpVideoFormat& f, const char* key, const char* fallback) {
  auto it = f.parameters.find(key);
  return it == f.parameters.end() ? fallback : it->second;
}

// H.264's profile is named by profile_idc and the constraint flags (the first four hex digits of
// profile-level-id); the level (last two) does not change what a decoder must support beyond size.
// Constrained baseline appears as 42e0 and 4240 (and 42c0 carries the same constraint).
std::string H264Profile(const SdpVideoFormat& f) {
  // An absent id counts as 42000a, whose profile 4200 is plain baseline and so does not match
  // "cb".
  std::string id = Param(f, "profile-level-id", "42000a");
  // An id of another length is returned whole and in its own case, so it matches only an identical
  // string.
  if (id.size() != 6) return id;
  std::string p = id.substr(0, 4);
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::tolower(c); });
  // For example, 42E01F is cut to 42E0, lowered to 42e0 and becomes "cb", while 640C1F becomes
  // 640c.
  if (p == "42e0" || p == "4240" || p == "42c0") return "cb";
  return p;
}

}  // namespace

// Compares against the names CodecTypeToPayloadString gives, so the spelling lives in one place.
// Unknown names, and "Generic" itself, end as kGeneric.
VideoCodecType PayloadStringToCodecType(std::string_view name) {
  for (VideoCodecType t : {VideoCodecType::kVP8, VideoCodecType::kVP9, VideoCodecType::kAV1,
                           VideoCodecType::kH264, VideoCodecType::kH265})
    if (EqualsIgnoreCase(name, CodecTypeToPayloadString(t))) return t;
  return VideoCodecType::kGeneric;
}

const char* CodecTypeToPayloadString(VideoCodecType type) {
  switch (type) {
    case VideoCodecType::kVP8: return "VP8";
    case VideoCodecType::kVP9: return "VP9";
    case VideoCodecType::kAV1: return "AV1";
    case VideoCodecType::kH264: return "H264";
    case VideoCodecType::kH265: return "H265";
    case VideoCodecType::kGeneric: break;
  }
  return "Generic";
}

std::optional<ScalabilityMode> ScalabilityModeFromString(std::string_view name) {
  for (const ModeName& m : kModes)
    if (m.name == name) return m.mode;
  return std::nullopt;
}
// The view points at a string literal in the table, so it stays valid for the whole run.
std::string_view ScalabilityModeToString(ScalabilityMode mode) { return Entry(mode).name; }
int ScalabilityModeToNumSpatialLayers(ScalabilityMode mode) { return Entry(mode).spatial; }
int ScalabilityModeToNumTemporalLayers(ScalabilityMode mode) { return Entry(mode).temporal; }

// The scalability modes take no part in equality. Parameter values are compared exactly, so 42E01F
// and 42e01f differ here although IsSameCodec takes them for the same profile.
bool operator==(const SdpVideoFormat& a, const SdpVideoFormat& b) {
  return EqualsIgnoreCase(a.name, b.name) && a.parameters == b.parameters;
}

bool SdpVideoFormat::IsSameCodec(const SdpVideoFormat& other) const {
  if (!EqualsIgnoreCase(name, other.name)) return false;
  switch (PayloadStringToCodecType(name)) {
    case VideoCodecType::kH264:
      // An absent packetization-mode means 0, so a format that leaves it out does not match one
      // that offers 1.
      return H264Profile(*this) == H264Profile(other) &&
             Param(*this, "packetization-mode", "0") == Param(other, "packetization-mode", "0");
    case VideoCodecType::kVP9:
      return Param(*this, "profile-id", "0") == Param(other, "profile-id", "0");
    case VideoCodecType::kAV1:
      return Param(*this, "profile", "0") == Param(other, "profile", "0");
    default:
      // The names already matched, so two formats of the same unknown codec also count as the
      // same.
      return true;
  }
}

// Gives, for example, "VP9 {profile-id=0} [L1T1, L1T2]"; the brackets are left out when there are
// no modes.
std::string SdpVideoFormat::ToString() const {
  std::string out = name + " {";
  const char* sep = "";
  for (const auto& [k, v] : parameters) {
    out += sep + k + "=" + v;
    sep = ", ";
  }
  out += "}";
  if (!scalability_modes.empty()) {
    out += " [";
    sep = "";
    for (ScalabilityMode m : scalability_modes) {
      out += sep;
      out += ScalabilityModeToString(m);
      sep = ", ";
    }
    out += "]";
  }
  return out;
}

std::optional<SdpVideoFormat> FuzzyMatchSdpVideoFormat(const std::vector<SdpVideoFormat>& supported,
                                                       const SdpVideoFormat& format) {
  // A full pass for an exact match comes first, so that it wins over a looser match earlier in the
  // list. Either way the supported entry is returned, with its own parameters and modes, not the
  // requested format.
  for (const SdpVideoFormat& f : supported)
    if (f == format) return f;
  for (const SdpVideoFormat& f : supported)
    if (f.IsSameCodec(format)) return f;
  return std::nullopt;
}

SdpVideoFormat CreateH264ConstrainedBaselineFormat(std::vector<ScalabilityMode> modes) {
  return SdpVideoFormat("H264",
                        {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42e01f"}},
                        std::move(modes));
}

}  // namespace lumeric
