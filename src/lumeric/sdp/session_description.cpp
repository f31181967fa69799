/*
 * Answers questions about a parsed description: direction arithmetic, lookups by payload type, mid
 * or group, and values that can come from more than one place. The lookups scan the model's
 * vectors in order and the first match wins, while the fmtp and feedback queries gather every
 * match. The model is left unchanged throughout. Pointers returned by the lookups refer to
 * elements of those vectors, so they last only while the vector is unmodified.
 */
#include "lumeric/sdp/session_description.h"

#include "lumeric/sdp/text.h"

namespace lumeric::sdp {

const char* DirectionName(Direction d) {
  switch (d) {
    case Direction::kSendRecv:
      return "sendrecv";
    case Direction::kSendOnly:
      return "sendonly";
    case Direction::kRecvOnly:
      return "recvonly";
    case Direction::kInactive:
      return "inactive";
  }
  return "inactive";
}

std::optional<Direction> DirectionFromName(std::string_view name) {
  if (name == "sendrecv") return Direction::kSendRecv;
  if (name == "sendonly") return Direction::kSendOnly;
  if (name == "recvonly") return Direction::kRecvOnly;
  if (name == "inactive") return Direction::kInactive;
  return std::nullopt;
}

bool Sends(Direction d) { return d == Direction::kSendRecv || d == Direction::kSendOnly; }
bool Receives(Direction d) { return d == Direction::kSendRecv || d == Direction::kRecvOnly; }

Direction MakeDirection(bool send, bool receive) {
  if (send && receive) return Direction::kSendRecv;
  if (send) return Direction::kSendOnly;
  if (receive) return Direction::kRecvOnly;
  return Direction::kInactive;
}

// Swaps the two abilities: kSendOnly sends but does not receive, so it becomes
// MakeDirection(false, true), which is kRecvOnly. The symmetric directions map to themselves.
Direction Reversed(Direction d) { return MakeDirection(Receives(d), Sends(d)); }

bool MediaSection::legacy_sctp() const {
  if (!is_sctp()) return false;
  return sctpmap.has_value() || (!formats.empty() && formats.front() != "webrtc-datachannel");
}

std::optional<int> MediaSection::SctpPort() const {
  if (sctp_port) return sctp_port;
  if (sctpmap) return sctpmap->port;
  if (!is_sctp() || formats.empty()) return std::nullopt;
  const std::string& f = formats.front();
  // Limiting the text to five digits keeps std::stoi() from throwing. "99999" still converts and
  // is refused by the range test, while "webrtc-datachannel" names no port and stops here.
  if (f.empty() || f.size() > 5 || f.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const int port = std::stoi(f);
  if (port > 65535) return std::nullopt;
  return port;
}

const RtpMap* MediaSection::FindRtpMap(int payload_type) const {
  for (const auto& r : rtpmaps) {
    if (r.payload_type == payload_type) return &r;
  }
  return nullptr;
}

std::string MediaSection::FmtpParameters(int payload_type) const {
  std::string out;
  for (const auto& f : fmtps) {
    // Empty parameters are skipped so that no stray ";" appears. Lines with "a=1" and "b=2" give
    // "a=1;b=2".
    if (f.payload_type != payload_type || f.parameters.empty()) continue;
    if (!out.empty()) out += ';';
    out += f.parameters;
  }
  return out;
}

std::vector<std::string> MediaSection::RtcpFeedbacks(int payload_type) const {
  std::vector<std::string> out;
  for (const auto& fb : rtcp_fbs) {
    if (fb.payload_type == payload_type || fb.payload_type == -1) out.push_back(fb.value);
  }
  return out;
}

const Group* SessionDescription::FindGroup(std::string_view semantics) const {
  for (const auto& g : groups) {
    if (g.semantics == semantics) return &g;
  }
  return nullptr;
}

TransportInfo SessionDescription::TransportOf(const MediaSection& section) const {
  TransportInfo t = section.transport;
  // Each field falls back separately, so a section may combine its own setup role with the
  // session's fingerprint.
  if (t.ice_ufrag.empty()) t.ice_ufrag = transport.ice_ufrag;
  if (t.ice_pwd.empty()) t.ice_pwd = transport.ice_pwd;
  if (t.ice_options.empty()) t.ice_options = transport.ice_options;
  if (!t.fingerprint) t.fingerprint = transport.fingerprint;
  if (t.setup.empty()) t.setup = transport.setup;
  // A flag can't show whether it was absent, so either level is enough to set it.
  t.ice_lite = t.ice_lite || transport.ice_lite;
  return t;
}

int SessionDescription::FindSectionByMid(std::string_view mid) const {
  for (size_t i = 0; i < media.size(); ++i) {
    // A section without a mid never matches, not even an empty one.
    if (media[i].mid && *media[i].mid == mid) return static_cast<int>(i);
  }
  return -1;
}

std::vector<std::pair<std::string, std::string>> SplitFmtpParameters(std::string_view parameters) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto part : Split(parameters, ';')) {
    part = Trim(part);
    if (part.empty()) continue;
    // Only the first "=" splits, so "k=ab==" gives the value "ab==". Empty parts, as in
    // "a=1;;b=2", were skipped above.
    auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(std::string(), std::string(part));
    } else {
      out.emplace_back(std::string(Trim(part.substr(0, eq))), std::string(Trim(part.substr(eq + 1))));
    }
  }
  return out;
}

}  // namespace lumeric::sdp
