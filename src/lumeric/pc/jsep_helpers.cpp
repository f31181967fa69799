/*
 * Turns parsed session descriptions into the values the offer/answer code works with: media kinds,
 * codec and extension lists, directions, remote stream ids and ICE credentials. The functions
 * share no state and return copies, so they can be called in any order.
 */
#include "lumeric/pc/jsep_helpers.h"

#include <algorithm>
#include <cctype>

namespace lumeric::jsep {

RTCError Error(RTCErrorType type, std::string message) { return RTCError(type, std::move(message)); }

std::string StateName(PeerConnectionInterface::SignalingState s) {
  switch (s) {
    case PeerConnectionInterface::SignalingState::kStable:
      return "stable";
    case PeerConnectionInterface::SignalingState::kHaveLocalOffer:
      return "have-local-offer";
    case PeerConnectionInterface::SignalingState::kHaveLocalPrAnswer:
      return "have-local-pranswer";
    case PeerConnectionInterface::SignalingState::kHaveRemoteOffer:
      return "have-remote-offer";
    case PeerConnectionInterface::SignalingState::kHaveRemotePrAnswer:
      return "have-remote-pranswer";
    case PeerConnectionInterface::SignalingState::kClosed:
      return "closed";
  }
  return "";
}

std::optional<MediaType> KindOf(const sdp::MediaSection& m) {
  if (!m.is_rtp()) return std::nullopt;
  if (m.media == "audio") return MediaType::AUDIO;
  if (m.media == "video") return MediaType::VIDEO;
  return std::nullopt;
}

bool IsRepairFormat(const std::string& name) {
  std::string n = name;
  // The parameter is an unsigned char because std::tolower is undefined for negative char values.
  // "RTX" and "rtx" both match.
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  return n == "rtx" || n == "red" || n == "ulpfec" || n == "flexfec-03";
}

sdp::MediaSection Rejected(const sdp::MediaSection& like) {
  sdp::MediaSection m;
  m.media = like.media;
  m.port = 0;
  m.protocol = like.protocol;
  m.formats = like.formats;
  // An SDP media line needs at least one format even when its port is 0, so a placeholder goes in
  // when there is none to copy.
  if (m.formats.empty()) m.formats.push_back(like.is_rtp() ? "0" : "webrtc-datachannel");
  m.connection = "IN IP4 0.0.0.0";
  // The mid stays, so the rejected section can still be matched with its counterpart.
  m.mid = like.mid;
  if (like.is_rtp()) m.direction = sdp::Direction::kInactive;
  return m;
}

sdp::Direction DirectionOf(const sdp::MediaSection& m, const sdp::SessionDescription& d) {
  // The section's own direction wins over the session's; with neither, SDP's default of sendrecv
  // applies.
  return m.direction.value_or(d.direction.value_or(sdp::Direction::kSendRecv));
}

std::vector<RtpCodecParameters> ToCodecParameters(const std::vector<MediaFormat>& formats) {
  std::vector<RtpCodecParameters> out;
  for (const auto& f : formats) {
    RtpCodecParameters c{};
    c.name = f.codec.name;
    c.kind = f.codec.kind;
    c.payload_type = f.codec.preferred_payload_type.value_or(0);
    c.clock_rate = f.codec.clock_rate;
    c.num_channels = f.codec.num_channels;
    c.rtcp_feedback = f.codec.rtcp_feedback;
    c.parameters = f.codec.parameters;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<RtpExtension> ToExtensions(const std::vector<sdp::ExtMap>& extmaps) {
  std::vector<RtpExtension> out;
  for (const auto& e : extmaps) out.push_back({e.uri, e.id, false});
  return out;
}

std::vector<std::string> RemoteStreamIds(const sdp::MediaSection& m) {
  std::vector<std::string> ids;
  for (const auto& msid : m.msids) {
    if (msid.stream_id != "-" && std::find(ids.begin(), ids.end(), msid.stream_id) == ids.end()) {
      ids.push_back(msid.stream_id);
    }
  }
  // SSRC attributes count only without msid lines: a section whose single msid names "-" yields no
  // streams, whatever its SSRC lines say.
  if (m.msids.empty()) {
    for (const auto& s : m.ssrcs) {
      if (s.attribute != "msid") continue;
      // The stream id ends at the first space: "s1 t1" gives "s1". Without a space, find returns
      // npos and the whole value is taken.
      auto id = s.value.substr(0, s.value.find(' '));
      if (!id.empty() && id != "-" && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  return ids;
}
bool SignalsMsid(const sdp::MediaSection& m) {
  if (!m.msids.empty()) return true;
  return std::any_of(m.ssrcs.begin(), m.ssrcs.end(), [](const auto& s) { return s.attribute == "msid"; });
}

transport::IceCredentials FirstCredentials(const sdp::SessionDescription& d) {
  for (const auto& m : d.media) {
    // A rejected section carries no transport in use, so its credentials are passed over. When
    // every section is rejected, the result is empty.
    if (m.rejected()) continue;
    auto t = d.TransportOf(m);
    return {t.ice_ufrag, t.ice_pwd};
  }
  return {};
}

}  // namespace lumeric::jsep
