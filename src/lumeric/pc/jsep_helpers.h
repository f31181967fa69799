// Helpers of the peer connection's offer/answer code, shared by its source files.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lumeric/api/peer_connection.h"
#include "lumeric/pc/codecs.h"
#include "lumeric/sdp/session_description.h"
#include "lumeric/transport/ice_transport.h"

namespace lumeric::jsep {

inline constexpr int kSctpPort = 5000;
inline constexpr uint64_t kMaxMessageSize = 262144;
// The most remote candidates one remote description takes, its own and trickled ones together. A
// peer has a few dozen at most (host, reflexive and relayed, each over a few interfaces); past the
// bound a candidate is refused (trickled) or left out (in the description), with a warning.
inline constexpr size_t kMaxRemoteCandidates = 1000;
inline constexpr const char* kRtpProtocol = "UDP/TLS/RTP/SAVPF";
inline constexpr const char* kSctpProtocol = "UDP/DTLS/SCTP";
// The older form of the data section, and the stream count its "a=sctpmap" names.
inline constexpr const char* kLegacySctpProtocol = "DTLS/SCTP";
inline constexpr int kLegacySctpStreams = 1024;

RTCError Error(RTCErrorType type, std::string message);
std::string StateName(PeerConnectionInterface::SignalingState s);
// Audio or video for an RTP section; nothing for other sections.
std::optional<MediaType> KindOf(const sdp::MediaSection& m);
// Retransmission, redundancy and FEC formats, which follow the codecs they protect.
bool IsRepairFormat(const std::string& name);
// The answer's (or a re-offer's) form of a section that is not used: port 0.
sdp::MediaSection Rejected(const sdp::MediaSection& like);
sdp::Direction DirectionOf(const sdp::MediaSection& m, const sdp::SessionDescription& d);
std::vector<RtpCodecParameters> ToCodecParameters(const std::vector<MediaFormat>& formats);
std::vector<RtpExtension> ToExtensions(const std::vector<sdp::ExtMap>& extmaps);
// Remote streams named by a section's msid lines (or its ssrc msid attributes); "-" names none.
std::vector<std::string> RemoteStreamIds(const sdp::MediaSection& m);
// Whether a section has msid lines or ssrc msid attributes ("-" included).
bool SignalsMsid(const sdp::MediaSection& m);

// The rids a section's "a=simulcast:" sends, in its order, each with whether it is paused ("~");
// of alternatives ("a,b") the first. Only rids the section also declares with "a=rid:<id> send".
struct SimulcastLayer {
  std::string rid;
  bool paused = false;
};
std::vector<SimulcastLayer> SimulcastSendLayers(const sdp::MediaSection& m);

// The streams a receiver of the section takes: media SSRC -> retransmission SSRC (none: unknown),
// from its SSRC lines and FID groups; of SSRC simulcast ("SIM" group) only the first layer, as with
// rid simulcast the receiver shows one.
std::map<uint32_t, std::optional<uint32_t>> ReceivedSsrcs(const sdp::MediaSection& m);

// The ICE credentials of the first section in use (all sections share one transport).
transport::IceCredentials FirstCredentials(const sdp::SessionDescription& d);

}  // namespace lumeric::jsep
