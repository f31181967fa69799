/*
 * Brings the application's calls and the transport's events onto the signaling thread, where the
 * session's state is read and changed. Offers, answers, descriptions and remote candidates go
 * through a chain that runs one operation at a time, in the order of the calls. Transport events
 * arrive as posted tasks that first check a liveness token, then update the state and tell the
 * observer. Closing marks the session closed first, then stops media before the transport, and
 * later events are ignored.
 */
#include "lumeric/pc/peer_connection.h"

#include <algorithm>
#include <type_traits>

#include "lumeric/base/crypto_random.h"
#include "lumeric/base/logging.h"
#include "lumeric/pc/connection_state.h"
#include "lumeric/pc/jsep_helpers.h"
#include "lumeric/pc/media_receive_controller.h"
#include "lumeric/pc/media_send_controller.h"
#include "lumeric/sdp/candidate.h"

namespace lumeric {
namespace {

class Ref {
 public:
  // Holds the observer's reference until it has been answered.
  template <class T>
  static scoped_refptr<T> Hold(T* p) {
    return scoped_refptr<T>(p);
  }
};

}  // namespace

using namespace jsep;

// Returns the first error found, in the order of the servers. A configuration without servers
// passes; a listed server needs at least one url.
RTCError ValidateConfiguration(const PeerConnectionInterface::RTCConfiguration& config) {
  for (const auto& server : config.servers) {
    if (server.urls.empty()) return Error(RTCErrorType::SYNTAX_ERROR, "ICE server without urls.");
    for (const auto& url : server.urls) {
      transport::IceServerUrl parsed;
      if (!transport::ParseIceServerUrl(url, &parsed)) {
        return Error(RTCErrorType::SYNTAX_ERROR, "Invalid ICE server url: " + url);
      }
      const bool turn = parsed.scheme == transport::IceServerUrl::Scheme::kTurn ||
                        parsed.scheme == transport::IceServerUrl::Scheme::kTurns;
      // Both parts of the credentials are needed, for turn and turns alike. A STUN server may come
      // without them.
      if (turn && (server.username.empty() || server.password.empty())) {
        return Error(RTCErrorType::INVALID_PARAMETER, "TURN server without credentials: " + url);
      }
    }
  }
  if (config.type == PeerConnectionInterface::kNone) {
    return Error(RTCErrorType::INVALID_PARAMETER, "An ICE transport type of none gathers no candidates.");
  }
  return RTCError::OK();
}

transport::IceConfig ToIceConfig(const PeerConnectionInterface::RTCConfiguration& config) {
  transport::IceConfig ice;
  for (const auto& s : config.servers) ice.servers.push_back({s.urls, s.username, s.password});
  // Whatever is neither kRelay nor kNoHost becomes kAll, and kNone would too. A configuration must
  // therefore have passed ValidateConfiguration, which refuses kNone, before it comes here.
  ice.policy = config.type == PeerConnectionInterface::kRelay    ? transport::IceTransportPolicy::kRelay
               : config.type == PeerConnectionInterface::kNoHost ? transport::IceTransportPolicy::kNoHost
                                                                 : transport::IceTransportPolicy::kAll;
  ice.continual_gathering = config.continual_gathering_policy == PeerConnectionInterface::GATHER_CONTINUALLY;
  ice.force_loopback = config.force_loopback_candidates;
  return ice;
}

PeerConnection::PeerConnection(Thread* signaling_thread, PeerConnectionObserver* observer,
                               const RTCConfiguration& config, std::unique_ptr<TransportController> transport,
                               std::shared_ptr<void> keep_alive, MediaContext media)
    : signaling_(signaling_thread),
      observer_(observer),
      transport_(std::move(transport)),
      keep_alive_(std::move(keep_alive)),
      media_(std::move(media)),
      config_(config),
      session_id_(CreateRandomId64() >> 2) {
  // The callbacks capture a raw this, so each task checks the token before it runs. The destructor
  // resets the token on the signaling thread, where the tasks run too: a task either finishes
  // before the reset or finds the token gone and does nothing.
  std::weak_ptr<int> alive = alive_;
  auto post = [this, alive](std::function<void()> task) {
    signaling_->PostTask([alive, task = std::move(task)] {
      if (alive.lock()) task();
    });
  };
  TransportObserver o;
  o.on_candidate = [this, post](const std::string& c) { post([this, c] { OnLocalCandidate(c); }); };
  o.on_gathering_state = [this, post](transport::IceGatheringState s) {
    post([this, s] {
      // A state that maps to the one already reported is swallowed, so the observer hears changes
      // only.
      auto next = ToApi(s);
      if (next == gathering_state_ || closed()) return;
      gathering_state_ = next;
      observer_->OnIceGatheringChange(next);
    });
  };
  o.on_ice_state = [this, post](transport::IceState s) { post([this, s] { OnIceState(s); }); };
  o.on_dtls_state = [this, post](transport::DtlsState s) { post([this, s] { OnDtlsState(s); }); };
  o.on_candidate_error = [this, post](const std::string& url, int code, const std::string& text) {
    // The transport names just the url, code and text of the failure; the address goes out empty
    // and the port as 0.
    post([this, url, code, text] {
      if (!closed()) observer_->OnIceCandidateError("", 0, url, code, text);
    });
  };
  o.on_selected_pair = [this, post](const transport::IceSelectedPair& pair) {
    post([this, pair] { OnSelectedPair(pair); });
  };
  o.on_data_channel = [this, post](std::shared_ptr<transport::DataChannel> ch) {
    post([this, ch] { OnRemoteDataChannel(ch); });
  };
  transport_->SetObserver(std::move(o));
  transport_->SetIceConfig(ToIceConfig(config_));
  local_credentials_ = transport_->LocalCredentials(false);
  // Without a network thread for media both controllers stay null, so every use has to test the
  // pointer. They hold the transport as a raw pointer, which is why CloseInternal stops them
  // before it closes the transport.
  if (media_.network) media_send_ = MediaSendController::Create(media_.network, transport_.get());
  if (media_.network) media_receive_ = MediaReceiveController::Create(media_.network, transport_.get());
  if (media_receive_) media_receive_->SetAudioMixer(media_.audio_mixer);
}

// Blocks until the signaling thread has closed the session. The token goes first, which turns
// tasks already queued into no-ops; the observer is not notified of this close.
PeerConnection::~PeerConnection() {
  signaling_->BlockingCall([&] {
    alive_.reset();
    CloseInternal(false);
    // Operations still waiting are answered: their observers always hear back.
    while (!operations_.empty()) {
      auto op = std::move(operations_.front());
      operations_.pop_front();
      op.cancel();
    }
  });
}

// Drops the task if the connection is destroyed before it runs. A connection that is merely closed
// still runs it, so the task must check closed() itself where that matters.
void PeerConnection::Post(std::function<void()> task) {
  std::weak_ptr<int> alive = alive_;
  signaling_->PostTask([alive, task = std::move(task)] {
    if (alive.lock()) task();
  });
}

// ---- state getters

PeerConnectionInterface::SignalingState PeerConnection::signaling_state() {
  return OnSignaling([&] { return signaling_state_; });
}
PeerConnectionInterface::PeerConnectionState PeerConnection::peer_connection_state() {
  return OnSignaling([&] { return connection_state_; });
}
PeerConnectionInterface::IceConnectionState PeerConnection::standardized_ice_connection_state() {
  // closed() is asked first because CloseInternal notifies the observer before it updates
  // ice_state_; a getter called from that callback already answers closed.
  return OnSignaling([&] { return closed() ? IceConnectionState::kIceConnectionClosed : ToApi(ice_state_); });
}
PeerConnectionInterface::IceGatheringState PeerConnection::ice_gathering_state() {
  return OnSignaling([&] { return gathering_state_; });
}
// The connection keeps ownership of the description. The pointer is good only while that
// description is held, so it should not be kept across a later change of descriptions.
const SessionDescriptionInterface* PeerConnection::current_local_description() const {
  return OnSignaling([&] { return current_local_.get(); });
}
const SessionDescriptionInterface* PeerConnection::current_remote_description() const {
  return OnSignaling([&] { return current_remote_.get(); });
}
const SessionDescriptionInterface* PeerConnection::pending_local_description() const {
  return OnSignaling([&] { return pending_local_.get(); });
}
const SessionDescriptionInterface* PeerConnection::pending_remote_description() const {
  return OnSignaling([&] { return pending_remote_.get(); });
}
const SessionDescriptionInterface* PeerConnection::local_description() const {
  // During a negotiation the pending description wins; the current one is returned when nothing is
  // pending.
  return OnSignaling([&] { return pending_local_ ? pending_local_.get() : current_local_.get(); });
}
const SessionDescriptionInterface* PeerConnection::remote_description() const {
  return OnSignaling([&] { return pending_remote_ ? pending_remote_.get() : current_remote_.get(); });
}

std::vector<scoped_refptr<RtpTransceiverInterface>> PeerConnection::GetTransceivers() const {
  return OnSignaling([&] {
    std::vector<scoped_refptr<RtpTransceiverInterface>> out;
    for (const auto& t : transceivers_) {
      // Stopped transceivers are filtered out here and in the two getters below, so positions in
      // the result need not match those in transceivers_.
      if (!t->stopped()) out.emplace_back(t.get());
    }
    return out;
  });
}

std::vector<scoped_refptr<RtpSenderInterface>> PeerConnection::GetSenders() const {
  return OnSignaling([&] {
    std::vector<scoped_refptr<RtpSenderInterface>> out;
    for (const auto& t : transceivers_) {
      if (!t->stopped()) out.push_back(t->sender());
    }
    return out;
  });
}

std::vector<scoped_refptr<RtpReceiverInterface>> PeerConnection::GetReceivers() const {
  return OnSignaling([&] {
    std::vector<scoped_refptr<RtpReceiverInterface>> out;
    for (const auto& t : transceivers_) {
      if (!t->stopped()) out.push_back(t->receiver());
    }
    return out;
  });
}

// ---- transceivers, configuration, data channels

RTCErrorOr<scoped_refptr<RtpTransceiverInterface>> PeerConnection::AddTransceiver(
    scoped_refptr<MediaStreamTrackInterface> track, const RtpTransceiverInit& init) {
  // The track is checked on the caller's thread, before the hop to the signaling thread; the
  // session's own state is checked after it.
  if (!track) return Error(RTCErrorType::INVALID_PARAMETER, "Track is null.");
  const std::string kind = track->kind();
  if (kind != MediaStreamTrackInterface::kAudioKind && kind != MediaStreamTrackInterface::kVideoKind) {
    return Error(RTCErrorType::INVALID_PARAMETER, "Track has an unsupported kind: " + kind);
  }
  MediaType type = kind == MediaStreamTrackInterface::kAudioKind ? MediaType::AUDIO : MediaType::VIDEO;
  return OnSignaling([&] { return AddTransceiverInternal(type, track, init, true); });
}

RTCErrorOr<scoped_refptr<RtpTransceiverInterface>> PeerConnection::AddTransceiver(MediaType media_type,
                                                                                  const RtpTransceiverInit& init) {
  if (media_type != MediaType::AUDIO && media_type != MediaType::VIDEO) {
    return Error(RTCErrorType::INVALID_PARAMETER, "Media type is not audio or video.");
  }
  return OnSignaling([&] { return AddTransceiverInternal(media_type, nullptr, init, true); });
}

// Every check comes before the first object is made, so an error leaves transceivers_ and the
// negotiation flag as they were.
RTCErrorOr<scoped_refptr<RtpTransceiverInterface>> PeerConnection::AddTransceiverInternal(
    MediaType kind, scoped_refptr<MediaStreamTrackInterface> track, const RtpTransceiverInit& init,
    bool fire_negotiation_needed) {
  if (closed()) return Error(RTCErrorType::INVALID_STATE, "AddTransceiver called when PeerConnection is closed.");
  if (init.direction == RtpTransceiverDirection::kStopped) {
    return Error(RTCErrorType::INVALID_PARAMETER, "The initial direction cannot be stopped.");
  }
  // Several encodings are sent as rid-based simulcast: each needs its own, valid, unique rid.
  if (init.send_encodings.size() > 1) {
    std::set<std::string> rids;
    for (const auto& e : init.send_encodings) {
      // A rid needs 1 to 16 letters or digits: "hi" and "lo" pass, "h-1" fails on the hyphen. The
      // characters are taken as unsigned because isalnum is undefined for negative values.
      bool valid = !e.rid.empty() && e.rid.size() <= 16 &&
                   std::all_of(e.rid.begin(), e.rid.end(), [](unsigned char c) { return std::isalnum(c); });
      // The insert runs only for a valid rid, and fails for one already in the set: of "hi", "lo",
      // "hi" the third is refused.
      if (!valid || !rids.insert(e.rid).second) {
        return Error(RTCErrorType::INVALID_PARAMETER, "Invalid or duplicate rid in send encodings: " + e.rid);
      }
    }
  }
  // Holds for a single encoding as well. An unset factor passes; 0.5 would mean enlarging the
  // picture and is refused.
  for (const auto& e : init.send_encodings) {
    if (e.scale_resolution_down_by && *e.scale_resolution_down_by < 1.0) {
      return Error(RTCErrorType::INVALID_RANGE, "scale_resolution_down_by must be >= 1.0");
    }
  }
  // The sender takes the id of its track; without a track it gets a random one.
  auto sender = make_ref_counted<RtpSenderImpl>(kind, track ? track->id() : CreateRandomUuid(), init.stream_ids,
                                                init.send_encodings);
  if (track) sender->SetTrack(track.get());
  auto receiver = make_ref_counted<RtpReceiverImpl>(kind, CreateRandomUuid());
  auto t = make_ref_counted<RtpTransceiverImpl>(kind, sender, receiver, init.direction);
  std::weak_ptr<int> alive = alive_;
  // The flag is raised in a posted task, so the observer is not called from inside the call that
  // changed the transceiver.
  t->set_on_change([this, alive] {
    Post([this] {
      negotiation_needed_ = true;
      MaybeFireNegotiationNeeded();
    });
  });
  transceivers_.push_back(t);
  if (fire_negotiation_needed) {
    // The flag goes up at once and the event follows in a task. Two transceivers added before the
    // first task runs give one event: that task clears the flag and the second finds nothing to
    // do.
    negotiation_needed_ = true;
    Post([this] { MaybeFireNegotiationNeeded(); });
  }
  return scoped_refptr<RtpTransceiverInterface>(t.get());
}

// Takes away the track and the sending half of the direction, while the transceiver and its sender
// stay in the list. sendrecv becomes recvonly and sendonly becomes inactive; other directions are
// left alone.
RTCError PeerConnection::RemoveTrackOrError(scoped_refptr<RtpSenderInterface> sender) {
  if (!sender) return Error(RTCErrorType::INVALID_PARAMETER, "Sender is null.");
  return OnSignaling([&]() -> RTCError {
    if (closed()) return Error(RTCErrorType::INVALID_STATE, "RemoveTrack called when PeerConnection is closed.");
    for (const auto& t : transceivers_) {
      if (t->sender().get() != sender.get()) continue;
      // Removing twice succeeds the second time without asking for another negotiation.
      if (!t->sender_impl()->track()) return RTCError::OK();
      t->sender_impl()->SetTrack(nullptr);
      auto d = t->direction();
      if (d == RtpTransceiverDirection::kSendRecv) {
        t->SetDirectionWithError(RtpTransceiverDirection::kRecvOnly);
      } else if (d == RtpTransceiverDirection::kSendOnly) {
        t->SetDirectionWithError(RtpTransceiverDirection::kInactive);
      }
      negotiation_needed_ = true;
      Post([this] { MaybeFireNegotiationNeeded(); });
      return RTCError::OK();
    }
    return Error(RTCErrorType::INVALID_PARAMETER, "Couldn't find sender " + sender->id() + " to remove.");
  });
}

PeerConnectionInterface::RTCConfiguration PeerConnection::GetConfiguration() {
  return OnSignaling([&] { return config_; });
}

RTCError PeerConnection::SetConfiguration(const RTCConfiguration& config) {
  return OnSignaling([&]() -> RTCError {
    if (closed()) return Error(RTCErrorType::INVALID_STATE, "SetConfiguration: PeerConnection is closed.");
    // Checked before config_ is assigned, so a refused configuration leaves the old one in force
    // for the connection and the transport.
    RTCError valid = ValidateConfiguration(config);
    if (!valid.ok()) return valid;
    // Servers, transport type and gathering policy may change at any time; they apply to the next
    // gathering (the first one, before any local description, or after an ICE restart).
    config_ = config;
    transport_->SetIceConfig(ToIceConfig(config_));
    return RTCError::OK();
  });
}

RTCErrorOr<scoped_refptr<DataChannelInterface>> PeerConnection::CreateDataChannelOrError(
    const std::string& label, const DataChannelInit* config) {
  // Copied before the hop, with the defaults for a null config. The copy can then be adjusted
  // without touching the caller's struct.
  DataChannelInit init = config ? *config : DataChannelInit();
  return OnSignaling([&]() -> RTCErrorOr<scoped_refptr<DataChannelInterface>> {
    if (closed()) {
      return Error(RTCErrorType::INVALID_STATE, "CreateDataChannel failed because the connection is closed.");
    }
    // A channel's limit is either a number of retransmissions or a lifetime. With neither set it
    // is fully reliable.
    if (init.maxRetransmits && init.maxRetransmitTime) {
      return Error(RTCErrorType::INVALID_PARAMETER, "maxRetransmits and maxRetransmitTime are mutually exclusive.");
    }
    if ((init.maxRetransmits && *init.maxRetransmits < 0) || (init.maxRetransmitTime && *init.maxRetransmitTime < 0)) {
      return Error(RTCErrorType::INVALID_RANGE, "maxRetransmits and maxRetransmitTime must not be negative.");
    }
    if (init.negotiated && (init.id < 0 || init.id > 65534)) {
      return Error(RTCErrorType::INVALID_RANGE, "A negotiated channel needs an id from 0 to 65534.");
    }
    // Only a negotiated channel brings its own id. For others the caller's value is discarded and
    // -1 stands for not assigned yet.
    if (!init.negotiated) init.id = -1;
    // Both lengths travel as 16-bit fields in the message that opens a channel, so 65535 bytes is
    // the most they can state.
    if (label.size() > 65535 || init.protocol.size() > 65535) {
      return Error(RTCErrorType::INVALID_PARAMETER, "Label or protocol longer than 65535 bytes.");
    }
    for (const auto& ch : data_channels_) {
      // A closed channel frees its id: with channel 5 closed a new negotiated channel 5 is
      // accepted, while one in any other state blocks it.
      if (init.negotiated && ch->id() == init.id && ch->state() != DataChannelInterface::kClosed) {
        return Error(RTCErrorType::RESOURCE_EXHAUSTED, "The data channel id is already in use.");
      }
    }
    // Has to be worked out before the push below, which makes the list non-empty. Later channels
    // share the SCTP association of the first and need no new negotiation.
    const bool first = data_channels_.empty() && !data_mid_;
    auto channel = make_ref_counted<DataChannelImpl>(signaling_, label, init);
    data_channels_.push_back(channel);
    // Before SCTP has started the channel is kept in data_channels_ without a transport channel
    // behind it.
    if (sctp_started_) channel->Bind(transport_->CreateDataChannel(label, channel->TransportInit()));
    if (first) {
      negotiation_needed_ = true;
      Post([this] { MaybeFireNegotiationNeeded(); });
    }
    return scoped_refptr<DataChannelInterface>(channel.get());
  });
}

// ---- operations

void PeerConnection::Chain(Operation op) {
  LUM_DCHECK_RUN_ON(signaling_);
  operations_.push_back(std::move(op));
  // Returning here keeps operations from nesting. If an observer calls CreateAnswer from inside a
  // completed SetRemoteDescription, the answer is queued and the loop further down the stack runs
  // it after the current operation returns.
  if (operation_running_) return;  // an operation in progress (a call from its observer) runs it next
  // An observer may drop the caller's last reference: the connection lives until the chain is done.
  scoped_refptr<PeerConnection> self(this);
  operation_running_ = true;
  while (!operations_.empty()) {
    // Moved out of the queue before it runs, because its observer may push further operations
    // while it is still executing.
    auto next = std::move(operations_.front());
    operations_.pop_front();
    next.run();
  }
  operation_running_ = false;
}

void PeerConnection::CreateOffer(CreateSessionDescriptionObserver* observer_ptr,
                                 const RTCOfferAnswerOptions& options) {
  auto observer = Ref::Hold(observer_ptr);
  // Without an observer there is nobody to give the result to, so nothing is queued.
  if (!observer) return;
  OnSignaling([&] {
    Chain({[this, observer, options] {
             // The checks are made when the operation runs, not when it was queued: operations
             // ahead of it may have changed the state or closed the connection.
             if (closed()) {
               observer->OnFailure(Error(RTCErrorType::INVALID_STATE, "CreateOffer called when PeerConnection is closed."));
               return;
             }
             if (signaling_state_ != SignalingState::kStable && signaling_state_ != SignalingState::kHaveLocalOffer) {
               observer->OnFailure(Error(RTCErrorType::INVALID_STATE,
                                         "CreateOffer called in wrong state: " + StateName(signaling_state_)));
               return;
             }
             auto built = BuildOffer(options);
             if (!built.ok()) {
               observer->OnFailure(built.error());
               return;
             }
             // release() gives up ownership: the observer receives a raw pointer and has to delete
             // the description.
             observer->OnSuccess(CreateSessionDescription(SdpType::kOffer, built.MoveValue()).release());
           },
           [observer] {
             observer->OnFailure(Error(RTCErrorType::INTERNAL_ERROR, "CreateOffer failed because the session was shut down"));
           }});
  });
}

// The options are accepted for the interface's sake and not read.
void PeerConnection::CreateAnswer(CreateSessionDescriptionObserver* observer_ptr, const RTCOfferAnswerOptions&) {
  auto observer = Ref::Hold(observer_ptr);
  if (!observer) return;
  OnSignaling([&] {
    Chain({[this, observer] {
             if (closed()) {
               observer->OnFailure(Error(RTCErrorType::INVALID_STATE, "CreateAnswer called when PeerConnection is closed."));
               return;
             }
             // An answer needs a remote offer to refer to. After a local provisional answer that
             // offer is still open, so another answer can be built.
             if (signaling_state_ != SignalingState::kHaveRemoteOffer &&
                 signaling_state_ != SignalingState::kHaveLocalPrAnswer) {
               observer->OnFailure(Error(RTCErrorType::INVALID_STATE,
                                         "PeerConnection cannot create an answer in a state other than "
                                         "have-remote-offer or have-local-pranswer."));
               return;
             }
             auto built = BuildAnswer();
             if (!built.ok()) {
               observer->OnFailure(built.error());
               return;
             }
             observer->OnSuccess(CreateSessionDescription(SdpType::kAnswer, built.MoveValue()).release());
           },
           [observer] {
             observer->OnFailure(Error(RTCErrorType::INTERNAL_ERROR, "CreateAnswer failed because the session was shut down"));
           }});
  });
}

// Shared by the local and the remote setter. The type of the observer picks the completion method
// at compile time; local picks how the description is applied.
template <class Observer>
void PeerConnection::SetDescription(std::unique_ptr<SessionDescriptionInterface> desc, scoped_refptr<Observer> observer,
                                    bool local) {
  const char* name = local ? "SetLocalDescription" : "SetRemoteDescription";
  auto complete = [observer](const RTCError& result) {
    // Unlike CreateOffer, a missing observer does not stop the operation; the description is
    // applied and the result is dropped.
    if (!observer) return;
    if constexpr (std::is_base_of_v<SetLocalDescriptionObserverInterface, Observer>) {
      observer->OnSetLocalDescriptionComplete(result);
    } else {
      observer->OnSetRemoteDescriptionComplete(result);
    }
  };
  // std::function needs a copyable callable and a unique_ptr is not copyable, so the description
  // sits behind a shared_ptr until the operation moves it out.
  auto shared = std::make_shared<std::unique_ptr<SessionDescriptionInterface>>(std::move(desc));
  OnSignaling([&] {
    Chain({[this, complete, shared, local, name] {
             RTCError result;
             if (closed()) {
               result = Error(RTCErrorType::INVALID_STATE, std::string(name) + " called when PeerConnection is closed.");
             } else if (!*shared) {
               // A null description is reported through the observer in its turn, like any other
               // failure of the operation.
               result = Error(RTCErrorType::INVALID_PARAMETER, "SessionDescription is NULL.");
             } else {
               result = local ? ApplyLocal(std::move(*shared)) : ApplyRemote(std::move(*shared));
             }
             complete(result);
             MaybeFireNegotiationNeeded();
           },
           [complete, name] {
             complete(Error(RTCErrorType::INTERNAL_ERROR, std::string(name) + " failed because the session was shut down"));
           }});
  });
}

void PeerConnection::SetLocalDescription(std::unique_ptr<SessionDescriptionInterface> desc,
                                         scoped_refptr<SetLocalDescriptionObserverInterface> observer) {
  SetDescription(std::move(desc), std::move(observer), true);
}

void PeerConnection::SetRemoteDescription(std::unique_ptr<SessionDescriptionInterface> desc,
                                          scoped_refptr<SetRemoteDescriptionObserverInterface> observer) {
  SetDescription(std::move(desc), std::move(observer), false);
}

void PeerConnection::AddIceCandidate(std::unique_ptr<IceCandidateInterface> candidate_in,
                                     std::function<void(RTCError)> callback) {
  // Shared for the same reason as in SetDescription: the operation is stored in a copyable
  // std::function.
  std::shared_ptr<IceCandidateInterface> candidate(std::move(candidate_in));
  auto done = [callback](RTCError e) {
    if (callback) callback(std::move(e));
  };
  OnSignaling([&] {
    // Going through the chain makes a candidate wait for a SetRemoteDescription queued before it,
    // whose description it may need.
    Chain({[this, candidate, done] {
             if (closed()) {
               done(Error(RTCErrorType::INVALID_STATE, "AddIceCandidate called when PeerConnection is closed."));
               return;
             }
             if (!candidate) {
               done(Error(RTCErrorType::INVALID_PARAMETER, "Candidate is null."));
               return;
             }
             // Candidates belong to the newest remote description, so a pending one is taken
             // before the current one.
             SessionDescriptionInterface* remote = pending_remote_ ? pending_remote_.get() : current_remote_.get();
             if (!remote) {
               done(Error(RTCErrorType::INVALID_STATE, "The remote description was null"));
               return;
             }
             auto& d = remote->mutable_description();
             int index = -1;
             // A mid decides alone. With a mid that matches no section the candidate fails, even
             // if its m-line index would be in range; the index counts only when the mid is empty.
             if (!candidate->sdp_mid().empty()) {
               index = d.FindSectionByMid(candidate->sdp_mid());
             } else if (candidate->sdp_mline_index() >= 0 &&
                        candidate->sdp_mline_index() < static_cast<int>(d.media.size())) {
               index = candidate->sdp_mline_index();
             }
             if (index < 0) {
               done(Error(RTCErrorType::INVALID_PARAMETER, "Candidate's mid or m-line index matches no media section."));
               return;
             }
             auto& section = d.media[index];
             if (section.rejected()) {
               done(RTCError::OK());  // nothing listens on a rejected section
               return;
             }
             sdp::Candidate parsed;
             std::string why;
             if (!sdp::ParseCandidate(candidate->candidate(), &parsed, &why)) {
               done(Error(RTCErrorType::INVALID_PARAMETER, "Invalid candidate: " + why));
               return;
             }
             // A candidate of an earlier ICE generation (another ufrag) is dropped quietly.
             for (const auto& [k, v] : parsed.extensions) {
               // A candidate that carries no ufrag extension cannot be told apart by generation
               // and goes on.
               if (k == "ufrag" && v != d.TransportOf(section).ice_ufrag) {
                 done(RTCError::OK());
                 return;
               }
             }
             // Kept once per section, compared as text. A repeated candidate skips the limit as
             // well, since it adds nothing, but is still handed to the transport.
             if (std::find(section.candidates.begin(), section.candidates.end(), candidate->candidate()) ==
                 section.candidates.end()) {
               size_t held = 0;
               // The limit covers the whole description, not one section: with 3 candidates in one
               // section and 2 in another, held is 5.
               for (const auto& m : d.media) held += m.candidates.size();
               if (held >= kMaxRemoteCandidates) {
                 LUM_LOG(LS_WARNING) << "A remote candidate is refused: the remote description holds "
                                     << kMaxRemoteCandidates << " already.";
                 done(Error(RTCErrorType::RESOURCE_EXHAUSTED,
                            "The remote description holds " + std::to_string(kMaxRemoteCandidates) +
                                " candidates already."));
                 return;
               }
               section.candidates.push_back(candidate->candidate());
             }
             if (!transport_->AddRemoteCandidate(candidate->candidate())) {
               done(Error(RTCErrorType::OPERATION_ERROR_WITH_DATA, "The transport refused the candidate."));
               return;
             }
             done(RTCError::OK());
           },
           [done] { done(Error(RTCErrorType::INVALID_STATE, "AddIceCandidate failed because the session was shut down")); }});
  });
}

void PeerConnection::Close() {
  OnSignaling([&] { CloseInternal(true); });
}

// The order matters. The closed state is set before anything is called, so a Close from within an
// observer callback returns at once. The media controllers are stopped while the transport is
// still open, because stopping them unregisters their handlers from it.
void PeerConnection::CloseInternal(bool notify) {
  LUM_DCHECK_RUN_ON(signaling_);
  if (closed()) return;
  signaling_state_ = SignalingState::kClosed;
  if (notify) observer_->OnSignalingChange(signaling_state_);
  for (const auto& t : transceivers_) t->MarkStopped();
  for (const auto& ch : data_channels_) ch->Terminate();
  if (media_send_) media_send_->Stop();
  if (media_receive_) media_receive_->Stop();
  transport_->Close();
  if (notify) {
    observer_->OnStandardizedIceConnectionChange(IceConnectionState::kIceConnectionClosed);
    observer_->OnIceConnectionChange(IceConnectionState::kIceConnectionClosed);
  }
  // Written directly because OnIceState ignores everything once the connection is closed.
  ice_state_ = transport::IceState::kClosed;
  connection_state_ = PeerConnectionState::kClosed;
  if (notify) observer_->OnConnectionChange(connection_state_);
}


void PeerConnection::SetSignalingState(SignalingState state) {
  LUM_DCHECK_RUN_ON(signaling_);
  if (state == signaling_state_) return;
  // Stored before the observer is called, so a getter used inside the callback gives the new
  // state.
  signaling_state_ = state;
  observer_->OnSignalingChange(state);
}

void PeerConnection::MaybeFireNegotiationNeeded() {
  LUM_DCHECK_RUN_ON(signaling_);
  // When one of these conditions holds the event back, the flag stays set and a later call can
  // still raise it.
  if (!negotiation_needed_ || closed() || signaling_state_ != SignalingState::kStable || operation_running_) return;
  // Cleared before the callbacks, so a change the observer makes inside them sets it again and is
  // not lost.
  negotiation_needed_ = false;
  observer_->OnRenegotiationNeeded();
  // Incremented before it is passed on, so each event carries an id of its own.
  observer_->OnNegotiationNeededEvent(++negotiation_event_id_);
}

// ---- transport events

void PeerConnection::OnLocalCandidate(const std::string& candidate) {
  LUM_DCHECK_RUN_ON(signaling_);
  if (closed()) return;
  SessionDescriptionInterface* local = pending_local_ ? pending_local_.get() : current_local_.get();
  // Without a local description the candidate goes out with an empty mid and index 0.
  std::string mid;
  int index = 0;
  if (local) {
    auto& d = local->mutable_description();
    for (size_t i = 0; i < d.media.size(); ++i) {
      // The candidate is credited to the first section that is not rejected. With section 0
      // rejected and section 1 of mid "v", it is reported with mid "v" and index 1. It is also
      // added to the description, so local_description() shows it from then on.
      if (d.media[i].rejected()) continue;
      mid = d.media[i].mid.value_or("");
      index = static_cast<int>(i);
      d.media[i].candidates.push_back(candidate);
      break;
    }
  }
  SdpParseError error;
  auto c = CreateIceCandidate(mid, index, candidate, &error);
  if (!c) {
    LUM_LOG(LS_WARNING) << "Dropping a local candidate that does not parse: " << error.description;
    return;
  }
  // The observer borrows the candidate for the length of the call and must copy what it wants to
  // keep.
  observer_->OnIceCandidate(c.get());
}

void PeerConnection::OnIceState(transport::IceState state) {
  LUM_DCHECK_RUN_ON(signaling_);
  if (closed() || state == ice_state_) return;
  ice_state_ = state;
  observer_->OnIceConnectionChange(ToApi(state));
  observer_->OnStandardizedIceConnectionChange(ToApi(state));
  UpdateConnectionState();
  // Comes after the state callbacks, so the observer hears that ICE is connected before it hears
  // of the pair that was waiting.
  if (pending_pair_ && IceConnected()) {
    // Taken out before the callback, so the same pair is not delivered again on the step from
    // connected to completed.
    const IceCandidatePairChangeEvent event = std::move(*pending_pair_);
    pending_pair_.reset();
    // The callbacks above may have closed the connection; a pair is not reported after that.
    if (!closed()) observer_->OnIceSelectedCandidatePairChanged(event);
  }
}

bool PeerConnection::IceConnected() const {
  return ice_state_ == transport::IceState::kConnected || ice_state_ == transport::IceState::kCompleted;
}

// The observer hears a pair once ICE is connected: one selected while checks still run waits for it
// (a later one replaces it).
void PeerConnection::OnSelectedPair(const transport::IceSelectedPair& pair) {
  LUM_DCHECK_RUN_ON(signaling_);
  if (closed()) return;
  IceCandidatePairChangeEvent event{pair.local, pair.remote, pair.last_data_received_ms, pair.reason,
                                    pair.estimated_disconnected_time_ms};
  // Applies whenever ICE is not connected, so a pair selected after a connection was lost also
  // waits until it is back.
  if (!IceConnected()) {
    pending_pair_ = std::move(event);
    return;
  }
  observer_->OnIceSelectedCandidatePairChanged(event);
}

void PeerConnection::OnDtlsState(transport::DtlsState state) {
  LUM_DCHECK_RUN_ON(signaling_);
  if (closed() || state == dtls_state_) return;
  dtls_state_ = state;
  // The SRTP keys come out of the DTLS handshake, so media may leave only in the connected state;
  // every other state turns sending off again. The switch is posted to the network thread and
  // takes effect there.
  if (media_send_) media_send_->SetWritable(state == transport::DtlsState::kConnected);
  UpdateConnectionState();
}

void PeerConnection::UpdateConnectionState() {
  LUM_DCHECK_RUN_ON(signaling_);
  // Derived anew from ICE, DTLS and the closed flag at each change of either. Many of those
  // changes leave the result the same, and then the observer hears nothing.
  auto next = AggregateConnectionState(ice_state_, dtls_state_, closed());
  if (next == connection_state_) return;
  connection_state_ = next;
  observer_->OnConnectionChange(next);
}

void PeerConnection::OnRemoteDataChannel(std::shared_ptr<transport::DataChannel> channel) {
  LUM_DCHECK_RUN_ON(signaling_);
  if (closed() || !channel) return;
  // Rebuilt from what the transport channel reports, so the application sees the peer's settings.
  // It counts as not negotiated because the peer announced it over the connection itself.
  DataChannelInit init;
  init.ordered = channel->ordered();
  init.maxRetransmits = channel->max_retransmits();
  init.maxRetransmitTime = channel->max_retransmit_time();
  init.protocol = channel->protocol();
  init.negotiated = false;
  init.id = channel->id();
  auto impl = make_ref_counted<DataChannelImpl>(signaling_, channel->label(), init);
  // Kept in the list so that CloseInternal terminates it. It also counts as the first channel: a
  // local one created later asks for no negotiation.
  data_channels_.push_back(impl);
  // Bound before the observer gets it, so the application can use the channel from within the
  // callback.
  impl->Bind(std::move(channel));
  observer_->OnDataChannel(scoped_refptr<DataChannelInterface>(impl.get()));
}

}  // namespace lumeric
