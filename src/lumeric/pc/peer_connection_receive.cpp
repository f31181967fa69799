// After each negotiation: the video receivers that may receive get their streams over the negotiated
// codecs our decoders can decode, the remote SSRCs (with their retransmission SSRCs from "FID" groups),
// the negotiated feedback and header extension ids; the others stop.
#include <cctype>

#include "lumeric/base/logging.h"
#include "lumeric/pc/jsep_helpers.h"
#include "lumeric/pc/media_receive_controller.h"
#include "lumeric/pc/peer_connection.h"
#include "lumeric/pc/remote_audio_track.h"
#include "lumeric/pc/remote_video_track.h"
#include "lumeric/rtp/rtp_packet.h"

namespace lumeric {
namespace {

constexpr char kPlayoutDelayUri[] = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

// Zero means "not negotiated", which works as a marker because RTP extension ids start at 1. The
// URI must match exactly, and the first entry that is not inactive wins.
int ExtensionId(const std::vector<sdp::ExtMap>& extmaps, const char* uri) {
  for (const auto& e : extmaps) {
    if (e.uri == uri && e.direction != "inactive") return e.id;
  }
  return 0;
}

// Both optionals are compared whole, so asking with nullopt matches plain "nack" only. An entry
// for "nack pli" carries a message type and does not count as plain NACK.
bool HasFeedback(const RtpCodecCapability& codec, RtcpFeedbackType type, std::optional<RtcpFeedbackMessageType> message) {
  for (const auto& fb : codec.rtcp_feedback) {
    if (fb.type == type && fb.message_type == message) return true;
  }
  return false;
}

}  // namespace

// Sorts the negotiated formats into one Opus payload type and a map of the other codecs, then
// hands the controller a complete setup under the mid. UpdateReceiving calls it with a controller
// present and has already worked out receives from the current direction.
void PeerConnection::UpdateAudioReceiving(RtpTransceiverImpl* t, const sdp::MediaSection& remote,
                                          const sdp::MediaSection& answer, const std::vector<MediaFormat>& formats,
                                          bool receives) {
  const std::string mid = answer.mid.value_or("");
  auto* track = dynamic_cast<RemoteAudioTrack*>(t->receiver_impl()->track().get());
  // Opus, and G.722 and G.711 where negotiated.
  AudioReceiverSetup setup;
  // Stays -1 until an Opus format is found. Zero could not mark this, since it is a valid payload
  // type (PCMU's static one).
  setup.payload_type = -1;
  bool nack = false;
  for (const auto& f : formats) {
    if (!f.codec.preferred_payload_type) continue;
    const int pt = *f.codec.preferred_payload_type;
    std::string name = f.codec.name;
    // Codec names are case-insensitive in SDP, so "opus" and "OPUS" must compare equal. The cast
    // to unsigned char is needed because toupper is undefined for negative char values.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Only the first Opus format is taken; a second one falls through to the continue below. With
    // opus 111, G722 9 and PCMU 0, payload_type becomes 111 and the map holds 9 and 0.
    if (name == "OPUS" && setup.payload_type < 0) {
      setup.payload_type = pt;
    } else if (name == "G722" || name == "PCMU" || name == "PCMA") {
      setup.other_payload_types[pt] = name;
    } else {
      continue;
    }
    // Skipped formats never get here, so NACK is on if at least one codec we can decode negotiated
    // it.
    nack |= HasFeedback(f.codec, RtcpFeedbackType::NACK, std::nullopt);
  }
  const bool decodable = setup.payload_type >= 0 || !setup.other_payload_types.empty();
  // The receiver is removed in all three cases, which also ends one left from an earlier
  // negotiation. Only the codec case is logged, since not receiving is an ordinary outcome.
  if (!receives || !track || !decodable) {
    if (receives && track && !decodable)
      LUM_LOG(LS_WARNING) << "No negotiated audio codec can be decoded; the receiver of mid " << mid << " receives nothing";
    media_receive_->RemoveReceiver(mid);
    return;
  }
  setup.mid = mid;
  // Only the media SSRC of each pair is kept; the audio setup has no place for a retransmission
  // SSRC.
  for (const auto& [ssrc, rtx] : jsep::ReceivedSsrcs(remote)) setup.ssrcs.push_back(ssrc);
  setup.nack = nack;
  const auto& our_ssrcs = t->sender_impl()->ssrcs();
  setup.local_ssrc = our_ssrcs.empty() ? 1 : our_ssrcs.front().first;
  setup.mid_extension_id = ExtensionId(answer.extmaps, kRtpExtMid);
  setup.transport_sequence_extension_id = ExtensionId(answer.extmaps, kRtpExtTransportSequenceNumber);
  // The two callbacks below hold a counted reference, so the track outlives its receiver for as
  // long as the controller keeps them.
  scoped_refptr<RemoteAudioTrack> held(track);
  // Asked at call time, so disabling or ending the track takes effect without a new negotiation.
  setup.output.enabled = [held] { return held->playing(); };
  setup.output.deliver = [held](const int16_t* samples, size_t frames) { held->Deliver(samples, frames); };
  auto* receiver = t->receiver_impl();
  // The receiver stores the callback, so a weak pointer keeps it from prolonging the controller's
  // life. Once the controller is gone, the callback does nothing.
  std::weak_ptr<MediaReceiveController> controller = media_receive_;
  receiver->set_on_transformer([controller, mid](scoped_refptr<FrameTransformerInterface> transformer) {
    if (auto c = controller.lock()) c->SetAudioFrameTransformer(mid, std::move(transformer));
  });
  // Replays a transformer that was set before this negotiation. The callback is registered first,
  // so one set in between is not missed, though it may be delivered twice.
  if (auto transformer = receiver->frame_transformer()) media_receive_->SetAudioFrameTransformer(mid, transformer);
  media_receive_->SetAudioReceiver(std::move(setup));
}

// Runs for one media section and either replaces the receiver under its mid or removes it. Audio
// is passed on to UpdateAudioReceiving, and kinds other than audio and video are left alone.
void PeerConnection::UpdateReceiving(RtpTransceiverImpl* t, const sdp::MediaSection& remote,
                                     const sdp::MediaSection& answer, const std::vector<MediaFormat>& formats) {
  if (!media_receive_) return;
  const std::string mid = answer.mid.value_or("");
  RtpReceiverImpl* receiver = t->receiver_impl();
  const auto direction = t->current_direction();
  // A direction not negotiated yet is an empty optional, which equals neither value and so counts
  // as not receiving.
  const bool receives = direction == RtpTransceiverDirection::kSendRecv || direction == RtpTransceiverDirection::kRecvOnly;
  if (t->media_type() == MediaType::AUDIO) {
    UpdateAudioReceiving(t, remote, answer, formats, receives);
    return;
  }
  if (t->media_type() != MediaType::VIDEO) return;
  auto* track = dynamic_cast<RemoteVideoTrack*>(receiver->track().get());
  if (!receives || formats.empty() || !track) {
    media_receive_->RemoveReceiver(mid);
    return;
  }
  VideoReceiverSetup setup;
  setup.mid = mid;
  setup.ssrcs = jsep::ReceivedSsrcs(remote);
  setup.mid_extension_id = ExtensionId(answer.extmaps, kRtpExtMid);
  setup.rid_extension_id = ExtensionId(answer.extmaps, kRtpExtRid);
  setup.repaired_rid_extension_id = ExtensionId(answer.extmaps, kRtpExtRepairedRid);
  // Of simulcast layers the first the sender lists that is not paused (else the first).
  const std::vector<jsep::SimulcastLayer> layers = jsep::SimulcastSendLayers(remote);
  // With layers h (paused), m and l in that order, m is picked. If all three are paused, the line
  // after the loop falls back to h.
  for (const auto& layer : layers) {
    if (!layer.paused) {
      setup.picked_rid = layer.rid;
      break;
    }
  }
  if (setup.picked_rid.empty() && !layers.empty()) setup.picked_rid = layers.front().rid;
  setup.transport_sequence_extension_id = ExtensionId(answer.extmaps, kRtpExtTransportSequenceNumber);
  VideoReceiveStreamConfig& config = setup.stream;
  VideoDecoderFactory* factory = media_.video_decoder_factory.get();
  bool nack = false, pli = false, fir = false;
  // Collects each decodable format as a decoder and merges their feedback. Formats we cannot
  // decode add neither payload types nor feedback.
  for (const auto& f : formats) {
    const SdpVideoFormat format(f.codec.name, f.codec.parameters);
    // Without a decoder factory no format passes, so the receiver is removed below.
    if (!factory || !factory->QueryCodecSupport(format, false).is_supported) continue;
    const int pt = f.codec.preferred_payload_type.value_or(-1);
    config.decoders.push_back({pt, format});
    // Maps retransmission to media payload type, so 97 repairing 96 is stored as 97 -> 96. Zero
    // means the format has no RTX.
    if (f.rtx_payload_type) config.rtx_payload_types[f.rtx_payload_type] = pt;
    nack |= HasFeedback(f.codec, RtcpFeedbackType::NACK, std::nullopt);
    pli |= HasFeedback(f.codec, RtcpFeedbackType::NACK, RtcpFeedbackMessageType::PLI);
    fir |= HasFeedback(f.codec, RtcpFeedbackType::CCM, RtcpFeedbackMessageType::FIR);
  }
  if (config.decoders.empty()) {
    LUM_LOG(LS_WARNING) << "No negotiated video codec can be decoded; the receiver of mid " << mid
                        << " receives nothing";
    media_receive_->RemoveReceiver(mid);
    return;
  }
  config.nack = nack;
  config.pli = pli;
  config.fir = fir;
  config.playout_delay_extension_id = ExtensionId(answer.extmaps, kPlayoutDelayUri);
  config.dependency_descriptor_extension_id = ExtensionId(answer.extmaps, kRtpExtDependencyDescriptor);
  config.decoder_factory = media_.video_decoder_factory;
  // Uses the environment shared through the media dependencies if one was given; otherwise this
  // receiver gets its own.
  config.env = media_.env ? *media_.env : CreateEnvironment();
  const auto& our_ssrcs = t->sender_impl()->ssrcs();
  config.local_ssrc = our_ssrcs.empty() ? 1 : our_ssrcs.front().first;
  TransportController* transport = transport_.get();
  config.send_rtcp = [transport](std::vector<uint8_t> packet) { transport->SendRtcp(std::move(packet)); };
  config.renderer = track;
  std::weak_ptr<MediaReceiveController> controller = media_receive_;
  receiver->set_on_transformer([controller, mid](scoped_refptr<FrameTransformerInterface> transformer) {
    if (auto c = controller.lock()) c->SetFrameTransformer(mid, std::move(transformer));
  });
  // The streams decode only while the track has a sink; told before they are made.
  track->SetOnSinksChanged([controller, mid](bool has_sinks) {
    if (auto c = controller.lock()) c->SetVideoDecoding(mid, has_sinks);
  });
  media_receive_->SetVideoReceiver(std::move(setup));
  if (auto transformer = receiver->frame_transformer()) media_receive_->SetFrameTransformer(mid, transformer);
}

}  // namespace lumeric
