// Offer/answer steps for tests that drive a peer connection from their own thread: each call waits
// for its completion (description operations of an idle connection complete inside the call).
#pragma once

#include <string>

#include "lumeric/api/peer_connection.h"

namespace lumeric::testing {

// The SDP text of a new offer or answer, or "" with `error` set.
std::string CreateDescription(PeerConnectionInterface& pc, bool offer,
                              const PeerConnectionInterface::RTCOfferAnswerOptions& options, std::string* error);

// Parses and applies a description, locally or as the remote one.
RTCError ApplyDescription(PeerConnectionInterface& pc, SdpType type, const std::string& sdp, bool local);

void ReplaceAll(std::string& text, const std::string& from, const std::string& to);
// Takes out of an SDP text every line that contains `part` (e.g. " nack pli", so that only FIR is
// left for key frame requests).
void RemoveLinesContaining(std::string& sdp, const std::string& part);
// The room session's munging of an offer: "x-google-start-bitrate" on the fmtp lines of the H.264
// format it offers (profile-level-id 42e01f); nothing where `kbps` is 0 or less.
void AddH264StartBitrate(std::string& sdp, int kbps);

// What the room session puts into its first offer: the data channels "_reliable" (ordered),
// "_lossy" and "_data_track" (unordered, no retransmissions) and three receive-only audio and three
// receive-only video sections.
struct SessionChannels {
  scoped_refptr<DataChannelInterface> reliable, lossy, data_track;
};
SessionChannels AddSessionChannelsAndReceivers(PeerConnectionInterface& pc);

}  // namespace lumeric::testing
