// The records of RTP parameters and capabilities: plain values, copied freely.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lumeric/api/media_types.h"

namespace lumeric {

// Holds the settings of senders, receivers and transceivers as nested value structs. Capabilities
// list codecs and extensions with optional preferred numbers, while RtpParameters gathers the
// concrete codecs, extensions, encodings and RTCP values. An empty optional means no value was
// given and never equals a set one, not even zero. The structs don't check their contents, so
// range and consistency checks fall to the code that uses them.
enum class Priority { kVeryLow = 0, kLow = 1, kMedium = 2, kHigh = 3 };

enum class DegradationPreference {
  DISABLED = 0,
  MAINTAIN_FRAMERATE = 1,
  MAINTAIN_RESOLUTION = 2,
  BALANCED = 3,
};

enum class RtcpFeedbackType { CCM = 0, LNTF = 1, NACK = 2, REMB = 3, TRANSPORT_CC = 4 };
enum class RtcpFeedbackMessageType { GENERIC_NACK = 0, PLI = 1, FIR = 2 };

struct RtcpFeedback {
  RtcpFeedbackType type = RtcpFeedbackType::CCM;
  // An entry without a message type differs from one that has it: NACK alone isn't equal to NACK
  // with GENERIC_NACK.
  std::optional<RtcpFeedbackMessageType> message_type;
  bool operator==(const RtcpFeedback&) const = default;
};

// Codec parameters keep their keys in order; the first value given for a key stays.
using CodecParameterMap = std::map<std::string, std::string>;

struct RtpCodecCapability {
  std::string name;
  MediaType kind = MediaType::AUDIO;
  std::optional<int> clock_rate;
  std::optional<int> preferred_payload_type;
  std::optional<int> num_channels;
  std::vector<RtcpFeedback> rtcp_feedback;
  CodecParameterMap parameters;
  std::string mime_type() const { return MediaTypeToString(kind) + "/" + name; }
  // The feedback vector compares in order, so the same entries rearranged make two capabilities
  // unequal; the parameter map compares equal however it was filled.
  bool operator==(const RtpCodecCapability&) const = default;
};

enum class RtpTransceiverDirection {
  kSendRecv = 0,
  kSendOnly = 1,
  kRecvOnly = 2,
  kInactive = 3,
  kStopped = 4,
};

struct RtpHeaderExtensionCapability {
  std::string uri;
  std::optional<int> preferred_id;
  bool preferred_encrypt = false;
  RtpTransceiverDirection direction = RtpTransceiverDirection::kSendRecv;
};

enum class FecMechanism { RED = 0, RED_AND_ULPFEC = 1, FLEXFEC = 2 };

struct RtpCapabilities {
  std::vector<RtpCodecCapability> codecs;
  std::vector<RtpHeaderExtensionCapability> header_extensions;
  std::vector<FecMechanism> fec;
};

struct RtpCodecParameters {
  std::string name;
  MediaType kind = MediaType::AUDIO;
  // The default 0 is itself a valid RTP payload type, so it can't serve as a mark for "not
  // assigned".
  int payload_type = 0;
  std::optional<int> clock_rate;
  std::optional<int> num_channels;
  std::vector<RtcpFeedback> rtcp_feedback;
  CodecParameterMap parameters;
  std::string mime_type() const { return MediaTypeToString(kind) + "/" + name; }
  bool operator==(const RtpCodecParameters&) const = default;
};

struct RtpExtension {
  std::string uri;
  int id = 0;
  bool encrypt = false;
  bool operator==(const RtpExtension&) const = default;
};

struct RtcpParameters {
  std::optional<uint32_t> ssrc;
  std::string cname;
  bool reduced_size = false;
  bool mux = true;
  bool operator==(const RtcpParameters&) const = default;
};

struct RtpEncodingParameters {
  std::optional<uint32_t> ssrc;
  double bitrate_priority = 1.0;
  Priority network_priority = Priority::kLow;
  std::optional<int> max_bitrate_bps;
  std::optional<int> min_bitrate_bps;
  std::optional<double> max_framerate;
  std::optional<int> num_temporal_layers;
  std::optional<double> scale_resolution_down_by;
  std::optional<std::string> scalability_mode;
  bool active = true;
  std::string rid;
  bool adaptive_ptime = false;
  // Doubles compare exactly: a bitrate_priority computed as 0.1 + 0.2 isn't equal to 0.3 and so
  // counts as a change.
  bool operator==(const RtpEncodingParameters&) const = default;
};

// Two GetParameters() results differ in transaction_id even when no setting changed, so compare
// the other parts one by one. For SetParameters(), edit the latest result and keep the number of
// encodings and header extensions.
struct RtpParameters {
  std::string transaction_id;
  std::string mid;
  std::vector<RtpCodecParameters> codecs;
  std::vector<RtpExtension> header_extensions;
  std::vector<RtpEncodingParameters> encodings;
  RtcpParameters rtcp;
  std::optional<DegradationPreference> degradation_preference;
};

struct RtpTransceiverInit {
  RtpTransceiverDirection direction = RtpTransceiverDirection::kSendRecv;
  std::vector<std::string> stream_ids;
  std::vector<RtpEncodingParameters> send_encodings;
};

}  // namespace lumeric
