/*
 * Holds the tables of codecs and header extensions on offer and turns codec lists into SDP lines
 * and back. DefaultFormats is the source for DefaultCapabilities, which spells each retransmission
 * format out as a codec of its own. For a remote section, FormatsOf reads the formats, SameFormat
 * decides whether one equals one of ours, and WriteFormats puts a list into a section. The
 * functions keep no state, and a retransmission format travels as a number beside the codec it
 * repairs, with 0 for none.
 */
#include "lumeric/pc/codecs.h"

#include <algorithm>
#include <cctype>

#include "lumeric/rtp/rtp_packet.h"

namespace lumeric {
namespace {

bool EqualsNoCase(const std::string& a, const std::string& b) {
  // The size test comes first because std::equal walks b for the length of a. The casts are needed
  // because tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// NACK stands here twice on purpose: alone it asks for lost packets again, with PLI it asks for a
// new picture.
std::vector<RtcpFeedback> VideoFeedback() {
  return {{RtcpFeedbackType::REMB, std::nullopt},
          {RtcpFeedbackType::TRANSPORT_CC, std::nullopt},
          {RtcpFeedbackType::CCM, RtcpFeedbackMessageType::FIR},
          {RtcpFeedbackType::NACK, std::nullopt},
          {RtcpFeedbackType::NACK, RtcpFeedbackMessageType::PLI}};
}

// RTP video uses a 90 kHz clock whatever the codec, so the rate is fixed here.
MediaFormat Video(std::string name, int pt, int rtx, CodecParameterMap params) {
  MediaFormat f;
  f.codec.name = std::move(name);
  f.codec.kind = MediaType::VIDEO;
  f.codec.clock_rate = 90000;
  f.codec.preferred_payload_type = pt;
  f.codec.rtcp_feedback = VideoFeedback();
  f.codec.parameters = std::move(params);
  f.rtx_payload_type = rtx;
  return f;
}

// Leaves rtx_payload_type at 0, so audio is offered without retransmission. No channel count means
// mono.
MediaFormat Audio(std::string name, int pt, int clock, std::optional<int> channels,
                  CodecParameterMap params, std::vector<RtcpFeedback> fb = {}) {
  MediaFormat f;
  f.codec.name = std::move(name);
  f.codec.kind = MediaType::AUDIO;
  f.codec.clock_rate = clock;
  f.codec.num_channels = channels;
  f.codec.preferred_payload_type = pt;
  f.codec.parameters = std::move(params);
  f.codec.rtcp_feedback = std::move(fb);
  return f;
}

std::string Param(const CodecParameterMap& p, const std::string& key, const std::string& fallback) {
  auto it = p.find(key);
  return it == p.end() ? fallback : it->second;
}

std::string FeedbackText(const RtcpFeedback& fb) {
  std::string t;
  switch (fb.type) {
    case RtcpFeedbackType::CCM:
      t = "ccm";
      break;
    case RtcpFeedbackType::LNTF:
      t = "goog-lntf";
      break;
    case RtcpFeedbackType::NACK:
      t = "nack";
      break;
    case RtcpFeedbackType::REMB:
      t = "goog-remb";
      break;
    case RtcpFeedbackType::TRANSPORT_CC:
      t = "transport-cc";
      break;
  }
  // The message type is a suffix to the base text: NACK with PLI gives "nack pli", CCM with FIR
  // gives "ccm fir".
  if (fb.message_type == RtcpFeedbackMessageType::PLI) t += " pli";
  if (fb.message_type == RtcpFeedbackMessageType::FIR) t += " fir";
  return t;
}

// Reads the texts that FeedbackText writes, by exact match. Any other text, such as "ccm tmmbr",
// gives nullopt, and FormatsOf then leaves it out.
std::optional<RtcpFeedback> FeedbackFromText(const std::string& text) {
  if (text == "goog-remb") return RtcpFeedback{RtcpFeedbackType::REMB, std::nullopt};
  if (text == "transport-cc") return RtcpFeedback{RtcpFeedbackType::TRANSPORT_CC, std::nullopt};
  if (text == "goog-lntf") return RtcpFeedback{RtcpFeedbackType::LNTF, std::nullopt};
  if (text == "nack") return RtcpFeedback{RtcpFeedbackType::NACK, std::nullopt};
  if (text == "nack pli") return RtcpFeedback{RtcpFeedbackType::NACK, RtcpFeedbackMessageType::PLI};
  if (text == "ccm fir") return RtcpFeedback{RtcpFeedbackType::CCM, RtcpFeedbackMessageType::FIR};
  return std::nullopt;
}

}  // namespace

// Payload types must stay unique across audio and video, because bundled sections share one
// transport. The order is the order of preference in an m-line.
std::vector<MediaFormat> DefaultFormats(MediaType kind) {
  if (kind == MediaType::AUDIO) {
    return {Audio("opus", 111, 48000, 2, {{"minptime", "10"}, {"useinbandfec", "1"}},
                  {{RtcpFeedbackType::TRANSPORT_CC, std::nullopt}}),
            Audio("G722", 9, 8000, std::nullopt, {}), Audio("PCMU", 0, 8000, std::nullopt, {}),
            Audio("PCMA", 8, 8000, std::nullopt, {})};
  }
  if (kind == MediaType::VIDEO) {
    return {Video("VP8", 96, 97, {}),
            Video("VP9", 98, 99, {{"profile-id", "0"}}),
            Video("H264", 102, 103,
                  {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42e01f"}}),
            Video("H264", 104, 105,
                  {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42001f"}}),
            Video("AV1", 45, 46, {{"level-idx", "5"}, {"profile", "0"}, {"tier", "0"}})};
  }
  return {};
}

// An extension listed for both kinds has the same id in both, as bundled sections must agree: the
// mid extension is 4 in each. A new entry needs an id that is not used for another URI.
std::vector<RtpHeaderExtensionCapability> DefaultHeaderExtensions(MediaType kind) {
  auto ext = [](const char* uri, int id) {
    RtpHeaderExtensionCapability e;
    e.uri = uri;
    e.preferred_id = id;
    return e;
  };
  if (kind == MediaType::AUDIO) {
    return {ext("urn:ietf:params:rtp-hdrext:ssrc-audio-level", 1),
            ext(kRtpExtAbsSendTime, 2),
            ext(kRtpExtTransportSequenceNumber, 3),
            ext(kRtpExtMid, 4)};
  }
  if (kind == MediaType::VIDEO) {
    return {ext(kRtpExtAbsSendTime, 2),
            ext(kRtpExtTransportSequenceNumber, 3),
            ext(kRtpExtMid, 4),
            ext("http://www.webrtc.org/experiments/rtp-hdrext/playout-delay", 5),
            ext(kRtpExtRid, 10),
            ext(kRtpExtRepairedRid, 11),
            ext("urn:3gpp:video-orientation", 13),
            ext(kRtpExtDependencyDescriptor, 12)};
  }
  return {};
}

RtpCapabilities DefaultCapabilities(MediaType kind) {
  RtpCapabilities caps;
  for (auto& f : DefaultFormats(kind)) {
    caps.codecs.push_back(f.codec);
    // Each codec is followed by its own rtx entry, tied to it by apt: VP8 at 96 is followed by rtx
    // at 97 with apt=96.
    if (f.rtx_payload_type) {
      RtpCodecCapability rtx;
      rtx.name = "rtx";
      rtx.kind = kind;
      rtx.clock_rate = f.codec.clock_rate;
      rtx.preferred_payload_type = f.rtx_payload_type;
      rtx.parameters = {{"apt", std::to_string(*f.codec.preferred_payload_type)}};
      caps.codecs.push_back(std::move(rtx));
    }
  }
  caps.header_extensions = DefaultHeaderExtensions(kind);
  return caps;
}

std::string FormatParameters(const CodecParameterMap& parameters) {
  std::string out;
  for (const auto& [k, v] : parameters) {
    if (!out.empty()) out += ';';
    // A parameter with an empty key is written as its bare value, for fmtp texts that are not
    // key=value pairs. Opus gives "minptime=10;useinbandfec=1".
    out += k.empty() ? v : k + "=" + v;
  }
  return out;
}

CodecParameterMap ParseParameters(const std::string& fmtp) {
  CodecParameterMap out;
  for (auto& [k, v] : sdp::SplitFmtpParameters(fmtp)) out.emplace(k, v);  // the first value stays
  return out;
}

bool SameFormat(const RtpCodecCapability& ours, const RtpCodecCapability& theirs) {
  if (!EqualsNoCase(ours.name, theirs.name) || ours.clock_rate != theirs.clock_rate) return false;
  // A missing channel count equals 1, so "PCMU/8000" and "PCMU/8000/1" match.
  if (ours.kind == MediaType::AUDIO && ours.num_channels.value_or(1) != theirs.num_channels.value_or(1)) {
    return false;
  }
  if (EqualsNoCase(ours.name, "H264")) {
    // The profile (first two bytes of profile-level-id) and the packetization mode must agree; the
    // level may differ.
    auto profile = [](const CodecParameterMap& p) {
      // A missing profile-level-id counts as 42001f. Hex digits may come in either case, so
      // "42E034" is cut to "42e0" and matches our "42e01f" despite the other level.
      std::string id = Param(p, "profile-level-id", "42001f");
      for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return id.substr(0, 4);
    };
    // A missing packetization-mode means 0, so a remote H264 format without it does not match our
    // entries, which have mode 1.
    return profile(ours.parameters) == profile(theirs.parameters) &&
           Param(ours.parameters, "packetization-mode", "0") == Param(theirs.parameters, "packetization-mode", "0");
  }
  if (EqualsNoCase(ours.name, "VP9")) {
    return Param(ours.parameters, "profile-id", "0") == Param(theirs.parameters, "profile-id", "0");
  }
  if (EqualsNoCase(ours.name, "AV1")) {
    return Param(ours.parameters, "profile", "0") == Param(theirs.parameters, "profile", "0");
  }
  return true;
}

// Works in two passes, since an rtx format may stand before or after the one it repairs. The rtx
// formats also stay in the result as entries of their own.
std::vector<MediaFormat> FormatsOf(const sdp::MediaSection& section, MediaType kind) {
  std::vector<MediaFormat> out;
  for (const auto& pt_text : section.formats) {
    int pt = std::stoi(pt_text);  // the reader checked the m-line's payload types
    MediaFormat f;
    f.codec.kind = kind;
    f.codec.preferred_payload_type = pt;
    if (const sdp::RtpMap* map = section.FindRtpMap(pt)) {
      f.codec.name = map->encoding;
      f.codec.clock_rate = map->clock_rate;
      f.codec.num_channels = map->channels;
    } else if (pt == 0 || pt == 8) {  // static payload types may come without rtpmap
      f.codec.name = pt == 0 ? "PCMU" : "PCMA";
      f.codec.clock_rate = 8000;
    } else {
      // Without an rtpmap line the codec behind any other number is unknown, so the format is
      // skipped.
      continue;
    }
    f.codec.parameters = ParseParameters(section.FmtpParameters(pt));
    for (const auto& fb : section.RtcpFeedbacks(pt)) {
      if (auto parsed = FeedbackFromText(fb)) f.codec.rtcp_feedback.push_back(*parsed);
    }
    out.push_back(std::move(f));
  }
  // Link retransmission formats to the formats they repair.
  for (const auto& f : out) {
    if (!EqualsNoCase(f.codec.name, "rtx")) continue;
    auto apt = f.codec.parameters.find("apt");
    if (apt == f.codec.parameters.end()) continue;
    for (auto& g : out) {
      // Compared as text, so a malformed apt value matches nothing instead of throwing in a
      // conversion.
      if (std::to_string(*g.codec.preferred_payload_type) == apt->second) {
        g.rtx_payload_type = *f.codec.preferred_payload_type;
      }
    }
  }
  return out;
}

// Replaces all four lists of the section. Every format must have its payload type set.
// Retransmission lines come from rtx_payload_type alone, so a list that also holds rtx entries, as
// FormatsOf returns, would write those twice.
void WriteFormats(const std::vector<MediaFormat>& formats, sdp::MediaSection* section) {
  section->formats.clear();
  section->rtpmaps.clear();
  section->rtcp_fbs.clear();
  section->fmtps.clear();
  for (const auto& f : formats) {
    const int pt = *f.codec.preferred_payload_type;
    section->formats.push_back(std::to_string(pt));
    section->rtpmaps.push_back({pt, f.codec.name, f.codec.clock_rate.value_or(90000), f.codec.num_channels});
    for (const auto& fb : f.codec.rtcp_feedback) section->rtcp_fbs.push_back({pt, FeedbackText(fb)});
    if (!f.codec.parameters.empty()) section->fmtps.push_back({pt, FormatParameters(f.codec.parameters)});
    if (f.rtx_payload_type) {
      // The rtx number directly follows its codec on the m-line: VP9 gives "98 99" and the fmtp
      // "apt=98" for 99.
      section->formats.push_back(std::to_string(f.rtx_payload_type));
      section->rtpmaps.push_back({f.rtx_payload_type, "rtx", f.codec.clock_rate.value_or(90000), std::nullopt});
      section->fmtps.push_back({f.rtx_payload_type, "apt=" + std::to_string(pt)});
    }
  }
}

}  // namespace lumeric
