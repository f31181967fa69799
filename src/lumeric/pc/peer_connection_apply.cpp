// Applying local and remote descriptions: checks, mids, transceivers, receivers and the transport.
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

// Linear search over the transceivers. One that holds no mid yet cannot match, so a transceiver is
// found here only after SetMid has run for it. The pointer is borrowed: transceivers_ keeps the
// reference, and a remote rollback may erase the entry.
RtpTransceiverImpl* PeerConnection::TransceiverForMid(const std::string& mid) const {
  for (const auto& t : transceivers_) {
    if (t->mid() == mid) return t.get();
  }
  return nullptr;
}

// The first failed check ends the scan. ApplyRemote calls this before it changes anything, so a
// refused description leaves transceivers and transport as they were. Later steps dereference each
// section's mid without a test and rely on the check here.
RTCError PeerConnection::ValidateRemote(const sdp::SessionDescription& d, SdpType type) const {
  const std::string what = std::string("Failed to set remote ") + SdpTypeToString(type) + " sdp: ";
  std::set<std::string> mids;
  for (const auto& m : d.media) {
    if (!m.mid || m.mid->empty()) return Error(RTCErrorType::INVALID_PARAMETER, what + "A media section has no mid.");
    if (!mids.insert(*m.mid).second) {
      return Error(RTCErrorType::INVALID_PARAMETER, what + "Duplicate a=mid value '" + *m.mid + "'.");
    }
    // A rejected section carries no media, so only its mid has to be valid and unique. The
    // transport checks below would refuse it for attributes it may leave out.
    if (m.rejected()) continue;
    const auto t = d.TransportOf(m);
    if (t.ice_ufrag.empty() || t.ice_pwd.empty()) {
      return Error(RTCErrorType::INVALID_PARAMETER, what + "A media section has no ICE ufrag or pwd.");
    }
    // These are ICE's own length limits: 4 to 256 characters for the ufrag, 22 to 256 for the
    // password. A 21-character password is refused here, before the transport sees it.
    if (t.ice_ufrag.size() < 4 || t.ice_ufrag.size() > 256 || t.ice_pwd.size() < 22 || t.ice_pwd.size() > 256) {
      return Error(RTCErrorType::INVALID_PARAMETER, what + "Invalid ICE credentials.");
    }
    if (!t.fingerprint) return Error(RTCErrorType::INVALID_PARAMETER, what + "Called with SDP without DTLS fingerprint.");
    if (t.fingerprint->algorithm != "sha-256") {
      return Error(RTCErrorType::INVALID_PARAMETER, what + "Unsupported fingerprint algorithm " + t.fingerprint->algorithm);
    }
    // "actpass" leaves the DTLS role open, which only an offer may do. FinishNegotiation derives
    // our role from the answer's setup value, so an answer, provisional or final, has to have
    // chosen.
    if (type != SdpType::kOffer && t.setup == "actpass") {
      return Error(RTCErrorType::INVALID_PARAMETER, what + "An answer cannot have setup:actpass.");
    }
    if (m.is_rtp() && !m.rtcp_mux) {
      return Error(RTCErrorType::INVALID_PARAMETER, what + "rtcp-mux must be enabled.");
    }
  }
  return RTCError::OK();
}

// FinishNegotiation reads local, remote and answer sections with one shared index, so equal counts
// and equal order are what keep that indexing in range and paired. An offer of audio "0", video
// "1" answered as video "1", audio "0" fails at index 0.
RTCError PeerConnection::MatchesOffer(const sdp::SessionDescription& answer, const sdp::SessionDescription& offer) const {
  if (answer.media.size() != offer.media.size()) {
    return Error(RTCErrorType::INVALID_PARAMETER,
                 "The number of m-lines in the answer doesn't match the number in the offer.");
  }
  for (size_t i = 0; i < answer.media.size(); ++i) {
    if (answer.media[i].mid != offer.media[i].mid || answer.media[i].media != offer.media[i].media) {
      return Error(RTCErrorType::INVALID_PARAMETER, "The order of m-lines in answer doesn't match order in offer.");
    }
  }
  return RTCError::OK();
}

