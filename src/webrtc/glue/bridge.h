// The records that cross between the two halves of the binding: plain scalars, texts and lists in a
// fixed field order, an optional value as a presence flag followed by the value (0 or empty when
// absent). The room-logic half (webrtc/native) builds and reads them; the glue converts them to and
// from lumeric's own structures. A glue operation that fails throws `BridgeError`, whose text is the
// error text of a native error (or the parse-failure text of an SDP or candidate).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmora_ffi {

class BridgeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A native error as the bridge carries it.
struct RtcError {
  uint32_t error_type = 0;  // lumeric::RTCErrorType number, 0 none
  std::string message;
  uint32_t error_detail = 0;
  bool has_sctp_cause_code = false;
  uint16_t sctp_cause_code = 0;
};

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string password;
};

struct RtcConfiguration {
  std::vector<IceServer> ice_servers;
  int32_t continual_gathering_policy = 0;  // unchanged
  int32_t ice_transport_type = 0;          // the caller's value + 1: 1 relay, 2 no host, 3 all
};

struct RtcOfferAnswerOptions {
  int32_t offer_to_receive_video = -1;
  int32_t offer_to_receive_audio = -1;
  bool voice_activity_detection = true;
  bool ice_restart = false;
  bool use_rtp_mux = true;
  bool raw_packetization_for_video = false;
  int32_t num_simulcast_layers = 1;
  bool use_obsolete_sctp_sdp = false;
};

struct DataChannelInit {
  bool ordered = true;
  bool has_max_retransmit_time = false;
  int32_t max_retransmit_time = 0;
  bool has_max_retransmits = false;
  int32_t max_retransmits = 0;
  std::string protocol;
  bool negotiated = false;
  int32_t id = -1;
  bool has_priority = false;
  uint32_t priority = 2;
};

using CodecParameterPairs = std::vector<std::pair<std::string, std::string>>;

struct RtcpFeedback {
  uint32_t feedback_type = 0;
  bool has_message_type = false;
  uint32_t message_type = 0;
};

struct RtpCodecParameters {
  std::string mime_type;
  std::string name;
  uint32_t kind = 0;
  int32_t payload_type = 0;
  bool has_clock_rate = false;
  int32_t clock_rate = 0;
  bool has_channels = false;
  int32_t channels = 0;
  bool has_max_ptime = false;
  int32_t max_ptime = 0;
  bool has_ptime = false;
  int32_t ptime = 0;
  std::vector<RtcpFeedback> rtcp_feedback;
  CodecParameterPairs parameters;
};

struct RtpHeaderExtensionParameters {
  std::string uri;
  int32_t id = 0;
  bool encrypt = false;
  bool operator==(const RtpHeaderExtensionParameters&) const = default;
};

struct RtpEncodingParameters {
  bool has_ssrc = false;
  uint32_t ssrc = 0;
  double bitrate_priority = 1.0;
  uint32_t network_priority = 1;
  bool has_max_bitrate = false;
  int32_t max_bitrate = 0;
  bool has_min_bitrate = false;
  int32_t min_bitrate = 0;
  bool has_max_framerate = false;
  double max_framerate = 0;
  bool has_num_temporal_layers = false;
  int32_t num_temporal_layers = 0;
  bool has_scale_resolution_down_by = false;
  double scale_resolution_down_by = 0;
  bool has_scalability_mode = false;
  std::string scalability_mode;
  bool active = true;
  std::string rid;
  bool adaptive_ptime = false;
};

struct RtcpParameters {
  bool has_ssrc = false;
  uint32_t ssrc = 0;
  std::string cname;
  bool reduced_size = false;
  bool mux = true;
};

struct RtpParameters {
  std::string transaction_id;
  std::string mid;
  std::vector<RtpCodecParameters> codecs;
  std::vector<RtpHeaderExtensionParameters> header_extensions;
  std::vector<RtpEncodingParameters> encodings;
  RtcpParameters rtcp;
  bool has_degradation_preference = false;
  uint32_t degradation_preference = 0;
};

struct RtpCodecCapability {
  std::string mime_type;
  std::string name;
  uint32_t kind = 0;
  bool has_clock_rate = false;
  int32_t clock_rate = 0;
  bool has_preferred_payload_type = false;
  int32_t preferred_payload_type = 0;
  bool has_channels = false;
  int32_t channels = 0;
  std::vector<RtcpFeedback> rtcp_feedback;
  CodecParameterPairs parameters;
};

struct RtpHeaderExtensionCapability {
  std::string uri;
  bool has_preferred_id = false;
  int32_t preferred_id = 0;
  bool preferred_encrypt = false;
  uint32_t direction = 0;
};

struct RtpCapabilities {
  std::vector<RtpCodecCapability> codecs;
  std::vector<RtpHeaderExtensionCapability> header_extensions;
  std::vector<int32_t> fec_mechanisms;
};

struct RtpTransceiverInit {
  uint32_t direction = 0;
  std::vector<std::string> stream_ids;
  std::vector<RtpEncodingParameters> send_encodings;
};

// The key provider's settings, one record on both halves.
struct KeyProviderOptions {
  // One key for every participant (`set_shared_key`), else one key ring per participant.
  bool shared_key = false;
  std::vector<uint8_t> ratchet_salt;
  // Ratchet steps a receiver tries when a key does not open a frame or packet.
  int32_t ratchet_window_size = 0;
  int32_t key_ring_size = 16;
};

}  // namespace velmora_ffi
