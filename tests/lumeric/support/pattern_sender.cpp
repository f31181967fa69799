/*
 * Connect runs one complete negotiation from the calling thread and stops at the first failing
 * step, returning its name and message. The order is fixed: the transceiver and its codec
 * preferences shape the offer, the offer is edited before either side applies it, and candidates
 * are exchanged once both descriptions are in place. The stats are read through the transceiver
 * that Connect stores.
 */
#include "pattern_sender.h"

#include "description_steps.h"
#include "lumeric/pc/rtp_transceiver_impl.h"

namespace lumeric::testing {

namespace {

// Adds "x-google-start-bitrate" to the fmtp lines of `codec`'s payload types.
std::string WithStartBitrate(const std::string& sdp, const std::string& codec, int kbps) {
  // A codec may have several payload types, so all are collected first. In "a=rtpmap:96 VP8/90000"
  // the prefix is 9 characters and the space is at 11, which leaves the 2 characters "96".
  // Comparing with "VP8/" demands the whole codec name.
  std::vector<std::string> payload_types;
  for (size_t at = sdp.find("a=rtpmap:"); at != std::string::npos; at = sdp.find("a=rtpmap:", at + 1)) {
    const size_t space = sdp.find(' ', at);
    if (space != std::string::npos && sdp.compare(space + 1, codec.size() + 1, codec + "/") == 0)
      payload_types.push_back(sdp.substr(at + 9, space - at - 9));
  }
  std::string out = sdp;
  for (const std::string& pt : payload_types) {
    // The space after the number keeps payload type 9 from matching "a=fmtp:96". A type without an
    // fmtp line gets no bitrate.
    const size_t line = out.find("a=fmtp:" + pt + " ");
    const size_t end = line == std::string::npos ? line : out.find("\r\n", line);
    if (end != std::string::npos) out.insert(end, ";x-google-start-bitrate=" + std::to_string(kbps));
  }
  return out;
}

}  // namespace

std::string PatternSender::Connect(velmora::e2e::BrowserHarness& h, const std::string& chromium_pc,
                                   const std::string& page, const std::string& codec,
                                   const RtpEncodingParameters& encoding, int start_bitrate_kbps,
                                   std::chrono::milliseconds timeout) {
  h.call("create_pc", {{"pc", chromium_pc}, {"page", page}});
  RtpTransceiverInit init;
  init.direction = RtpTransceiverDirection::kSendOnly;
  init.send_encodings = {encoding};
  auto added = peer.pc->AddTransceiver(peer.factory->CreateVideoTrack(source, "pattern"), init);
  if (!added.ok()) return "AddTransceiver: " + added.error().message();
  transceiver = added.value();
  std::vector<RtpCodecCapability> codecs;
  for (const RtpCodecCapability& c : peer.factory->GetRtpSenderCapabilities(MediaType::VIDEO).codecs)
    if (c.name == codec || c.name == "rtx") codecs.push_back(c);
  if (RTCError e = transceiver->SetCodecPreferences(codecs); !e.ok()) return "SetCodecPreferences: " + e.message();

  std::string error;
  std::string offer = CreateDescription(*peer.pc, true, {}, &error);
  if (!error.empty()) return "offer: " + error;
  // The edit comes before our own apply, so both sides work from the same offer text.
  if (start_bitrate_kbps > 0) offer = WithStartBitrate(offer, codec, start_bitrate_kbps);
  if (RTCError e = ApplyDescription(*peer.pc, SdpType::kOffer, offer, true); !e.ok()) return "offer: " + e.message();
  h.call("set_remote_description", {{"pc", chromium_pc}, {"description", {{"type", "offer"}, {"sdp", offer}}}});
  // The harness returns the answer Chromium applied, which becomes our remote description.
  const auto answer = h.call("set_local_description", {{"pc", chromium_pc}});
  if (RTCError e = ApplyDescription(*peer.pc, SdpType::kAnswer, std::string(answer.at("sdp").as_string()), false);
      !e.ok())
    return "answer: " + e.message();
  if (!WaitConnectedWithChromium(peer, h, chromium_pc, timeout)) return "not connected in time";
  return "";
}

std::optional<VideoSendStream::Stats> PatternSender::stats() const {
  // Empty until Connect has added the transceiver.
  if (!transceiver) return std::nullopt;
  return static_cast<RtpSenderImpl*>(transceiver->sender().get())->video_send_stats();
}

}  // namespace lumeric::testing