// Undoes a pending offer and returns to stable. It works only while the offer is unanswered: after
// a provisional answer, or in stable, the state differs from the expected one and the call fails
// without changes.
RTCError PeerConnection::ApplyRollback(bool local) {
  LUM_DCHECK_RUN_ON(signaling_);
  const SignalingState expected = local ? SignalingState::kHaveLocalOffer : SignalingState::kHaveRemoteOffer;
  if (signaling_state_ != expected) {
    return Error(RTCErrorType::INVALID_STATE, "Called in wrong signalingState: " + StateName(signaling_state_));
  }
  const SessionDescriptionInterface* current_local = current_local_.get();
  // Before the first completed negotiation there is no current local description, so this is false
  // for every mid and the loop below clears them all.
  auto in_current = [&](const std::string& mid) {
    return current_local && current_local->description().FindSectionByMid(mid) >= 0;
  };
  if (local) {
    pending_local_.reset();
  } else {
    // The flag was raised by the offer now being dropped, so the next answer has no restart to
    // follow.
    remote_restart_pending_ = false;
    // Transceivers a remote offer created go away with it; mids it gave are taken back.
    transceivers_.erase(std::remove_if(transceivers_.begin(), transceivers_.end(),
                                       [&](const auto& t) { return created_by_remote_offer_.count(t.get()) > 0; }),
                        transceivers_.end());
    pending_remote_.reset();
  }
  // Mids from the last completed negotiation stay, because both sides still refer to them. A mid
  // that only the dropped offer gave is cleared, which lets a later remote offer match this
  // transceiver again.
  for (const auto& t : transceivers_) {
    if (t->mid() && !in_current(*t->mid())) t->SetMid(std::nullopt);
  }
  if (data_mid_ && !in_current(*data_mid_)) data_mid_.reset();
  SetSignalingState(SignalingState::kStable);
  return RTCError::OK();
}

// An offer may follow stable or replace an earlier offer from the same side; an answer needs the
// other side's offer or an earlier provisional answer from its own side. A remote answer in stable
// is therefore refused, and so is everything once closed. Callers depend on this: when an answer
// passes, the pending offer it responds to exists and can be dereferenced.
RTCError PeerConnection::CheckSignalingState(bool local, SdpType type, const std::string& what) const {
  using S = SignalingState;
  const S s = signaling_state_;
  const bool ok = type == SdpType::kOffer
                      ? (s == S::kStable || s == (local ? S::kHaveLocalOffer : S::kHaveRemoteOffer))
                      : (s == (local ? S::kHaveRemoteOffer : S::kHaveLocalOffer) ||
                         s == (local ? S::kHaveLocalPrAnswer : S::kHaveRemotePrAnswer));
  if (ok) return RTCError::OK();
  return Error(RTCErrorType::INVALID_STATE, what + "Called in wrong state: " + StateName(s));
}

