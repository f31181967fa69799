/*
 * Copies RTP parameters, capabilities and encodings field by field between lumeric's structures
 * and the bridge forms. The bridge has no optionals, so an optional field becomes a has_ flag
 * beside a plain value: towards the bridge an absent field gives false and a zero or empty value,
 * and towards lumeric the value is read only when its flag is true. Enums travel as integers and
 * are cast back unchecked. The public functions build on the small helpers for feedback, codec
 * parameters and encodings, so a new field in one of those usually needs a change in both
 * directions.
 */
#include "webrtc/glue/rtp_convert.h"

namespace velmora_ffi {
namespace {

// Joins kind and name with a slash: kind text "video" and name "VP8" give "video/VP8".
std::string mime_type(lumeric::MediaType kind, const std::string& name) {
  return lumeric::MediaTypeToString(kind) + "/" + name;
}

std::vector<RtcpFeedback> feedback_from_native(const std::vector<lumeric::RtcpFeedback>& native) {
  std::vector<RtcpFeedback> out;
  for (const auto& f : native) {
    // The flag is what tells an absent message type from a present one whose number is 0, since
    // both put 0 in the last field.
    out.push_back({static_cast<uint32_t>(f.type), f.message_type.has_value(),
                   f.message_type ? static_cast<uint32_t>(*f.message_type) : 0u});
  }
  return out;
}

std::vector<lumeric::RtcpFeedback> feedback_to_native(const std::vector<RtcpFeedback>& bridge) {
  std::vector<lumeric::RtcpFeedback> out;
  for (const auto& f : bridge) {
    lumeric::RtcpFeedback n;
    n.type = static_cast<lumeric::RtcpFeedbackType>(f.feedback_type);
    // With the flag false, n.message_type stays unset and whatever number the bridge carries is
    // ignored.
    if (f.has_message_type) n.message_type = static_cast<lumeric::RtcpFeedbackMessageType>(f.message_type);
    out.push_back(n);
  }
  return out;
}

// The pairs come out in the map's iteration order, each key once.
CodecParameterPairs pairs_from_native(const lumeric::CodecParameterMap& map) {
  return CodecParameterPairs(map.begin(), map.end());
}

// An existing key keeps its first value.
lumeric::CodecParameterMap pairs_to_native(const CodecParameterPairs& pairs) {
  lumeric::CodecParameterMap out;
  // emplace does nothing for a key already there: the pairs {"a", "1"} and {"a", "2"} leave "a"
  // mapped to "1".
  for (const auto& [k, v] : pairs) out.emplace(k, v);
  return out;
}

// For each optional, read the flag before the value. An unset max_bitrate_bps gives false and 0,
// while one set to 0 gives true and 0.
RtpEncodingParameters encoding_from_native(const lumeric::RtpEncodingParameters& n) {
  RtpEncodingParameters e;
  e.has_ssrc = n.ssrc.has_value();
  e.ssrc = n.ssrc.value_or(0);
  e.bitrate_priority = n.bitrate_priority;
  e.network_priority = static_cast<uint32_t>(n.network_priority);
  e.has_max_bitrate = n.max_bitrate_bps.has_value();
  e.max_bitrate = n.max_bitrate_bps.value_or(0);
  e.has_min_bitrate = n.min_bitrate_bps.has_value();
  e.min_bitrate = n.min_bitrate_bps.value_or(0);
  e.has_max_framerate = n.max_framerate.has_value();
  e.max_framerate = n.max_framerate.value_or(0);
  e.has_num_temporal_layers = n.num_temporal_layers.has_value();
  e.num_temporal_layers = n.num_temporal_layers.value_or(0);
  e.has_scale_resolution_down_by = n.scale_resolution_down_by.has_value();
  // The 0 here only fills the field when no scale is set; it is not a scale factor to apply.
  e.scale_resolution_down_by = n.scale_resolution_down_by.value_or(0);
  e.has_scalability_mode = n.scalability_mode.has_value();
  e.scalability_mode = n.scalability_mode.value_or("");
  e.active = n.active;
  e.rid = n.rid;
  e.adaptive_ptime = n.adaptive_ptime;
  return e;
}

}  // namespace

// The reverse of encoding_from_native, outside the unnamed namespace because the header declares
// it. Starting from a default lumeric object means that a false flag leaves that field at
// lumeric's own default.
lumeric::RtpEncodingParameters encoding_to_native(const RtpEncodingParameters& e) {
  lumeric::RtpEncodingParameters n;
  if (e.has_ssrc) n.ssrc = e.ssrc;
  n.bitrate_priority = e.bitrate_priority;
  n.network_priority = static_cast<lumeric::Priority>(e.network_priority);
  if (e.has_max_bitrate) n.max_bitrate_bps = e.max_bitrate;
  if (e.has_min_bitrate) n.min_bitrate_bps = e.min_bitrate;
  if (e.has_max_framerate) n.max_framerate = e.max_framerate;
  if (e.has_num_temporal_layers) n.num_temporal_layers = e.num_temporal_layers;
  if (e.has_scale_resolution_down_by) n.scale_resolution_down_by = e.scale_resolution_down_by;
  if (e.has_scalability_mode) n.scalability_mode = e.scalability_mode;
  n.active = e.active;
  n.rid = e.rid;
  n.adaptive_ptime = e.adaptive_ptime;
  return n;
}

RtpParameters rtp_parameters_from_native(const lumeric::RtpParameters& native) {
  RtpParameters out;
  // The id is carried in both directions, so parameters that were read, edited and written back
  // still bear the id they were read with.
  out.transaction_id = native.transaction_id;
  out.mid = native.mid;
  for (const auto& c : native.codecs) {
    RtpCodecParameters b;
    b.mime_type = mime_type(c.kind, c.name);
    b.name = c.name;
    b.kind = static_cast<uint32_t>(c.kind);
    b.payload_type = c.payload_type;
    b.has_clock_rate = c.clock_rate.has_value();
    b.clock_rate = c.clock_rate.value_or(0);
    b.has_channels = c.num_channels.has_value();
    b.channels = c.num_channels.value_or(0);
    b.rtcp_feedback = feedback_from_native(c.rtcp_feedback);
    b.parameters = pairs_from_native(c.parameters);
    out.codecs.push_back(std::move(b));
  }
  // Filled by position, so the order uri, id, encrypt must follow the member order of the bridge
  // struct.
  for (const auto& h : native.header_extensions) out.header_extensions.push_back({h.uri, h.id, h.encrypt});
  for (const auto& e : native.encodings) out.encodings.push_back(encoding_from_native(e));
  out.rtcp.has_ssrc = native.rtcp.ssrc.has_value();
  out.rtcp.ssrc = native.rtcp.ssrc.value_or(0);
  out.rtcp.cname = native.rtcp.cname;
  out.rtcp.reduced_size = native.rtcp.reduced_size;
  out.rtcp.mux = native.rtcp.mux;
  out.has_degradation_preference = native.degradation_preference.has_value();
  // Tested by hand because the enum has to be cast to a number before 0 can stand in for an absent
  // value.
  out.degradation_preference =
      native.degradation_preference ? static_cast<uint32_t>(*native.degradation_preference) : 0u;
  return out;
}

// A codec's mime_type is not read: kind and name are what lumeric gets, so changing only the MIME
// text has no effect here. Codecs, header extensions and encodings keep their order.
lumeric::RtpParameters rtp_parameters_to_native(const RtpParameters& b) {
  lumeric::RtpParameters n;
  n.transaction_id = b.transaction_id;
  n.mid = b.mid;
  for (const auto& c : b.codecs) {
    lumeric::RtpCodecParameters nc;
    nc.name = c.name;
    nc.kind = static_cast<lumeric::MediaType>(c.kind);
    nc.payload_type = c.payload_type;
    if (c.has_clock_rate) nc.clock_rate = c.clock_rate;
    if (c.has_channels) nc.num_channels = c.channels;
    nc.rtcp_feedback = feedback_to_native(c.rtcp_feedback);
    nc.parameters = pairs_to_native(c.parameters);
    n.codecs.push_back(std::move(nc));
  }
  for (const auto& h : b.header_extensions) n.header_extensions.push_back({h.uri, h.id, h.encrypt});
  for (const auto& e : b.encodings) n.encodings.push_back(encoding_to_native(e));
  if (b.rtcp.has_ssrc) n.rtcp.ssrc = b.rtcp.ssrc;
  n.rtcp.cname = b.rtcp.cname;
  n.rtcp.reduced_size = b.rtcp.reduced_size;
  n.rtcp.mux = b.rtcp.mux;
  if (b.has_degradation_preference) {
    n.degradation_preference = static_cast<lumeric::DegradationPreference>(b.degradation_preference);
  }
  return n;
}

// Codecs here carry a preferred payload type, which may be absent, where the parameter form has a
// fixed one.
RtpCapabilities rtp_capabilities_from_native(const lumeric::RtpCapabilities& native) {
  RtpCapabilities out;
  for (const auto& c : native.codecs) {
    RtpCodecCapability b;
    b.mime_type = mime_type(c.kind, c.name);
    b.name = c.name;
    b.kind = static_cast<uint32_t>(c.kind);
    b.has_clock_rate = c.clock_rate.has_value();
    b.clock_rate = c.clock_rate.value_or(0);
    b.has_preferred_payload_type = c.preferred_payload_type.has_value();
    b.preferred_payload_type = c.preferred_payload_type.value_or(0);
    b.has_channels = c.num_channels.has_value();
    b.channels = c.num_channels.value_or(0);
    b.rtcp_feedback = feedback_from_native(c.rtcp_feedback);
    b.parameters = pairs_from_native(c.parameters);
    out.codecs.push_back(std::move(b));
  }
  for (const auto& h : native.header_extensions) {
    // Also positional: uri, the flag and value of the preferred id, encryption, direction. Without
    // a preferred id the middle pair is false and 0.
    out.header_extensions.push_back({h.uri, h.preferred_id.has_value(), h.preferred_id.value_or(0), h.preferred_encrypt,
                                     static_cast<uint32_t>(h.direction)});
  }
  for (auto f : native.fec) out.fec_mechanisms.push_back(static_cast<int32_t>(f));
  return out;
}

// Keeps the order of the list, which matters when it expresses a preference, and yields an empty
// list for an empty one. As above, mime_type is ignored.
std::vector<lumeric::RtpCodecCapability> codec_capabilities_to_native(const std::vector<RtpCodecCapability>& bridge) {
  std::vector<lumeric::RtpCodecCapability> out;
  for (const auto& c : bridge) {
    lumeric::RtpCodecCapability n;
    n.name = c.name;
    n.kind = static_cast<lumeric::MediaType>(c.kind);
    if (c.has_clock_rate) n.clock_rate = c.clock_rate;
    if (c.has_preferred_payload_type) n.preferred_payload_type = c.preferred_payload_type;
    if (c.has_channels) n.num_channels = c.channels;
    n.rtcp_feedback = feedback_to_native(c.rtcp_feedback);
    n.parameters = pairs_to_native(c.parameters);
    out.push_back(std::move(n));
  }
  return out;
}

// With no send encodings given, the native list stays empty; none is made up here.
lumeric::RtpTransceiverInit transceiver_init_to_native(const RtpTransceiverInit& b) {
  lumeric::RtpTransceiverInit n;
  n.direction = static_cast<lumeric::RtpTransceiverDirection>(b.direction);
  n.stream_ids = b.stream_ids;
  for (const auto& e : b.send_encodings) n.send_encodings.push_back(encoding_to_native(e));
  return n;
}

}  // namespace velmora_ffi
