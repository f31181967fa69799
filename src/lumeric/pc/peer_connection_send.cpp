// After each negotiation: the video senders that may send get a send stream over the negotiated codec
// (the answer's first that our encoders can make), its RTX payload type and the negotiated header extension ids; the others stop.
#include <charconv>

#include "lumeric/base/logging.h"
#include "lumeric/pc/media_send_controller.h"
#include "lumeric/pc/peer_connection.h"
#include "lumeric/rtp/dependency_descriptor.h"
#include "lumeric/rtp/rtp_packet.h"

namespace lumeric {
namespace {

RtpExtensionIds ExtensionIds(const std::vector<sdp::ExtMap>& extmaps) {
  RtpExtensionIds ids;
  for (const auto& e : extmaps) {
    if (e.direction == "recvonly" || e.direction == "inactive") continue;
    if (e.uri == kRtpExtMid) ids.mid = e.id;
    if (e.uri == kRtpExtRid) ids.rid = e.id;
    if (e.uri == kRtpExtRepairedRid) ids.repaired_rid = e.id;
    if (e.uri == kRtpExtAbsSendTime) ids.abs_send_time = e.id;
    if (e.uri == kRtpExtTransportSequenceNumber) ids.transport_sequence_number = e.id;
    if (e.uri == kRtpExtDependencyDescriptor) ids.dependency_descriptor = e.id;
  }
  return ids;
}

// x-google-start-bitrate (kbit/s) on the codec's fmtp line, ours (a munged offer) first.
int64_t StartBitrateBps(const sdp::MediaSection& local, const sdp::MediaSection& answer, int payload_type) {
  for (const auto* m : {&local, &answer}) {
    for (const auto& [key, value] : sdp::SplitFmtpParameters(m->FmtpParameters(payload_type))) {
      if (key != "x-google-start-bitrate") continue;
      int64_t kbps = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), kbps);
      if (ec == std::errc() && end == value.data() + value.size() && kbps > 0 && kbps < 100'000'000) return kbps * 1000;
    }
  }
  return 0;
}

}  // namespace

void PeerConnection::UpdateSending(RtpTransceiverImpl* t, const sdp::MediaSection& local,
                                   const sdp::MediaSection& answer, const std::vector<MediaFormat>& formats) {
  RtpSenderImpl* sender = t->sender_impl();
  const auto direction = t->current_direction();
  const bool sends = direction == RtpTransceiverDirection::kSendRecv || direction == RtpTransceiverDirection::kSendOnly;
  if (!sends || formats.empty() || !media_send_ || t->media_type() != MediaType::VIDEO) {
    sender->StopSend();
    return;
  }
  // The first negotiated codec our encoders can make: any format of the answer may be sent.
  VideoEncoderFactory* factory = media_.video_encoder_factory.get();
  const MediaFormat* chosen = nullptr;
  for (const auto& f : formats) {
    const SdpVideoFormat format(f.codec.name, f.codec.parameters);
    if (!factory || factory->QueryCodecSupport(format, std::nullopt).is_supported) {
      chosen = &f;
      break;
    }
  }
  if (!chosen) {
    LUM_LOG(LS_WARNING) << "No negotiated video codec can be encoded; the sender of mid " << answer.mid.value_or("")
                        << " sends nothing";
    sender->StopSend();
    return;
  }
  VideoSendSetup setup;
  setup.controller = media_send_;
  setup.encoder_factory = factory;
  setup.env = media_.env ? *media_.env : CreateEnvironment();
  setup.format = *chosen;
  setup.extensions = ExtensionIds(answer.extmaps);
  setup.mid = answer.mid.value_or("");
  setup.start_bitrate_bps = StartBitrateBps(local, answer, setup.format.codec.preferred_payload_type.value_or(-1));
  sender->StartVideoSend(setup);
}

}  // namespace lumeric