// Checks come first, then the transport credentials, then the mids, then negotiation for an
// answer. The description is stored and the signalling state changed last, so an error on the way
// leaves the signalling state as it was.
RTCError PeerConnection::ApplyLocal(std::unique_ptr<SessionDescriptionInterface> desc) {
  LUM_DCHECK_RUN_ON(signaling_);
  const SdpType type = desc->GetType();
  if (type == SdpType::kRollback) return ApplyRollback(true);
  const std::string what = std::string("Failed to set local ") + SdpTypeToString(type) + " sdp: ";
  const auto& d = desc->description();
  if (RTCError state = CheckSignalingState(true, type, what); !state.ok()) return state;
  if (type == SdpType::kOffer) {
    // The description must be one of ours: each section belongs to a transceiver of its kind, or is
    // the data section.
    for (const auto& m : d.media) {
      if (!m.mid) return Error(RTCErrorType::INVALID_PARAMETER, what + "A media section has no mid.");
      if (m.is_sctp()) {
        // Until the data section has been in a description its mid waits in pending_data_mid_;
        // afterwards data_mid_ holds it. With neither set, no data section was asked for and one
        // appearing here is refused.
        const auto expected = data_mid_ ? data_mid_ : pending_data_mid_;
        if (expected != m.mid) return Error(RTCErrorType::INVALID_PARAMETER, what + "Unexpected data section.");
        continue;
      }
      bool found = false;
      for (const auto& t : transceivers_) {
        if (t->pending_mid() == m.mid && KindOf(m) == t->media_type()) found = true;
      }
      // A rejected section may lack a transceiver: m-lines keep their position in later offers
      // even when the media they once carried is gone.
      if (!found && !m.rejected()) {
        return Error(RTCErrorType::INVALID_PARAMETER, what + "The m= section with mid='" + *m.mid +
                                                          "' does not belong to this connection.");
      }
    }
  } else {
    RTCError match = MatchesOffer(d, pending_remote_->description());
    if (!match.ok()) return Error(match.type(), what + match.message());
  }
  // ICE credentials: new ones restart ICE; the first ones start gathering.
  const transport::IceCredentials creds = FirstCredentials(d);
  // The first description applied decides the ICE role: a local offer makes us controlling, a
  // remote offer, handled in ApplyRemote, controlled. Later offers from either side leave the
  // value alone.
  if (!ice_controlling_) ice_controlling_ = type == SdpType::kOffer;
  // Repeating the same ufrag and password skips the transport call, so an ordinary renegotiation
  // does not restart ICE. The values are remembered only after the transport took them, so a
  // failed call is tried again with the next description.
  if (!creds.ufrag.empty() &&
      (!local_credentials_applied_ || creds.ufrag != local_credentials_.ufrag || creds.pwd != local_credentials_.pwd)) {
    RTCError applied = transport_->ApplyLocalCredentials(creds, *ice_controlling_);
    if (!applied.ok()) return Error(applied.type(), what + applied.message());
    local_credentials_ = creds;
    local_credentials_applied_ = true;
  }
  for (const auto& m : d.media) {
    if (m.is_sctp()) {
      data_mid_ = m.mid;
      pending_data_mid_.reset();
      used_mids_.insert(*m.mid);
      continue;
    }
    // The lookup uses pending_mid because mid() may still be unset for a transceiver in its first
    // offer; SetMid makes the assignment visible to TransceiverForMid.
    for (const auto& t : transceivers_) {
      if (t->pending_mid() == m.mid && KindOf(m) == t->media_type()) {
        t->SetMid(m.mid);
        used_mids_.insert(*m.mid);
      }
    }
  }
  // An offer only becomes pending. The current descriptions stay in force until an answer arrives,
  // which is what makes a rollback possible.
  if (type == SdpType::kOffer) {
    pending_local_ = std::move(desc);
    SetSignalingState(SignalingState::kHaveLocalOffer);
    return RTCError::OK();
  }
  RTCError finished = FinishNegotiation(d, pending_remote_->description(), false);
  if (!finished.ok()) return finished;
  // A provisional answer has already started transport and media above, but the remote offer stays
  // pending, since the final answer is checked against it again.
  if (type == SdpType::kPrAnswer) {
    pending_local_ = std::move(desc);
    SetSignalingState(SignalingState::kHaveLocalPrAnswer);
    return RTCError::OK();
  }
  current_local_ = std::move(desc);
  // Both halves of the exchange become current together. The reset below also drops a provisional
  // answer that this final one replaces.
  current_remote_ = std::move(pending_remote_);
  pending_local_.reset();
  SetSignalingState(SignalingState::kStable);
  return RTCError::OK();
}

