/*
 * Converts RTP parameters, capabilities and transceiver settings between the binding's types and
 * the bridge structs, where an optional becomes a has_ flag beside a plain value. The outer
 * to_bridge and from_bridge overloads call the inner ones for codecs and encodings. Strings from
 * lumeric pass through lossy_utf8, while strings going out are moved unchanged. Enum numbers for
 * direction and priority are range-checked on the way in, and a number outside the range is fatal.
 */
#include "webrtc/native/rtp_parameters.h"

#include "lumeric/base/fatal.h"
#include "webrtc/native/utf8.h"

namespace velmora::webrtc {
namespace {

std::vector<velmora_ffi::RtcpFeedback> feedback_to_bridge(const std::vector<RtcpFeedback>& list) {
  std::vector<velmora_ffi::RtcpFeedback> out;
  // The flag tells a missing message type from a real 0, since both send 0 as the value.
  for (const auto& f : list) out.push_back({f.feedback_type, f.message_type.has_value(), f.message_type.value_or(0)});
  return out;
}

std::vector<RtcpFeedback> feedback_from_bridge(const std::vector<velmora_ffi::RtcpFeedback>& list) {
  std::vector<RtcpFeedback> out;
  for (const auto& f : list) {
    out.push_back({f.feedback_type, f.has_message_type ? std::optional<uint32_t>(f.message_type) : std::nullopt});
  }
  return out;
}

// Cleans keys and values in place; order and duplicates stay as lumeric gave them.
CodecParameters lossy_pairs(velmora_ffi::CodecParameterPairs pairs) {
  for (auto& [k, v] : pairs) {
    k = lossy_utf8(k);
    v = lossy_utf8(v);
  }
  return pairs;
}

// Gives one part more than there are separators, so the result is never empty: "a;;b" gives "a",
// "" and "b", and "" gives one empty part. The parts are views into the caller's text and must not
// outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

std::string_view debug_name(RtpTransceiverDirection direction) {
  switch (direction) {
    case RtpTransceiverDirection::SendRecv: return "SendRecv";
    case RtpTransceiverDirection::SendOnly: return "SendOnly";
    case RtpTransceiverDirection::RecvOnly: return "RecvOnly";
    case RtpTransceiverDirection::Inactive: return "Inactive";
    case RtpTransceiverDirection::Stopped: return "Stopped";
  }
  return "Stopped";
}

RtpTransceiverDirection to_direction(uint32_t n) {
  // Checked before the cast, because the enum has just five directions, 0 to 4.
  if (n > 4) lumeric::Fatal("unknown RtpTransceiverDirection");
  return static_cast<RtpTransceiverDirection>(n);
}

Priority to_priority(uint32_t n) {
  if (n > 3) lumeric::Fatal("unknown Priority");
  return static_cast<Priority>(n);
}

// Joins pairs with ';' and writes a pair with an empty key as its bare value: ("minptime", "10"),
// ("", "x") gives "minptime=10;x". No pairs gives no line at all rather than an empty one.
std::optional<std::string> format_line_from_pairs(const CodecParameters& pairs) {
  if (pairs.empty()) return std::nullopt;
  std::string line;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) line += ';';
    if (!pairs[i].first.empty()) line += pairs[i].first + "=";
    line += pairs[i].second;
  }
  return line;
}

// The reverse of format_line_from_pairs: "minptime=10;x" gives ("minptime", "10") and ("", "x").
// An empty line still gives one pair, with key and value both empty.
CodecParameters pairs_from_format_line(std::string_view line) {
  CodecParameters out;
  for (auto piece : split(line, ';')) {
    auto parts = split(piece, '=');
    if (parts.size() == 2) {
      out.emplace_back(std::string(parts[0]), std::string(parts[1]));
    } else {
      out.emplace_back(std::string(), std::string(parts[0]));
    }
  }
  return out;
}

