// Making offers and answers from the transceivers, the data channels and the last descriptions.
#include "lumeric/pc/peer_connection.h"

#include <algorithm>
#include <type_traits>

#include "lumeric/base/crypto_random.h"
#include "lumeric/base/logging.h"
#include "lumeric/pc/connection_state.h"
#include "lumeric/pc/jsep_helpers.h"
#include "lumeric/sdp/candidate.h"

namespace lumeric {

using namespace jsep;

// Takes the current session version and raises the counter, so a description that is built and
// then dropped still uses up a number: with the counter at 2, this one carries 2 and the next gets
// 3.
sdp::SessionDescription PeerConnection::NewDescription() {
  sdp::SessionDescription d;
  d.origin = "- " + std::to_string(session_id_) + " " + std::to_string(session_version_++) + " IN IP4 127.0.0.1";
  d.extmap_allow_mixed = true;
  d.has_msid_semantic = true;
  d.msid_semantic = " WMS";
  return d;
}

// Skips numbers already in use: with next_mid_ at 0 and "0" and "1" taken, it returns "2" and
// leaves 3. The mid is reserved at once, so a second new section in the same offer can't get it
// too.
std::string PeerConnection::AllocateMid() {
  while (used_mids_.count(std::to_string(next_mid_))) ++next_mid_;
  std::string mid = std::to_string(next_mid_++);
  used_mids_.insert(mid);
  return mid;
}

// Call this after WriteFormats, because the rtx check below reads the section's rtpmaps. A sender
// without a track is announced under its own id.
void PeerConnection::AddSendAttributes(RtpTransceiverImpl* t, sdp::MediaSection* m) const {
  auto* sender = t->sender_impl();
  auto track = sender->track();
  const std::string track_id = track ? track->id() : sender->id();
  auto stream_ids = sender->stream_ids();
  if (stream_ids.empty()) {
    m->msids.push_back({"-", track_id});
  } else {
    for (const auto& s : stream_ids) m->msids.push_back({s, track_id});
  }
  auto params = sender->GetParameters();
  if (params.encodings.size() > 1) {
    // rid-based simulcast: the layers are named, not numbered.
    std::string names;
    for (const auto& e : params.encodings) {
      m->rids.push_back({e.rid, "send", ""});
      names += (names.empty() ? "" : ";") + e.rid;
    }
    // Rids "h" and "l" give "send h;l". Returning here leaves the SSRC lines out of a simulcast
    // section.
    m->simulcast = "send " + names;
    return;
  }
  // With a single encoding only the first SSRC pair is announced, and the list must not be empty.
  // The SSRC-level msid names just the first stream, while the section's msids above list them
  // all.
  const auto& [media, rtx] = sender->ssrcs().front();
  const std::string msid = (stream_ids.empty() ? std::string("-") : stream_ids.front()) + " " + track_id;
  bool has_rtx = false;
  for (const auto& rm : m->rtpmaps) has_rtx |= rm.encoding == "rtx";
  // The repair SSRC is announced only if the section really lists an rtx format; otherwise the
  // loop below sees 0 in its place and skips it. The media SSRC comes first in the FID group.
  if (rtx && has_rtx) m->ssrc_groups.push_back({"FID", {media, rtx}});
  for (uint32_t ssrc : {media, has_rtx ? rtx : 0u}) {
    if (!ssrc) continue;
    m->ssrcs.push_back({ssrc, "cname", sender->cname(), true});
    m->ssrcs.push_back({ssrc, "msid", msid, true});
  }
}

// Sections of one description are given the same credentials and fingerprint, since they all run
// over the one transport_.
sdp::TransportInfo PeerConnection::LocalTransport(const transport::IceCredentials& creds, const std::string& setup) const {
  sdp::TransportInfo t;
  t.ice_ufrag = creds.ufrag;
  t.ice_pwd = creds.pwd;
  t.ice_options = {"trickle"};
  t.fingerprint = transport_->local_fingerprint();
  t.setup = setup;
  return t;
}

sdp::MediaSection PeerConnection::RtpSection(RtpTransceiverImpl* t, const std::string& mid, sdp::Direction direction,
                                             const transport::IceCredentials& creds, const std::string& setup) const {
  sdp::MediaSection m;
  m.media = MediaTypeToString(t->media_type());
  m.port = 9;
  m.protocol = kRtpProtocol;
  m.connection = "IN IP4 0.0.0.0";
  m.rtcp = "9 IN IP4 0.0.0.0";
  m.transport = LocalTransport(creds, setup);
  m.mid = mid;
  m.direction = direction;
  m.rtcp_mux = true;
  m.rtcp_rsize = true;
  // Formats already negotiated for this mid win over the transceiver's own list, so a later offer
  // keeps the payload types in use.
  auto negotiated = negotiated_formats_.find(mid);
  WriteFormats(negotiated != negotiated_formats_.end() ? negotiated->second : t->OfferedFormats(), &m);
  for (const auto& e : DefaultHeaderExtensions(t->media_type())) {
    m.extmaps.push_back({e.preferred_id.value_or(0), "", e.uri, ""});
  }
  if (sdp::Sends(direction)) AddSendAttributes(t, &m);
  return m;
}

sdp::MediaSection PeerConnection::DataSection(const std::string& mid, const transport::IceCredentials& creds,
                                              const std::string& setup, bool legacy, int port) const {
  sdp::MediaSection m;
  m.media = "application";
  m.port = 9;
  m.connection = "IN IP4 0.0.0.0";
  m.transport = LocalTransport(creds, setup);
  m.mid = mid;
  // The two forms put the port in different places: for port 5000 the older one writes "5000" as
  // the format and repeats it in the sctpmap, while the newer one names the protocol as the format
  // and uses sctp_port.
  if (legacy) {
    m.protocol = kLegacySctpProtocol;
    m.formats = {std::to_string(port)};
    m.sctpmap = sdp::SctpMap{port, "webrtc-datachannel", kLegacySctpStreams};
  } else {
    m.protocol = kSctpProtocol;
    m.formats = {"webrtc-datachannel"};
    m.sctp_port = port;
  }
  m.max_message_size = kMaxMessageSize;
  return m;
}

// Building an offer changes state: it can add transceivers, reserve mids and use up a session
// version. Receiving transceivers are added first so that the section loops below pick them up.
RTCErrorOr<std::unique_ptr<sdp::SessionDescription>> PeerConnection::BuildOffer(const RTCOfferAnswerOptions& options) {
  // offer_to_receive_* = 1 asks for a receiving transceiver of that kind when none receives.
  for (auto [kind, wanted] : {std::pair{MediaType::AUDIO, options.offer_to_receive_audio},
                              std::pair{MediaType::VIDEO, options.offer_to_receive_video}}) {
    // Any value from 1 up adds at most one transceiver, and none if one of that kind already
    // receives; 2 doesn't add two.
    if (wanted < 1) continue;
    bool receives = false;
    for (const auto& t : transceivers_) {
      if (t->media_type() == kind && !t->stopping() && sdp::Receives(ToSdp(t->direction()))) receives = true;
    }
    if (!receives) {
      RtpTransceiverInit init;
      init.direction = RtpTransceiverDirection::kRecvOnly;
      AddTransceiverInternal(kind, nullptr, init, false);
    }
  }
  // Only the offered direction is altered, not the transceiver's. With a receive option of 0,
  // sendrecv is offered as sendonly.
  auto direction_for = [&](RtpTransceiverImpl* t) {
    sdp::Direction d = ToSdp(t->direction());
    int receive = t->media_type() == MediaType::AUDIO ? options.offer_to_receive_audio : options.offer_to_receive_video;
    // 0 takes the receive direction off: a receive-only transceiver is offered inactive.
    if (receive == 0) d = sdp::MakeDirection(sdp::Sends(d), false);
    return d;
  };

  transport::IceCredentials creds = transport_->LocalCredentials(options.ice_restart);
  // Leaves the choice of DTLS role to the answering side.
  const std::string setup = "actpass";
  auto d = std::make_unique<sdp::SessionDescription>(NewDescription());

  // Sections already negotiated keep their place; new ones follow.
  const SessionDescriptionInterface* previous =
      pending_local_ ? pending_local_.get() : current_local_ ? current_local_.get()
                                                             : (pending_remote_ ? pending_remote_.get() : current_remote_.get());
  // Transceivers that got a section from the previous description are recorded here, so the loop
  // over transceivers_ doesn't give them a second one.
  std::set<const RtpTransceiverImpl*> placed;
  bool data_placed = false;
  if (previous) {
    // Each pass adds exactly one section, so every old section keeps its index.
    for (const auto& old : previous->description().media) {
      const std::string mid = old.mid.value_or("");
      if (data_mid_ && mid == *data_mid_ && old.is_sctp()) {
        // A data section negotiated in the older form stays in it, with its port.
        d->media.push_back(old.legacy_sctp() ? DataSection(mid, creds, setup, true, old.SctpPort().value_or(kSctpPort))
                                             : DataSection(mid, creds, setup, false, kSctpPort));
        data_placed = true;
        continue;
      }
      RtpTransceiverImpl* t = TransceiverForMid(mid);
      // A section without a usable transceiver becomes a rejected one instead of being dropped,
      // which would shift the sections after it.
      if (!t || t->stopped() || t->stopping()) {
        if (t) placed.insert(t);
        d->media.push_back(Rejected(old));
        continue;
      }
      placed.insert(t);
      d->media.push_back(RtpSection(t, mid, direction_for(t), creds, setup));
    }
  }
  for (const auto& t : transceivers_) {
    if (placed.count(t.get()) || t->stopped() || t->stopping()) continue;
    auto mid = t->pending_mid();
    // The mid is stored on the transceiver, so another offer made before this one is applied finds
    // it again and doesn't reserve a new one.
    if (!mid) {
      mid = AllocateMid();
      t->SetPendingMid(*mid);
    }
    d->media.push_back(RtpSection(t.get(), *mid, direction_for(t.get()), creds, setup));
  }
  // Reached when the previous description gave no data section. An earlier data mid is reused if
  // there is one, and the pending mid is kept for later offers.
  if (!data_placed && (!data_channels_.empty() || data_mid_)) {
    if (!pending_data_mid_) pending_data_mid_ = data_mid_ ? *data_mid_ : AllocateMid();
    d->media.push_back(DataSection(*pending_data_mid_, creds, setup, false, kSctpPort));
  }
  // Live sections 0 and 2 with 1 rejected give "BUNDLE 0 2". With no live section the group is
  // left out.
  sdp::Group bundle{"BUNDLE", {}};
  for (const auto& m : d->media) {
    if (!m.rejected()) bundle.mids.push_back(*m.mid);
  }
  if (!bundle.mids.empty()) d->groups.push_back(std::move(bundle));
  return d;
}

// Needs pending_remote_ to be set. Every offered section gets exactly one section in the answer,
// in the same order, since the two are matched by position; what can't be accepted is rejected in
// place.
RTCErrorOr<std::unique_ptr<sdp::SessionDescription>> PeerConnection::BuildAnswer() {
  const auto& offer = pending_remote_->description();
  // A remote ICE restart (new credentials) asks for new credentials of ours as well.
  // (Once: a second answer to the same offer carries the same new credentials.)
  transport::IceCredentials creds = transport_->LocalCredentials(remote_restart_pending_);
  remote_restart_pending_ = false;
  auto d = std::make_unique<sdp::SessionDescription>(NewDescription());
  for (const auto& rm : offer.media) {
    const auto remote_transport = offer.TransportOf(rm);
    // A DTLS role that is already settled is kept. Otherwise we take the client role unless the
    // offer claims it: "actpass" is answered "active", and "active" is answered "passive".
    std::string setup = dtls_client_ ? (*dtls_client_ ? "active" : "passive")
                                     : (remote_transport.setup == "active" ? "passive" : "active");
    const std::string mid = rm.mid.value_or("");
    if (rm.rejected()) {
      d->media.push_back(Rejected(rm));
      continue;
    }
    if (rm.is_sctp() && rm.media == "application") {
      // The answer keeps the offer's form; in the older form it takes the offer's port as well.
      if (rm.legacy_sctp()) {
        d->media.push_back(DataSection(mid, creds, setup, true, rm.SctpPort().value_or(kSctpPort)));
      } else {
        d->media.push_back(DataSection(mid, creds, setup, false, kSctpPort));
      }
      continue;
    }
    auto kind = KindOf(rm);
    // No transceiver is created here: one must already carry the offered mid, or the section is
    // rejected, as is one of an unknown kind.
    RtpTransceiverImpl* t = kind ? TransceiverForMid(mid) : nullptr;
    if (!t || t->stopping() || t->stopped()) {
      d->media.push_back(Rejected(rm));
      continue;
    }
    // Formats: the offer's payload types and order, restricted to what we support (in our preference
    // order when preferences are set).
    const auto theirs = FormatsOf(rm, *kind);
    std::vector<MediaFormat> ours = t->OfferedFormats();
    std::vector<MediaFormat> chosen;
    // Starts from the remote format, so the offer's payload type is kept, then narrows it to what
    // both sides have. If the offer lists nack and pli feedback and we list only nack, nack
    // remains; the rtx payload type is cleared when our format has none.
    auto add_matching = [&](const MediaFormat& remote_format, const MediaFormat& local) {
      MediaFormat f = remote_format;
      std::vector<RtcpFeedback> fb;
      for (const auto& x : remote_format.codec.rtcp_feedback) {
        if (std::find(local.codec.rtcp_feedback.begin(), local.codec.rtcp_feedback.end(), x) !=
            local.codec.rtcp_feedback.end()) {
          fb.push_back(x);
        }
      }
      f.codec.rtcp_feedback = fb;
      if (!local.rtx_payload_type) f.rtx_payload_type = 0;
      chosen.push_back(std::move(f));
    };
    if (t->codec_preferences().empty()) {
      // The offer's order drives the outer loop, and the break adds each remote format once even
      // if several of ours match. Repair formats aren't chosen by themselves; the rtx payload type
      // travels with its media format.
      for (const auto& rf : theirs) {
        if (IsRepairFormat(rf.codec.name)) continue;
        for (const auto& lf : ours) {
          if (SameFormat(lf.codec, rf.codec)) {
            add_matching(rf, lf);
            break;
          }
        }
      }
    } else {
      // Here our order leads: an offer of VP8 as 96 and H264 as 98, with H264 preferred, gives 98,
      // 96. There is no break, so one local format can take several remote ones, and the payload
      // type check stops a remote format from being added twice.
      for (const auto& lf : ours) {
        for (const auto& rf : theirs) {
          if (IsRepairFormat(rf.codec.name) || !SameFormat(lf.codec, rf.codec)) continue;
          bool dup = false;
          for (const auto& c : chosen) dup |= c.codec.preferred_payload_type == rf.codec.preferred_payload_type;
          if (!dup) add_matching(rf, lf);
        }
      }
    }
    if (chosen.empty()) {
      d->media.push_back(Rejected(rm));
      continue;
    }
    const sdp::Direction remote_dir = DirectionOf(rm, offer);
    const sdp::Direction ours_dir = ToSdp(t->direction());
    // We send only if the remote side receives, and receive only if it sends: a sendonly offer met
    // by a sendrecv transceiver is answered recvonly.
    const sdp::Direction dir = sdp::MakeDirection(sdp::Sends(ours_dir) && sdp::Receives(remote_dir),
                                                  sdp::Receives(ours_dir) && sdp::Sends(remote_dir));
    // Built as inactive so that RtpSection leaves out the send attributes. They are added further
    // down, once the chosen formats are written and the rtx check can see them.
    sdp::MediaSection m = RtpSection(t, mid, sdp::Direction::kInactive, creds, setup);
    WriteFormats(chosen, &m);
    // The default ids are replaced by the offer's, because both sides must use the same id for an
    // extension. Those we don't support are dropped.
    m.extmaps.clear();
    const auto supported = DefaultHeaderExtensions(*kind);
    for (const auto& e : rm.extmaps) {
      for (const auto& s : supported) {
        if (s.uri == e.uri) m.extmaps.push_back({e.id, "", e.uri, ""});
      }
    }
    m.direction = dir;
    if (sdp::Sends(dir)) AddSendAttributes(t, &m);
    // Offered simulcast is taken: every layer is received (the receiver picks the one it shows).
    if (sdp::Receives(dir) && m.simulcast.empty()) {
      std::string names;
      for (const auto& layer : jsep::SimulcastSendLayers(rm)) {
        m.rids.push_back({layer.rid, "recv", ""});
        // A paused layer is marked with "~": "h" and a paused "l" give "recv h;~l".
        names += (names.empty() ? "" : ";") + std::string(layer.paused ? "~" : "") + layer.rid;
      }
      if (!names.empty()) m.simulcast = "recv " + names;
    }
    d->media.push_back(std::move(m));
  }
  // The answer bundles only what the offer bundled, in the offer's order and without rejected
  // sections: 0 1 2 with 1 rejected becomes 0 2. An offer without the group gets an answer without
  // it.
  if (const sdp::Group* offered_bundle = offer.FindGroup("BUNDLE")) {
    sdp::Group bundle{"BUNDLE", {}};
    for (const auto& mid : offered_bundle->mids) {
      int i = d->FindSectionByMid(mid);
      if (i >= 0 && !d->media[i].rejected()) bundle.mids.push_back(mid);
    }
    if (!bundle.mids.empty()) d->groups.push_back(std::move(bundle));
  }
  return d;
}

}  // namespace lumeric