// Order matters: validation precedes every change, sections get their transceivers before
// UpdateReceivers looks them up by mid, and credentials reach the transport before the candidates
// that belong to them. The observer is told of new tracks last, when descriptions and state
// already show the result.
RTCError PeerConnection::ApplyRemote(std::unique_ptr<SessionDescriptionInterface> desc) {
  LUM_DCHECK_RUN_ON(signaling_);
  const SdpType type = desc->GetType();
  if (type == SdpType::kRollback) return ApplyRollback(false);
  const std::string what = std::string("Failed to set remote ") + SdpTypeToString(type) + " sdp: ";
  const auto& d = desc->description();
  if (RTCError state = CheckSignalingState(false, type, what); !state.ok()) return state;
  RTCError valid = ValidateRemote(d, type);
  if (!valid.ok()) return valid;
  if (type != SdpType::kOffer) {
    RTCError match = MatchesOffer(d, pending_local_->description());
    if (!match.ok()) return Error(match.type(), what + match.message());
  }

  const transport::IceCredentials creds = FirstCredentials(d);
  if (type == SdpType::kOffer) {
    created_by_remote_offer_.clear();
    // Each offered section finds its transceiver: by mid, else one of its kind that no description
    // holds yet, else a new receive-only one.
    for (const auto& m : d.media) {
      if (m.is_sctp()) {
        if (m.media == "application") data_mid_ = m.mid;
        used_mids_.insert(*m.mid);
        continue;
      }
      auto kind = KindOf(m);
      used_mids_.insert(*m.mid);
      // A known mid means a renegotiated section that keeps its transceiver. A section of a kind
      // we don't handle gets none.
      if (!kind || TransceiverForMid(*m.mid)) continue;
      if (m.rejected()) continue;
      RtpTransceiverImpl* match = nullptr;
      for (const auto& t : transceivers_) {
        // The first free transceiver in creation order wins. If the application added one audio
        // transceiver before the offer came, the offered audio section takes it over instead of
        // creating a second.
        if (!t->mid() && t->media_type() == *kind && !t->stopping() && !t->stopped()) {
          match = t.get();
          break;
        }
      }
      if (!match) {
        RtpTransceiverInit init;
        // Receive-only means we send nothing on this section unless the application changes the
        // direction. The false argument below suppresses the negotiation-needed event, as the
        // answer to this very offer covers the new transceiver.
        init.direction = RtpTransceiverDirection::kRecvOnly;
        auto added = AddTransceiverInternal(*kind, nullptr, init, false);
        if (!added.ok()) return added.error();
        // Relies on AddTransceiverInternal appending the new transceiver at the end.
        match = transceivers_.back().get();
        created_by_remote_offer_.insert(match);
      }
      // Set inside the loop so that the next section cannot pick the same transceiver. With one
      // free audio transceiver and audio sections "0" and "1", "0" takes it and "1" gets a new
      // one.
      match->SetMid(m.mid);
    }
    if (!ice_controlling_) ice_controlling_ = false;
  }
  if (!creds.ufrag.empty()) {
    RTCError applied = transport_->ApplyRemoteCredentials(creds);
    if (!applied.ok()) return Error(applied.type(), what + applied.message());
    // An offer with new credentials is the peer's ICE restart: our answer restarts as well.
    if (type == SdpType::kOffer && local_credentials_applied_ && !remote_credentials_.ufrag.empty() &&
        (creds.ufrag != remote_credentials_.ufrag || creds.pwd != remote_credentials_.pwd)) {
      remote_restart_pending_ = true;
    }
    remote_credentials_ = creds;
  }
  // Candidates carried in the description itself, up to the bound.
  size_t candidates = 0;
  // The bound covers the whole description, not each section. Were it 10, sections with 7 and 6
  // candidates would keep 7 and 3, and later ones none. The running total cannot pass the bound,
  // so the subtraction does not wrap. Trimming edits the description itself, so the stored copy
  // matches what the transport was given.
  for (auto& m : desc->mutable_description().media) {
    if (m.rejected()) continue;
    if (candidates + m.candidates.size() > kMaxRemoteCandidates) {
      LUM_LOG(LS_WARNING) << "The remote description carries more than " << kMaxRemoteCandidates
                          << " candidates; the rest are left out.";
      m.candidates.resize(kMaxRemoteCandidates - candidates);
    }
    candidates += m.candidates.size();
    for (const auto& c : m.candidates) transport_->AddRemoteCandidate(c);
  }

  std::vector<scoped_refptr<RtpTransceiverInterface>> new_tracks;
  UpdateReceivers(d, &new_tracks);
  if (type == SdpType::kOffer) {
    pending_remote_ = std::move(desc);
    SetSignalingState(SignalingState::kHaveRemoteOffer);
  } else {
    RTCError finished = FinishNegotiation(pending_local_->description(), d, true);
    if (!finished.ok()) return finished;
    if (type == SdpType::kPrAnswer) {
      pending_remote_ = std::move(desc);
      SetSignalingState(SignalingState::kHaveRemotePrAnswer);
    } else {
      current_remote_ = std::move(desc);
      current_local_ = std::move(pending_local_);
      pending_remote_.reset();
      SetSignalingState(SignalingState::kStable);
    }
  }
  // An observer may close the connection from inside OnTrack, so the state is tested before each
  // call. The vector holds its own references, which keeps the transceivers alive meanwhile.
  for (const auto& t : new_tracks) {
    if (closed()) break;
    observer_->OnTrack(t);
  }
  return RTCError::OK();
}