// Absent optionals send 0 with a false flag, so the flag decides and the 0 is filler. Minimum
// bitrate and temporal layers are always sent as unset.
velmora_ffi::RtpEncodingParameters to_bridge(RtpEncodingParameters e) {
  velmora_ffi::RtpEncodingParameters b;
  b.has_ssrc = e.ssrc.has_value();
  b.ssrc = e.ssrc.value_or(0);
  // Fixed; the binding's priority travels in network_priority, which is also where from_bridge
  // reads it.
  b.bitrate_priority = 1.0;
  b.network_priority = static_cast<uint32_t>(e.priority);
  b.has_max_bitrate = e.max_bitrate.has_value();
  // The low 32 bits, as a signed value (callers stay below 2^31 bit/s).
  b.max_bitrate = static_cast<int32_t>(static_cast<uint32_t>(e.max_bitrate.value_or(0)));
  b.has_min_bitrate = false;
  b.has_max_framerate = e.max_framerate.has_value();
  b.max_framerate = e.max_framerate.value_or(0);
  b.has_num_temporal_layers = false;
  b.has_scale_resolution_down_by = e.scale_resolution_down_by.has_value();
  b.scale_resolution_down_by = e.scale_resolution_down_by.value_or(0);
  b.has_scalability_mode = e.scalability_mode.has_value();
  if (e.scalability_mode) b.scalability_mode = std::move(*e.scalability_mode);
  b.active = e.active;
  b.rid = std::move(e.rid);
  b.adaptive_ptime = false;
  return b;
}

RtpEncodingParameters from_bridge(velmora_ffi::RtpEncodingParameters b) {
  RtpEncodingParameters e;
  e.priority = to_priority(b.network_priority);
  // Widened with its sign: 2500000 stays 2500000, and -1 becomes 2^64 - 1, whose low 32 bits
  // to_bridge turns into -1 again.
  if (b.has_max_bitrate) e.max_bitrate = static_cast<uint64_t>(static_cast<int64_t>(b.max_bitrate));
  if (b.has_max_framerate) e.max_framerate = b.max_framerate;
  if (b.has_scale_resolution_down_by) e.scale_resolution_down_by = b.scale_resolution_down_by;
  if (b.has_scalability_mode) e.scalability_mode = lossy_utf8(b.scalability_mode);
  if (b.has_ssrc) e.ssrc = b.ssrc;
  e.active = b.active;
  e.rid = lossy_utf8(b.rid);
  return e;
}

velmora_ffi::RtpCodecParameters to_bridge(RtpCodecParameters c) {
  velmora_ffi::RtpCodecParameters b;
  b.mime_type = std::move(c.mime_type);
  b.name = std::move(c.name);
  b.kind = c.kind;
  b.payload_type = c.payload_type;
  b.has_clock_rate = c.clock_rate.has_value();
  // The same narrowing as for max_bitrate; usual rates such as 48000 or 90000 pass unchanged.
  b.clock_rate = static_cast<int32_t>(static_cast<uint32_t>(c.clock_rate.value_or(0)));
  b.has_channels = c.channels.has_value();
  b.channels = c.channels.value_or(0);
  b.has_max_ptime = c.max_ptime.has_value();
  b.max_ptime = c.max_ptime.value_or(0);
  b.has_ptime = c.ptime.has_value();
  b.ptime = c.ptime.value_or(0);
  b.rtcp_feedback = feedback_to_bridge(c.rtcp_feedback);
  b.parameters = std::move(c.parameters);
  return b;
}

RtpCodecParameters from_bridge(velmora_ffi::RtpCodecParameters b) {
  RtpCodecParameters c;
  // RTP payload types have 7 bits, so a valid one fits.
  c.payload_type = static_cast<uint8_t>(b.payload_type);
  c.mime_type = lossy_utf8(b.mime_type);
  c.name = lossy_utf8(b.name);
  c.kind = b.kind;
  if (b.has_clock_rate) c.clock_rate = static_cast<uint64_t>(static_cast<int64_t>(b.clock_rate));
  if (b.has_channels) c.channels = static_cast<uint16_t>(b.channels);
  if (b.has_max_ptime) c.max_ptime = b.max_ptime;
  if (b.has_ptime) c.ptime = b.ptime;
  c.rtcp_feedback = feedback_from_bridge(b.rtcp_feedback);
  c.parameters = lossy_pairs(std::move(b.parameters));
  return c;
}

