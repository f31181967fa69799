// RTP parameters and capabilities as the room logic holds them, and their conversions to and from
// the bridge forms. A record read with `RtpSender::parameters` and written back with
// `RtpSender::set_parameters` carries back everything these records hold; its encodings go back with
// bitrate priority 1.0, no minimum bitrate, no temporal-layer count and adaptive ptime off.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "webrtc/glue/bridge.h"

namespace velmora::webrtc {

enum class RtpTransceiverDirection : uint32_t { SendRecv = 0, SendOnly = 1, RecvOnly = 2, Inactive = 3, Stopped = 4 };
enum class Priority : uint32_t { VeryLow = 0, Low = 1, Medium = 2, High = 3 };
// 0 audio, 1 video; lumeric's other kinds are carried as numbers.
enum class MediaType : uint32_t { Audio = 0, Video = 1 };
enum class DegradationPreference : uint32_t {
  MaintainFramerateAndResolution = 0,
  MaintainFramerate = 1,
  MaintainResolution = 2,
  Balanced = 3,
};

std::string_view debug_name(RtpTransceiverDirection direction);
// Broken invariants when out of range ("unknown RtpTransceiverDirection", "unknown Priority").
RtpTransceiverDirection to_direction(uint32_t n);
Priority to_priority(uint32_t n);

struct RtcpFeedback {
  uint32_t feedback_type = 0;
  std::optional<uint32_t> message_type;
  bool operator==(const RtcpFeedback&) const = default;
};

using CodecParameters = std::vector<std::pair<std::string, std::string>>;

struct RtpCodecParameters {
  uint8_t payload_type = 0;
  std::string mime_type;
  std::string name;
  uint32_t kind = 0;
  std::optional<uint64_t> clock_rate;
  std::optional<uint16_t> channels;
  std::optional<int32_t> max_ptime;
  std::optional<int32_t> ptime;
  std::vector<RtcpFeedback> rtcp_feedback;
  CodecParameters parameters;
  bool operator==(const RtpCodecParameters&) const = default;
};

using RtpHeaderExtensionParameters = velmora_ffi::RtpHeaderExtensionParameters;

struct RtcpParameters {
  std::string cname;
  bool reduced_size = false;
  bool mux = true;
  std::optional<uint32_t> ssrc;
  bool operator==(const RtcpParameters&) const = default;
};

struct RtpEncodingParameters {
  std::string rid;
  bool active = true;
  std::optional<uint64_t> max_bitrate;
  std::optional<double> max_framerate;
  std::optional<double> scale_resolution_down_by;
  std::optional<std::string> scalability_mode;
  Priority priority = Priority::Low;
  std::optional<uint32_t> ssrc;
  bool operator==(const RtpEncodingParameters&) const = default;
};

struct RtpParameters {
  std::string transaction_id;
  std::string mid;
  std::vector<RtpCodecParameters> codecs;
  std::vector<RtpHeaderExtensionParameters> header_extensions;
  std::vector<RtpEncodingParameters> encodings;
  RtcpParameters rtcp;
  std::optional<DegradationPreference> degradation_preference;
  bool operator==(const RtpParameters&) const = default;
};

struct RtpCodecCapability {
  std::string mime_type;  // "video/H264"
  std::optional<uint64_t> clock_rate;
  std::optional<uint16_t> channels;
  std::optional<std::string> sdp_fmtp_line;  // "key=value;key=value"
  bool operator==(const RtpCodecCapability&) const = default;
};

struct RtpHeaderExtensionCapability {
  std::string uri;
  RtpTransceiverDirection direction = RtpTransceiverDirection::SendRecv;
  bool operator==(const RtpHeaderExtensionCapability&) const = default;
};

struct RtpCapabilities {
  std::vector<RtpCodecCapability> codecs;
  std::vector<RtpHeaderExtensionCapability> header_extensions;
};

struct RtpTransceiverInit {
  RtpTransceiverDirection direction = RtpTransceiverDirection::SendRecv;
  std::vector<std::string> stream_ids;
  std::vector<RtpEncodingParameters> send_encodings;
};

// The format line of parameter pairs: "key=value" pieces (the value alone for an empty key) joined
// by ";"; none for no pairs.
std::optional<std::string> format_line_from_pairs(const CodecParameters& pairs);
// Split at every ";" (empty pieces kept) and each piece at every "=": two parts give (key, value),
// anything else (empty key, first part).
CodecParameters pairs_from_format_line(std::string_view line);

velmora_ffi::RtpEncodingParameters to_bridge(RtpEncodingParameters encoding);
RtpEncodingParameters from_bridge(velmora_ffi::RtpEncodingParameters encoding);
velmora_ffi::RtpCodecParameters to_bridge(RtpCodecParameters codec);
RtpCodecParameters from_bridge(velmora_ffi::RtpCodecParameters codec);
velmora_ffi::RtpParameters to_bridge(RtpParameters parameters);
RtpParameters from_bridge(velmora_ffi::RtpParameters parameters);
RtpCapabilities from_bridge(velmora_ffi::RtpCapabilities capabilities);
// The mime type must be "audio/<name>" or "video/<name>" (else a broken invariant).
velmora_ffi::RtpCodecCapability to_bridge(RtpCodecCapability capability);
velmora_ffi::RtpTransceiverInit to_bridge(RtpTransceiverInit init);

}  // namespace velmora::webrtc