// Reports a transceiver as new only when the remote side goes from not sending to sending. A
// renegotiation that keeps sending updates its streams without another OnTrack, while a pause
// followed by a resume reports it again.
void PeerConnection::UpdateReceivers(const sdp::SessionDescription& remote,
                                     std::vector<scoped_refptr<RtpTransceiverInterface>>* new_tracks) {
  for (const auto& m : remote.media) {
    if (!KindOf(m)) continue;
    RtpTransceiverImpl* t = TransceiverForMid(*m.mid);
    if (!t) continue;
    const bool sending = !m.rejected() && sdp::Sends(DirectionOf(m, remote));
    if (sending) {
      auto ids = RemoteStreamIds(m);
      // A section that signals no msid at all puts its track into the session's one default stream,
      // whose id is random (an explicit "-" still means no stream).
      if (ids.empty() && !SignalsMsid(m)) {
        // Created once and reused, so audio and video sections without an msid end up in the same
        // stream, also across renegotiations.
        if (default_stream_id_.empty()) default_stream_id_ = CreateRandomUuid();
        ids.push_back(default_stream_id_);
      }
      t->receiver_impl()->SetStreams(ids);
      if (!t->remote_sending()) new_tracks->emplace_back(t);
    } else {
      t->receiver_impl()->SetStreams({});
    }
    // Has to follow the comparison above, which needs the previous value.
    t->set_remote_sending(sending);
  }
}

