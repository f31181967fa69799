// The SDP model of the dialect browsers speak: the attributes the library acts on are typed, every
// other attribute is kept as it came and written back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumeric::sdp {

enum class Direction { kSendRecv, kSendOnly, kRecvOnly, kInactive };
const char* DirectionName(Direction d);  // "sendrecv", ...
std::optional<Direction> DirectionFromName(std::string_view name);
Direction Reversed(Direction d);  // sendonly <-> recvonly
bool Sends(Direction d);
bool Receives(Direction d);
Direction MakeDirection(bool send, bool receive);

// An attribute the library does not interpret: "a=<name>[:<value>]".
struct Attribute {
  std::string name;
  std::string value;
  bool has_value = false;
  bool operator==(const Attribute&) const = default;
};

struct RtpMap {
  int payload_type = 0;
  std::string encoding;  // case kept: "opus", "VP8", "H264"
  int clock_rate = 0;
  std::optional<int> channels;
  bool operator==(const RtpMap&) const = default;
};

// "a=fmtp:<pt> <parameters>": the parameters are kept as text ("k=v;k=v"), so that what a peer wrote
// goes back out unchanged.
struct Fmtp {
  int payload_type = 0;
  std::string parameters;
  bool operator==(const Fmtp&) const = default;
};

struct RtcpFb {
  int payload_type = -1;  // -1 for "*"
  std::string value;      // "nack", "nack pli", "ccm fir", "transport-cc", "goog-remb"
  bool operator==(const RtcpFb&) const = default;
};

struct ExtMap {
  int id = 0;
  std::string direction;  // empty, or "sendonly", ...
  std::string uri;
  std::string attributes;
  bool operator==(const ExtMap&) const = default;
};

struct Msid {
  std::string stream_id;  // "-" for none
  std::string track_id;
  bool operator==(const Msid&) const = default;
};

struct SsrcAttribute {
  uint32_t ssrc = 0;
  std::string attribute;  // "cname", "msid", ...
  std::string value;      // may be empty
  bool has_value = false;
  bool operator==(const SsrcAttribute&) const = default;
};

struct SsrcGroup {
  std::string semantics;  // "FID", "SIM", "FEC-FR"
  std::vector<uint32_t> ssrcs;
  bool operator==(const SsrcGroup&) const = default;
};

struct Rid {
  std::string id;
  std::string direction;  // "send" or "recv"
  std::string params;     // "pt=96;max-width=1280", may be empty
  bool operator==(const Rid&) const = default;
};

struct Fingerprint {
  std::string algorithm;  // "sha-256"
  std::string value;      // "AB:CD:..."
  bool operator==(const Fingerprint&) const = default;
};

// The older form's description of the data section: "a=sctpmap:<port> webrtc-datachannel <streams>",
// with the port also in the m-line ("DTLS/SCTP <port>") in place of "a=sctp-port".
struct SctpMap {
  int port = 0;
  std::string protocol;  // "webrtc-datachannel"
  std::optional<int> streams;
  bool operator==(const SctpMap&) const = default;
};

struct Group {
  std::string semantics;  // "BUNDLE"
  std::vector<std::string> mids;
  bool operator==(const Group&) const = default;
};

// The transport attributes, valid in a media section or (as some peers write them) at session level.
struct TransportInfo {
  std::string ice_ufrag;
  std::string ice_pwd;
  std::vector<std::string> ice_options;  // "trickle", "renomination"
  bool ice_lite = false;
  std::optional<Fingerprint> fingerprint;
  std::string setup;  // "actpass", "active", "passive", "holdconn"
  bool operator==(const TransportInfo&) const = default;
};

struct MediaSection {
  std::string media;  // "audio", "video", "application"
  int port = 9;
  std::optional<int> port_count;
  std::string protocol;              // "UDP/TLS/RTP/SAVPF", "UDP/DTLS/SCTP"
  std::vector<std::string> formats;  // payload types, or "webrtc-datachannel"
  std::string connection;            // the value of "c=", empty when absent
  std::vector<std::string> bandwidths;  // values of "b=" lines
  std::string information;              // "i="

  std::optional<std::string> mid;
  TransportInfo transport;
  std::optional<Direction> direction;
  std::string rtcp;  // "a=rtcp:" value
  bool rtcp_mux = false;
  bool rtcp_mux_only = false;
  bool rtcp_rsize = false;
  bool extmap_allow_mixed = false;
  std::vector<ExtMap> extmaps;
  std::vector<RtpMap> rtpmaps;
  std::vector<RtcpFb> rtcp_fbs;
  std::vector<Fmtp> fmtps;
  std::vector<Msid> msids;
  std::vector<SsrcGroup> ssrc_groups;
  std::vector<SsrcAttribute> ssrcs;
  std::vector<Rid> rids;
  std::string simulcast;  // "a=simulcast:" value, e.g. "send q;h;f"
  std::optional<int> sctp_port;
  std::optional<SctpMap> sctpmap;
  std::optional<uint64_t> max_message_size;
  std::vector<std::string> candidates;  // "candidate:..." values
  bool end_of_candidates = false;
  std::vector<Attribute> other;

  bool is_rtp() const { return protocol.find("RTP/") != std::string::npos; }
  bool is_sctp() const { return protocol.find("SCTP") != std::string::npos; }
  bool rejected() const { return port == 0; }
  // A data section in the older form: its m-line names the SCTP port (not "webrtc-datachannel"), or
  // it carries "a=sctpmap".
  bool legacy_sctp() const;
  // The SCTP port of a data section in either form: "a=sctp-port", else the "a=sctpmap" port, else
  // the older m-line's port; none when the section names none.
  std::optional<int> SctpPort() const;
  const RtpMap* FindRtpMap(int payload_type) const;
  // The parameters of every fmtp line for this payload type, joined with ";".
  std::string FmtpParameters(int payload_type) const;
  std::vector<std::string> RtcpFeedbacks(int payload_type) const;  // its own and "*" ones
  bool operator==(const MediaSection&) const = default;
};

struct SessionDescription {
  std::string origin = "- 0 2 IN IP4 127.0.0.1";  // the "o=" value
  std::string session_name = "-";
  std::string information;
  std::string connection;
  std::vector<std::string> bandwidths;
  std::vector<std::string> timing = {"0 0"};
  std::vector<std::string> other_lines;  // whole session-level lines we do not interpret ("u=", "e=", ...)
  std::vector<Group> groups;
  std::string msid_semantic;  // " WMS" value after "a=msid-semantic:"
  bool has_msid_semantic = false;
  bool extmap_allow_mixed = false;
  TransportInfo transport;
  std::vector<ExtMap> extmaps;
  std::optional<Direction> direction;
  std::vector<Attribute> other;
  std::vector<MediaSection> media;

  const Group* FindGroup(std::string_view semantics) const;
  // The transport attributes of a section, falling back on the session level.
  TransportInfo TransportOf(const MediaSection& section) const;
  int FindSectionByMid(std::string_view mid) const;  // -1 when absent
  bool operator==(const SessionDescription&) const = default;
};

struct ParseError {
  std::string line;
  std::string description;
};

// Lines end in "\r\n" or "\n". Returns false with `error` set on a malformed line.
bool Parse(std::string_view text, SessionDescription* out, ParseError* error);
// Always "\r\n" line ends.
std::string Write(const SessionDescription& description);

// The parameters of an fmtp text as (key, value) pairs in order; a bare token has an empty key.
std::vector<std::pair<std::string, std::string>> SplitFmtpParameters(std::string_view parameters);

}  // namespace lumeric::sdp
