// What this library offers and accepts: codecs and RTP header extensions per media kind, and the
// matching of a remote format against them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lumeric/api/rtp_parameters.h"
#include "lumeric/sdp/session_description.h"

namespace lumeric {

// One format of an m-line: a codec with its payload type, feedback and parameters, plus the payload
// type of its retransmission format (0 when none).
struct MediaFormat {
  RtpCodecCapability codec;  // preferred_payload_type is the payload type
  int rtx_payload_type = 0;
};

std::vector<MediaFormat> DefaultFormats(MediaType kind);
std::vector<RtpHeaderExtensionCapability> DefaultHeaderExtensions(MediaType kind);
RtpCapabilities DefaultCapabilities(MediaType kind);

// The fmtp text of a codec's parameters ("k=v;k=v", keys in order).
std::string FormatParameters(const CodecParameterMap& parameters);
CodecParameterMap ParseParameters(const std::string& fmtp);

// Whether a codec of ours and one read from an m-line are the same format: name (any case), clock
// rate, channels and, for H.264, profile and packetization mode; for VP9 and AV1 the profile.
bool SameFormat(const RtpCodecCapability& ours, const RtpCodecCapability& theirs);

// The formats of a section as codecs (retransmission, redundancy and FEC formats included), in
// m-line order.
std::vector<MediaFormat> FormatsOf(const sdp::MediaSection& section, MediaType kind);

// Writes formats into a section: the m-line's payload types, rtpmap, rtcp-fb and fmtp lines.
void WriteFormats(const std::vector<MediaFormat>& formats, sdp::MediaSection* section);

}  // namespace lumeric