// Runs for provisional and final answers alike, so it can run several times per connection: the
// per-section work is repeated each time, whereas DTLS and SCTP are guarded by flags and start
// once.
RTCError PeerConnection::FinishNegotiation(const sdp::SessionDescription& local, const sdp::SessionDescription& remote,
                                           bool local_is_offer) {
  LUM_DCHECK_RUN_ON(signaling_);
  const sdp::SessionDescription& answer = local_is_offer ? remote : local;
  bool data_accepted = false;
  std::optional<sdp::Fingerprint> remote_fingerprint;
  std::string answer_setup;
  // 65536 bytes is the standard's default when the peer states no max-message-size.
  size_t remote_max_message_size = 65536;
  int local_sctp_port = kSctpPort;
  int remote_sctp_port = kSctpPort;
  for (size_t i = 0; i < answer.media.size(); ++i) {
    const auto& am = answer.media[i];
    const auto& lm = local.media[i];
    const auto& rm = remote.media[i];
    if (!am.rejected()) {
      // The first accepted section supplies the transport values, since all sections share one
      // transport. The fingerprint is the peer's, but the setup value comes from the answer,
      // whichever side wrote it.
      if (!remote_fingerprint) remote_fingerprint = remote.TransportOf(rm).fingerprint;
      if (answer_setup.empty()) answer_setup = answer.TransportOf(am).setup;
    }
    if (am.is_sctp()) {
      if (!am.rejected()) {
        data_accepted = true;
        local_sctp_port = lm.SctpPort().value_or(kSctpPort);
        remote_sctp_port = rm.SctpPort().value_or(kSctpPort);
        if (rm.max_message_size) remote_max_message_size = *rm.max_message_size;
      }
      continue;
    }
    RtpTransceiverImpl* t = TransceiverForMid(am.mid.value_or(""));
    if (!t) continue;
    if (am.rejected()) {
      t->MarkStopped();
      continue;
    }
    const sdp::Direction ld = DirectionOf(lm, local);
    const sdp::Direction rd = DirectionOf(rm, remote);
    // We send only if we offer to and the peer receives, and the reverse for receiving. Local
    // sendrecv with remote recvonly gives sendonly.
    t->SetCurrentDirection(FromSdp(sdp::MakeDirection(sdp::Sends(ld) && sdp::Receives(rd),
                                                      sdp::Receives(ld) && sdp::Sends(rd))));
    auto formats = FormatsOf(am, t->media_type());
    std::vector<MediaFormat> primary;
    // Repair formats accompany a primary codec and are no choice of their own, so they are kept
    // out of the negotiated list that senders and receivers get.
    for (auto& f : formats) {
      if (!IsRepairFormat(f.codec.name)) primary.push_back(f);
    }
    negotiated_formats_[*am.mid] = primary;
    t->sender_impl()->SetNegotiated(*am.mid, ToCodecParameters(primary), ToExtensions(am.extmaps));
    t->receiver_impl()->SetNegotiated(*am.mid, ToCodecParameters(primary), ToExtensions(am.extmaps));
    UpdateSending(t, lm, am, primary);
    UpdateReceiving(t, rm, am, primary);
  }
  // Catches transceivers told to stop whose section was not rejected in this answer, or that had
  // no section in it.
  for (const auto& t : transceivers_) {
    if (t->stopping() && !t->stopped()) t->MarkStopped();
  }
  if (!remote_fingerprint) return RTCError::OK();  // everything rejected: nothing to connect
  // DTLS roles: the side whose answer says "active" (or the offerer when it says "passive") is the
  // client. They stay for the connection's life.
  const bool answer_active = answer_setup == "active";
  // If we offered and the answer says "active", the peer is the client and this is false; with
  // "passive" it is true. If we answered "active", it is true. Any value other than "active"
  // counts as passive.
  const bool client = local_is_offer ? !answer_active : answer_active;
  // The flag is set only after a successful start, so a failed one can be tried again by a later
  // answer.
  if (!dtls_started_) {
    RTCError started = transport_->StartDtls(client, *remote_fingerprint);
    if (!started.ok()) return started;
    dtls_started_ = true;
    dtls_client_ = client;
  }
  // Data may be accepted first in a later negotiation, long after DTLS began. The stored
  // dtls_client_ is used because this round's setup value could give a different role from the one
  // DTLS runs with.
  if (data_accepted && !sctp_started_) {
    RTCError started = transport_->StartSctp(*dtls_client_, static_cast<uint16_t>(local_sctp_port),
                                             static_cast<uint16_t>(remote_sctp_port),
                                             remote_max_message_size);
    if (!started.ok()) return started;
    sctp_started_ = true;
    BindDataChannels();
  }
  return RTCError::OK();
}

// Gives channels created before SCTP was running their transport channel. Bound and closed ones
// are skipped, so a repeated call would not bind twice. If the transport returns no channel, the
// channel is terminated rather than left waiting.
void PeerConnection::BindDataChannels() {
  for (const auto& ch : data_channels_) {
    if (ch->bound() || ch->state() == DataChannelInterface::kClosed) continue;
    auto transport_channel = transport_->CreateDataChannel(ch->label(), ch->TransportInit());
    if (transport_channel) {
      ch->Bind(std::move(transport_channel));
    } else {
      ch->Terminate();
    }
  }
}

}  // namespace lumeric