// Takes its argument by value and moves the strings and lists out; a caller that still needs the
// parameters passes a copy.
velmora_ffi::RtpParameters to_bridge(RtpParameters p) {
  velmora_ffi::RtpParameters b;
  b.transaction_id = std::move(p.transaction_id);
  b.mid = std::move(p.mid);
  for (auto& c : p.codecs) b.codecs.push_back(to_bridge(std::move(c)));
  b.header_extensions = std::move(p.header_extensions);
  for (auto& e : p.encodings) b.encodings.push_back(to_bridge(std::move(e)));
  b.rtcp.has_ssrc = p.rtcp.ssrc.has_value();
  b.rtcp.ssrc = p.rtcp.ssrc.value_or(0);
  b.rtcp.cname = std::move(p.rtcp.cname);
  b.rtcp.reduced_size = p.rtcp.reduced_size;
  b.rtcp.mux = p.rtcp.mux;
  b.has_degradation_preference = p.degradation_preference.has_value();
  // With no preference set, the value-initialized enumerator fills the field and the flag stays
  // false.
  b.degradation_preference = static_cast<uint32_t>(p.degradation_preference.value_or(DegradationPreference{}));
  return b;
}

RtpParameters from_bridge(velmora_ffi::RtpParameters b) {
  RtpParameters p;
  p.transaction_id = lossy_utf8(b.transaction_id);
  p.mid = lossy_utf8(b.mid);
  for (auto& c : b.codecs) p.codecs.push_back(from_bridge(std::move(c)));
  p.header_extensions = std::move(b.header_extensions);
  // The extensions were moved over whole, so their URIs are cleaned afterwards, in place.
  for (auto& h : p.header_extensions) h.uri = lossy_utf8(h.uri);
  for (auto& e : b.encodings) p.encodings.push_back(from_bridge(std::move(e)));
  if (b.rtcp.has_ssrc) p.rtcp.ssrc = b.rtcp.ssrc;
  p.rtcp.cname = lossy_utf8(b.rtcp.cname);
  p.rtcp.reduced_size = b.rtcp.reduced_size;
  p.rtcp.mux = b.rtcp.mux;
  if (b.has_degradation_preference) p.degradation_preference = static_cast<DegradationPreference>(b.degradation_preference);
  return p;
}

// Codec parameters are folded into one format line here, and the capability overload of to_bridge
// splits them again.
RtpCapabilities from_bridge(velmora_ffi::RtpCapabilities b) {
  RtpCapabilities out;
  for (auto& c : b.codecs) {
    RtpCodecCapability cap;
    cap.mime_type = lossy_utf8(c.mime_type);
    if (c.has_clock_rate) cap.clock_rate = static_cast<uint64_t>(static_cast<int64_t>(c.clock_rate));
    if (c.has_channels) cap.channels = static_cast<uint16_t>(c.channels);
    // A codec without parameters gets no line, which to_bridge later sends as an empty parameter
    // list.
    cap.sdp_fmtp_line = format_line_from_pairs(lossy_pairs(std::move(c.parameters)));
    out.codecs.push_back(std::move(cap));
  }
  for (auto& h : b.header_extensions) out.header_extensions.push_back({lossy_utf8(h.uri), to_direction(h.direction)});
  return out;
}

velmora_ffi::RtpCodecCapability to_bridge(RtpCodecCapability c) {
  velmora_ffi::RtpCodecCapability b;
  // The parts point into c.mime_type, which therefore has to stay untouched until the name is
  // copied. "video/VP8" gives kind 1 and name "VP8"; the comparison is case-sensitive, so
  // "Video/VP8" is fatal.
  auto parts = split(c.mime_type, '/');
  if (parts[0] == "audio") {
    b.kind = 0;
  } else if (parts[0] == "video") {
    b.kind = 1;
  } else {
    lumeric::Fatal("invalid media type");
  }
  // split guarantees the first part but not a second: "audio" alone stops here.
  if (parts.size() < 2) lumeric::Fatal("invalid media type: no codec name");
  b.name = std::string(parts[1]);
  b.has_clock_rate = c.clock_rate.has_value();
  b.clock_rate = static_cast<int32_t>(static_cast<uint32_t>(c.clock_rate.value_or(0)));
  b.has_channels = c.channels.has_value();
  b.channels = c.channels.value_or(0);
  // Guarded by the optional, because parsing an empty line would add an empty pair.
  if (c.sdp_fmtp_line) b.parameters = pairs_from_format_line(*c.sdp_fmtp_line);
  return b;
}

velmora_ffi::RtpTransceiverInit to_bridge(RtpTransceiverInit init) {
  velmora_ffi::RtpTransceiverInit b;
  // Sent as the enumerator's number, so the order of the directions must match lumeric's.
  b.direction = static_cast<uint32_t>(init.direction);
  b.stream_ids = std::move(init.stream_ids);
  for (auto& e : init.send_encodings) b.send_encodings.push_back(to_bridge(std::move(e)));
  return b;
}

}  // namespace velmora::webrtc
