#include "lumeric/pc/peer_connection.h"

#include <algorithm>
#include <type_traits>

#include "lumeric/base/crypto_random.h"
#include "lumeric/base/logging.h"
#include "lumeric/pc/connection_state.h"
#include "lumeric/sdp/candidate.h"

namespace lumeric {
namespace {

constexpr int kSctpPort = 5000;
constexpr uint64_t kMaxMessageSize = 262144;
constexpr const char* kRtpProtocol = "UDP/TLS/RTP/SAVPF";
constexpr const char* kSctpProtocol = "UDP/DTLS/SCTP";

RTCError Error(RTCErrorType type, std::string message) { return RTCError(type, std::move(message)); }

std::string StateName(PeerConnectionInterface::SignalingState s) {
  switch (s) {
    case PeerConnectionInterface::SignalingState::kStable:
      return "stable";
    case PeerConnectionInterface::SignalingState::kHaveLocalOffer:
      return "have-local-offer";
    case PeerConnectionInterface::SignalingState::kHaveLocalPrAnswer:
      return "have-local-pranswer";
    case PeerConnectionInterface::SignalingState::kHaveRemoteOffer:
      return "have-remote-offer";
    case PeerConnectionInterface::SignalingState::kHaveRemotePrAnswer:
      return "have-remote-pranswer";
    case PeerConnectionInterface::SignalingState::kClosed:
      return "closed";
  }
  return "";
}

std::optional<MediaType> KindOf(const sdp::MediaSection& m) {
  if (!m.is_rtp()) return std::nullopt;
  if (m.media == "audio") return MediaType::AUDIO;
  if (m.media == "video") return MediaType::VIDEO;
  return std::nullopt;
}

bool IsRepairFormat(const std::string& name) {
  std::string n = name;
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  return n == "rtx" || n == "red" || n == "ulpfec" || n == "flexfec-03";
}

sdp::MediaSection Rejected(const sdp::MediaSection& like) {
  sdp::MediaSection m;
  m.media = like.media;
  m.port = 0;
  m.protocol = like.protocol;
  m.formats = like.formats;
  if (m.formats.empty()) m.formats.push_back(like.is_rtp() ? "0" : "webrtc-datachannel");
  m.connection = "IN IP4 0.0.0.0";
  m.mid = like.mid;
  if (like.is_rtp()) m.direction = sdp::Direction::kInactive;
  return m;
}

sdp::Direction DirectionOf(const sdp::MediaSection& m, const sdp::SessionDescription& d) {
  return m.direction.value_or(d.direction.value_or(sdp::Direction::kSendRecv));
}

std::vector<RtpCodecParameters> ToCodecParameters(const std::vector<MediaFormat>& formats) {
  std::vector<RtpCodecParameters> out;
  for (const auto& f : formats) {
    RtpCodecParameters c;
    c.name = f.codec.name;
    c.kind = f.codec.kind;
    c.payload_type = f.codec.preferred_payload_type.value_or(0);
    c.clock_rate = f.codec.clock_rate;
    c.num_channels = f.codec.num_channels;
    c.rtcp_feedback = f.codec.rtcp_feedback;
    c.parameters = f.codec.parameters;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<RtpExtension> ToExtensions(const std::vector<sdp::ExtMap>& extmaps) {
  std::vector<RtpExtension> out;
  for (const auto& e : extmaps) out.push_back({e.uri, e.id, false});
  return out;
}

// Remote streams named by a section's msid lines (or its ssrc msid attributes); "-" names none.
std::vector<std::string> RemoteStreamIds(const sdp::MediaSection& m) {
  std::vector<std::string> ids;
  for (const auto& msid : m.msids) {
    if (msid.stream_id != "-" && std::find(ids.begin(), ids.end(), msid.stream_id) == ids.end()) {
      ids.push_back(msid.stream_id);
    }
  }
  if (m.msids.empty()) {
    for (const auto& s : m.ssrcs) {
      if (s.attribute != "msid") continue;
      auto id = s.value.substr(0, s.value.find(' '));
      if (!id.empty() && id != "-" && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  return ids;
}

class Ref {
 public:
  // Holds the observer's reference until it has been answered.
  template <class T>
  static scoped_refptr<T> Hold(T* p) {
    return scoped_refptr<T>(p);
  }
};

}  // namespace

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
  ice.policy = config.type == PeerConnectionInterface::kRelay    ? transport::IceTransportPolicy::kRelay
               : config.type == PeerConnectionInterface::kNoHost ? transport::IceTransportPolicy::kNoHost
                                                                 : transport::IceTransportPolicy::kAll;
  ice.continual_gathering = config.continual_gathering_policy == PeerConnectionInterface::GATHER_CONTINUALLY;
  ice.force_loopback = config.force_loopback_candidates;
  return ice;
}

PeerConnection::PeerConnection(Thread* signaling_thread, PeerConnectionObserver* observer,
                               const RTCConfiguration& config, std::unique_ptr<TransportController> transport,
                               std::shared_ptr<void> keep_alive)
    : signaling_(signaling_thread),
      observer_(observer),
      transport_(std::move(transport)),
      keep_alive_(std::move(keep_alive)),
      config_(config),
      session_id_(CreateRandomId64() >> 2) {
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
      auto next = ToApi(s);
      if (next == gathering_state_ || closed()) return;
      gathering_state_ = next;
      observer_->OnIceGatheringChange(next);
    });
  };
  o.on_ice_state = [this, post](transport::IceState s) { post([this, s] { OnIceState(s); }); };
  o.on_dtls_state = [this, post](transport::DtlsState s) { post([this, s] { OnDtlsState(s); }); };
  o.on_candidate_error = [this, post](const std::string& url, int code, const std::string& text) {
    post([this, url, code, text] {
      if (!closed()) observer_->OnIceCandidateError("", 0, url, code, text);
    });
  };
  o.on_data_channel = [this, post](std::shared_ptr<transport::DataChannel> ch) {
    post([this, ch] { OnRemoteDataChannel(ch); });
  };
  transport_->SetObserver(std::move(o));
  transport_->SetIceConfig(ToIceConfig(config_));
  local_credentials_ = transport_->LocalCredentials(false);
}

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
  return OnSignaling([&] { return closed() ? IceConnectionState::kIceConnectionClosed : ToApi(ice_state_); });
}
PeerConnectionInterface::IceGatheringState PeerConnection::ice_gathering_state() {
  return OnSignaling([&] { return gathering_state_; });
}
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
  return OnSignaling([&] { return pending_local_ ? pending_local_.get() : current_local_.get(); });
}
const SessionDescriptionInterface* PeerConnection::remote_description() const {
  return OnSignaling([&] { return pending_remote_ ? pending_remote_.get() : current_remote_.get(); });
}

std::vector<scoped_refptr<RtpTransceiverInterface>> PeerConnection::GetTransceivers() const {
  return OnSignaling([&] {
    std::vector<scoped_refptr<RtpTransceiverInterface>> out;
    for (const auto& t : transceivers_) {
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
      bool valid = !e.rid.empty() && e.rid.size() <= 16 &&
                   std::all_of(e.rid.begin(), e.rid.end(), [](unsigned char c) { return std::isalnum(c); });
      if (!valid || !rids.insert(e.rid).second) {
        return Error(RTCErrorType::INVALID_PARAMETER, "Invalid or duplicate rid in send encodings: " + e.rid);
      }
    }
  }
  for (const auto& e : init.send_encodings) {
    if (e.scale_resolution_down_by && *e.scale_resolution_down_by < 1.0) {
      return Error(RTCErrorType::INVALID_RANGE, "scale_resolution_down_by must be >= 1.0");
    }
  }
  auto sender = make_ref_counted<RtpSenderImpl>(kind, track ? track->id() : CreateRandomUuid(), init.stream_ids,
                                                init.send_encodings);
  if (track) sender->SetTrack(track.get());
  auto receiver = make_ref_counted<RtpReceiverImpl>(kind, CreateRandomUuid());
  auto t = make_ref_counted<RtpTransceiverImpl>(kind, sender, receiver, init.direction);
  std::weak_ptr<int> alive = alive_;
  t->set_on_change([this, alive] {
    Post([this] {
      negotiation_needed_ = true;
      MaybeFireNegotiationNeeded();
    });
  });
  transceivers_.push_back(t);
  if (fire_negotiation_needed) {
    negotiation_needed_ = true;
    Post([this] { MaybeFireNegotiationNeeded(); });
  }
  return scoped_refptr<RtpTransceiverInterface>(t.get());
}

RTCError PeerConnection::RemoveTrackOrError(scoped_refptr<RtpSenderInterface> sender) {
  if (!sender) return Error(RTCErrorType::INVALID_PARAMETER, "Sender is null.");
  return OnSignaling([&]() -> RTCError {
    if (closed()) return Error(RTCErrorType::INVALID_STATE, "RemoveTrack called when PeerConnection is closed.");
    for (const auto& t : transceivers_) {
      if (t->sender().get() != sender.get()) continue;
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
  DataChannelInit init = config ? *config : DataChannelInit();
  return OnSignaling([&]() -> RTCErrorOr<scoped_refptr<DataChannelInterface>> {
    if (closed()) {
      return Error(RTCErrorType::INVALID_STATE, "CreateDataChannel failed because the connection is closed.");
    }
    if (init.maxRetransmits && init.maxRetransmitTime) {
      return Error(RTCErrorType::INVALID_PARAMETER, "maxRetransmits and maxRetransmitTime are mutually exclusive.");
    }
    if ((init.maxRetransmits && *init.maxRetransmits < 0) || (init.maxRetransmitTime && *init.maxRetransmitTime < 0)) {
      return Error(RTCErrorType::INVALID_RANGE, "maxRetransmits and maxRetransmitTime must not be negative.");
    }
    if (init.negotiated && (init.id < 0 || init.id > 65534)) {
      return Error(RTCErrorType::INVALID_RANGE, "A negotiated channel needs an id from 0 to 65534.");
    }
    if (!init.negotiated) init.id = -1;
    if (label.size() > 65535 || init.protocol.size() > 65535) {
      return Error(RTCErrorType::INVALID_PARAMETER, "Label or protocol longer than 65535 bytes.");
    }
    for (const auto& ch : data_channels_) {
      if (init.negotiated && ch->id() == init.id && ch->state() != DataChannelInterface::kClosed) {
        return Error(RTCErrorType::RESOURCE_EXHAUSTED, "The data channel id is already in use.");
      }
    }
    const bool first = data_channels_.empty() && !data_mid_;
    auto channel = make_ref_counted<DataChannelImpl>(signaling_, label, init);
    data_channels_.push_back(channel);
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
  operations_.push_back(std::move(op));
  if (operation_running_) return;  // an operation in progress (a call from its observer) runs it next
  // An observer may drop the caller's last reference: the connection lives until the chain is done.
  scoped_refptr<PeerConnection> self(this);
  operation_running_ = true;
  while (!operations_.empty()) {
    auto next = std::move(operations_.front());
    operations_.pop_front();
    next.run();
  }
  operation_running_ = false;
}

void PeerConnection::CreateOffer(CreateSessionDescriptionObserver* observer_ptr,
                                 const RTCOfferAnswerOptions& options) {
  auto observer = Ref::Hold(observer_ptr);
  if (!observer) return;
  OnSignaling([&] {
    Chain({[this, observer, options] {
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
             observer->OnSuccess(CreateSessionDescription(SdpType::kOffer, built.MoveValue()).release());
           },
           [observer] {
             observer->OnFailure(Error(RTCErrorType::INTERNAL_ERROR, "CreateOffer failed because the session was shut down"));
           }});
  });
}

void PeerConnection::CreateAnswer(CreateSessionDescriptionObserver* observer_ptr, const RTCOfferAnswerOptions&) {
  auto observer = Ref::Hold(observer_ptr);
  if (!observer) return;
  OnSignaling([&] {
    Chain({[this, observer] {
             if (closed()) {
               observer->OnFailure(Error(RTCErrorType::INVALID_STATE, "CreateAnswer called when PeerConnection is closed."));
               return;
             }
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

template <class Observer>
void PeerConnection::SetDescription(std::unique_ptr<SessionDescriptionInterface> desc, scoped_refptr<Observer> observer,
                                    bool local) {
  const char* name = local ? "SetLocalDescription" : "SetRemoteDescription";
  auto complete = [observer, local](const RTCError& result) {
    if (!observer) return;
    if constexpr (std::is_base_of_v<SetLocalDescriptionObserverInterface, Observer>) {
      (void)local;
      observer->OnSetLocalDescriptionComplete(result);
    } else {
      observer->OnSetRemoteDescriptionComplete(result);
    }
  };
  auto shared = std::make_shared<std::unique_ptr<SessionDescriptionInterface>>(std::move(desc));
  OnSignaling([&] {
    Chain({[this, complete, shared, local, name] {
             RTCError result;
             if (closed()) {
               result = Error(RTCErrorType::INVALID_STATE, std::string(name) + " called when PeerConnection is closed.");
             } else if (!*shared) {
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
  std::shared_ptr<IceCandidateInterface> candidate(std::move(candidate_in));
  auto done = [callback](RTCError e) {
    if (callback) callback(std::move(e));
  };
  OnSignaling([&] {
    Chain({[this, candidate, done] {
             if (closed()) {
               done(Error(RTCErrorType::INVALID_STATE, "AddIceCandidate called when PeerConnection is closed."));
               return;
             }
             if (!candidate) {
               done(Error(RTCErrorType::INVALID_PARAMETER, "Candidate is null."));
               return;
             }
             SessionDescriptionInterface* remote = pending_remote_ ? pending_remote_.get() : current_remote_.get();
             if (!remote) {
               done(Error(RTCErrorType::INVALID_STATE, "The remote description was null"));
               return;
             }
             auto& d = remote->mutable_description();
             int index = -1;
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
               if (k == "ufrag" && v != d.TransportOf(section).ice_ufrag) {
                 done(RTCError::OK());
                 return;
               }
             }
             if (std::find(section.candidates.begin(), section.candidates.end(), candidate->candidate()) ==
                 section.candidates.end()) {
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

void PeerConnection::CloseInternal(bool notify) {
  if (closed()) return;
  signaling_state_ = SignalingState::kClosed;
  if (notify) observer_->OnSignalingChange(signaling_state_);
  for (const auto& t : transceivers_) t->MarkStopped();
  for (const auto& ch : data_channels_) ch->Terminate();
  transport_->Close();
  if (notify) {
    observer_->OnStandardizedIceConnectionChange(IceConnectionState::kIceConnectionClosed);
    observer_->OnIceConnectionChange(IceConnectionState::kIceConnectionClosed);
  }
  ice_state_ = transport::IceState::kClosed;
  connection_state_ = PeerConnectionState::kClosed;
  if (notify) observer_->OnConnectionChange(connection_state_);
}

// ---- building descriptions

sdp::SessionDescription PeerConnection::NewDescription() {
  sdp::SessionDescription d;
  d.origin = "- " + std::to_string(session_id_) + " " + std::to_string(session_version_++) + " IN IP4 127.0.0.1";
  d.extmap_allow_mixed = true;
  d.has_msid_semantic = true;
  d.msid_semantic = " WMS";
  return d;
}

std::string PeerConnection::AllocateMid() {
  while (used_mids_.count(std::to_string(next_mid_))) ++next_mid_;
  std::string mid = std::to_string(next_mid_++);
  used_mids_.insert(mid);
  return mid;
}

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
    m->simulcast = "send " + names;
    return;
  }
  const auto& [media, rtx] = sender->ssrcs().front();
  const std::string msid = (stream_ids.empty() ? std::string("-") : stream_ids.front()) + " " + track_id;
  bool has_rtx = false;
  for (const auto& rm : m->rtpmaps) has_rtx |= rm.encoding == "rtx";
  if (rtx && has_rtx) m->ssrc_groups.push_back({"FID", {media, rtx}});
  for (uint32_t ssrc : {media, has_rtx ? rtx : 0u}) {
    if (!ssrc) continue;
    m->ssrcs.push_back({ssrc, "cname", sender->cname(), true});
    m->ssrcs.push_back({ssrc, "msid", msid, true});
  }
}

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
  auto negotiated = negotiated_formats_.find(mid);
  WriteFormats(negotiated != negotiated_formats_.end() ? negotiated->second : t->OfferedFormats(), &m);
  for (const auto& e : DefaultHeaderExtensions(t->media_type())) {
    m.extmaps.push_back({e.preferred_id.value_or(0), "", e.uri, ""});
  }
  if (sdp::Sends(direction)) AddSendAttributes(t, &m);
  return m;
}

sdp::MediaSection PeerConnection::DataSection(const std::string& mid, const transport::IceCredentials& creds,
                                              const std::string& setup) const {
  sdp::MediaSection m;
  m.media = "application";
  m.port = 9;
  m.protocol = kSctpProtocol;
  m.formats = {"webrtc-datachannel"};
  m.connection = "IN IP4 0.0.0.0";
  m.transport = LocalTransport(creds, setup);
  m.mid = mid;
  m.sctp_port = kSctpPort;
  m.max_message_size = kMaxMessageSize;
  return m;
}

RTCErrorOr<std::unique_ptr<sdp::SessionDescription>> PeerConnection::BuildOffer(const RTCOfferAnswerOptions& options) {
  // offer_to_receive_* = 1 asks for a receiving transceiver of that kind when none receives.
  for (auto [kind, wanted] : {std::pair{MediaType::AUDIO, options.offer_to_receive_audio},
                              std::pair{MediaType::VIDEO, options.offer_to_receive_video}}) {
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
  auto direction_for = [&](RtpTransceiverImpl* t) {
    sdp::Direction d = ToSdp(t->direction());
    int receive = t->media_type() == MediaType::AUDIO ? options.offer_to_receive_audio : options.offer_to_receive_video;
    // 0 takes the receive direction off: a receive-only transceiver is offered inactive.
    if (receive == 0) d = sdp::MakeDirection(sdp::Sends(d), false);
    return d;
  };

  transport::IceCredentials creds = transport_->LocalCredentials(options.ice_restart);
  const std::string setup = "actpass";
  auto d = std::make_unique<sdp::SessionDescription>(NewDescription());

  // Sections already negotiated keep their place; new ones follow.
  const SessionDescriptionInterface* previous =
      pending_local_ ? pending_local_.get() : current_local_ ? current_local_.get()
                                                             : (pending_remote_ ? pending_remote_.get() : current_remote_.get());
  std::set<const RtpTransceiverImpl*> placed;
  bool data_placed = false;
  if (previous) {
    for (const auto& old : previous->description().media) {
      const std::string mid = old.mid.value_or("");
      if (data_mid_ && mid == *data_mid_ && old.is_sctp()) {
        d->media.push_back(DataSection(mid, creds, setup));
        data_placed = true;
        continue;
      }
      RtpTransceiverImpl* t = TransceiverForMid(mid);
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
    if (!mid) {
      mid = AllocateMid();
      t->SetPendingMid(*mid);
    }
    d->media.push_back(RtpSection(t.get(), *mid, direction_for(t.get()), creds, setup));
  }
  if (!data_placed && (!data_channels_.empty() || data_mid_)) {
    if (!pending_data_mid_) pending_data_mid_ = data_mid_ ? *data_mid_ : AllocateMid();
    d->media.push_back(DataSection(*pending_data_mid_, creds, setup));
  }
  sdp::Group bundle{"BUNDLE", {}};
  for (const auto& m : d->media) {
    if (!m.rejected()) bundle.mids.push_back(*m.mid);
  }
  if (!bundle.mids.empty()) d->groups.push_back(std::move(bundle));
  return d;
}

RTCErrorOr<std::unique_ptr<sdp::SessionDescription>> PeerConnection::BuildAnswer() {
  const auto& offer = pending_remote_->description();
  // A remote ICE restart (new credentials) asks for new credentials of ours as well.
  const auto offered = offer.media.empty() ? sdp::TransportInfo{} : offer.TransportOf(offer.media.front());
  const bool restart = local_credentials_applied_ && !remote_credentials_.ufrag.empty() &&
                       (offered.ice_ufrag != remote_credentials_.ufrag || offered.ice_pwd != remote_credentials_.pwd);
  transport::IceCredentials creds = transport_->LocalCredentials(restart);
  auto d = std::make_unique<sdp::SessionDescription>(NewDescription());
  for (const auto& rm : offer.media) {
    const auto remote_transport = offer.TransportOf(rm);
    std::string setup = dtls_client_ ? (*dtls_client_ ? "active" : "passive")
                                     : (remote_transport.setup == "active" ? "passive" : "active");
    const std::string mid = rm.mid.value_or("");
    if (rm.rejected()) {
      d->media.push_back(Rejected(rm));
      continue;
    }
    if (rm.is_sctp() && rm.media == "application") {
      d->media.push_back(DataSection(mid, creds, setup));
      continue;
    }
    auto kind = KindOf(rm);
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
    const sdp::Direction dir = sdp::MakeDirection(sdp::Sends(ours_dir) && sdp::Receives(remote_dir),
                                                  sdp::Receives(ours_dir) && sdp::Sends(remote_dir));
    sdp::MediaSection m = RtpSection(t, mid, sdp::Direction::kInactive, creds, setup);
    WriteFormats(chosen, &m);
    m.extmaps.clear();
    const auto supported = DefaultHeaderExtensions(*kind);
    for (const auto& e : rm.extmaps) {
      for (const auto& s : supported) {
        if (s.uri == e.uri) m.extmaps.push_back({e.id, "", e.uri, ""});
      }
    }
    m.direction = dir;
    if (sdp::Sends(dir)) AddSendAttributes(t, &m);
    d->media.push_back(std::move(m));
  }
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

// ---- applying descriptions

RtpTransceiverImpl* PeerConnection::TransceiverForMid(const std::string& mid) const {
  for (const auto& t : transceivers_) {
    if (t->mid() == mid) return t.get();
  }
  return nullptr;
}

RTCError PeerConnection::ValidateRemote(const sdp::SessionDescription& d, SdpType type) const {
  const std::string what = std::string("Failed to set remote ") + SdpTypeToString(type) + " sdp: ";
  std::set<std::string> mids;
  for (const auto& m : d.media) {
    if (!m.mid || m.mid->empty()) return Error(RTCErrorType::INVALID_PARAMETER, what + "A media section has no mid.");
    if (!mids.insert(*m.mid).second) {
      return Error(RTCErrorType::INVALID_PARAMETER, what + "Duplicate a=mid value '" + *m.mid + "'.");
    }
    if (m.rejected()) continue;
    const auto t = d.TransportOf(m);
    if (t.ice_ufrag.empty() || t.ice_pwd.empty()) {
      return Error(RTCErrorType::INVALID_PARAMETER, what + "A media section has no ICE ufrag or pwd.");
    }
    if (t.ice_ufrag.size() < 4 || t.ice_ufrag.size() > 256 || t.ice_pwd.size() < 22 || t.ice_pwd.size() > 256) {
      return Error(RTCErrorType::INVALID_PARAMETER, what + "Invalid ICE credentials.");
    }
    if (!t.fingerprint) return Error(RTCErrorType::INVALID_PARAMETER, what + "Called with SDP without DTLS fingerprint.");
    if (t.fingerprint->algorithm != "sha-256") {
      return Error(RTCErrorType::INVALID_PARAMETER, what + "Unsupported fingerprint algorithm " + t.fingerprint->algorithm);
    }
    if (type != SdpType::kOffer && t.setup == "actpass") {
      return Error(RTCErrorType::INVALID_PARAMETER, what + "An answer cannot have setup:actpass.");
    }
    if (m.is_rtp() && !m.rtcp_mux) {
      return Error(RTCErrorType::INVALID_PARAMETER, what + "rtcp-mux must be enabled.");
    }
  }
  return RTCError::OK();
}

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

RTCError PeerConnection::ApplyRollback(bool local) {
  const SignalingState expected = local ? SignalingState::kHaveLocalOffer : SignalingState::kHaveRemoteOffer;
  if (signaling_state_ != expected) {
    return Error(RTCErrorType::INVALID_STATE, "Called in wrong signalingState: " + StateName(signaling_state_));
  }
  const SessionDescriptionInterface* current_local = current_local_.get();
  auto in_current = [&](const std::string& mid) {
    return current_local && current_local->description().FindSectionByMid(mid) >= 0;
  };
  if (local) {
    pending_local_.reset();
  } else {
    // Transceivers a remote offer created go away with it; mids it gave are taken back.
    transceivers_.erase(std::remove_if(transceivers_.begin(), transceivers_.end(),
                                       [&](const auto& t) { return created_by_remote_offer_.count(t.get()) > 0; }),
                        transceivers_.end());
    pending_remote_.reset();
  }
  for (const auto& t : transceivers_) {
    if (t->mid() && !in_current(*t->mid())) t->SetMid(std::nullopt);
  }
  if (data_mid_ && !in_current(*data_mid_)) data_mid_.reset();
  SetSignalingState(SignalingState::kStable);
  return RTCError::OK();
}

RTCError PeerConnection::ApplyLocal(std::unique_ptr<SessionDescriptionInterface> desc) {
  const SdpType type = desc->GetType();
  if (type == SdpType::kRollback) return ApplyRollback(true);
  const std::string what = std::string("Failed to set local ") + SdpTypeToString(type) + " sdp: ";
  const auto& d = desc->description();
  if (type == SdpType::kOffer) {
    if (signaling_state_ != SignalingState::kStable && signaling_state_ != SignalingState::kHaveLocalOffer) {
      return Error(RTCErrorType::INVALID_STATE, what + "Called in wrong state: " + StateName(signaling_state_));
    }
    // The description must be one of ours: each section belongs to a transceiver of its kind, or is
    // the data section.
    for (const auto& m : d.media) {
      if (!m.mid) return Error(RTCErrorType::INVALID_PARAMETER, what + "A media section has no mid.");
      if (m.is_sctp()) {
        const auto expected = data_mid_ ? data_mid_ : pending_data_mid_;
        if (expected != m.mid) return Error(RTCErrorType::INVALID_PARAMETER, what + "Unexpected data section.");
        continue;
      }
      bool found = false;
      for (const auto& t : transceivers_) {
        if (t->pending_mid() == m.mid && KindOf(m) == t->media_type()) found = true;
      }
      if (!found && !m.rejected()) {
        return Error(RTCErrorType::INVALID_PARAMETER, what + "The m= section with mid='" + *m.mid +
                                                          "' does not belong to this connection.");
      }
    }
  } else {
    if (signaling_state_ != SignalingState::kHaveRemoteOffer && signaling_state_ != SignalingState::kHaveLocalPrAnswer) {
      return Error(RTCErrorType::INVALID_STATE, what + "Called in wrong state: " + StateName(signaling_state_));
    }
    RTCError match = MatchesOffer(d, pending_remote_->description());
    if (!match.ok()) return Error(match.type(), what + match.message());
  }
  // ICE credentials: new ones restart ICE; the first ones start gathering.
  transport::IceCredentials creds;
  for (const auto& m : d.media) {
    if (m.rejected()) continue;
    auto t = d.TransportOf(m);
    creds = {t.ice_ufrag, t.ice_pwd};
    break;
  }
  if (!ice_controlling_) ice_controlling_ = type == SdpType::kOffer;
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
    for (const auto& t : transceivers_) {
      if (t->pending_mid() == m.mid && KindOf(m) == t->media_type()) {
        t->SetMid(m.mid);
        used_mids_.insert(*m.mid);
      }
    }
  }
  if (type == SdpType::kOffer) {
    pending_local_ = std::move(desc);
    SetSignalingState(SignalingState::kHaveLocalOffer);
    return RTCError::OK();
  }
  RTCError finished = FinishNegotiation(d, pending_remote_->description(), false);
  if (!finished.ok()) return finished;
  if (type == SdpType::kPrAnswer) {
    pending_local_ = std::move(desc);
    SetSignalingState(SignalingState::kHaveLocalPrAnswer);
    return RTCError::OK();
  }
  current_local_ = std::move(desc);
  current_remote_ = std::move(pending_remote_);
  pending_local_.reset();
  SetSignalingState(SignalingState::kStable);
  return RTCError::OK();
}

RTCError PeerConnection::ApplyRemote(std::unique_ptr<SessionDescriptionInterface> desc) {
  const SdpType type = desc->GetType();
  if (type == SdpType::kRollback) return ApplyRollback(false);
  const std::string what = std::string("Failed to set remote ") + SdpTypeToString(type) + " sdp: ";
  const auto& d = desc->description();
  if (type == SdpType::kOffer) {
    if (signaling_state_ != SignalingState::kStable && signaling_state_ != SignalingState::kHaveRemoteOffer) {
      return Error(RTCErrorType::INVALID_STATE, what + "Called in wrong state: " + StateName(signaling_state_));
    }
  } else if (signaling_state_ != SignalingState::kHaveLocalOffer &&
             signaling_state_ != SignalingState::kHaveRemotePrAnswer) {
    return Error(RTCErrorType::INVALID_STATE, what + "Called in wrong state: " + StateName(signaling_state_));
  }
  RTCError valid = ValidateRemote(d, type);
  if (!valid.ok()) return valid;
  if (type != SdpType::kOffer) {
    RTCError match = MatchesOffer(d, pending_local_->description());
    if (!match.ok()) return Error(match.type(), what + match.message());
  }

  transport::IceCredentials creds;
  for (const auto& m : d.media) {
    if (m.rejected()) continue;
    auto t = d.TransportOf(m);
    creds = {t.ice_ufrag, t.ice_pwd};
    break;
  }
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
      if (!kind || TransceiverForMid(*m.mid)) continue;
      if (m.rejected()) continue;
      RtpTransceiverImpl* match = nullptr;
      for (const auto& t : transceivers_) {
        if (!t->mid() && t->media_type() == *kind && !t->stopping() && !t->stopped()) {
          match = t.get();
          break;
        }
      }
      if (!match) {
        RtpTransceiverInit init;
        init.direction = RtpTransceiverDirection::kRecvOnly;
        auto added = AddTransceiverInternal(*kind, nullptr, init, false);
        if (!added.ok()) return added.error();
        match = transceivers_.back().get();
        created_by_remote_offer_.insert(match);
      }
      match->SetMid(m.mid);
    }
    if (!ice_controlling_) ice_controlling_ = false;
  }
  if (!creds.ufrag.empty()) {
    RTCError applied = transport_->ApplyRemoteCredentials(creds);
    if (!applied.ok()) return Error(applied.type(), what + applied.message());
    remote_credentials_ = creds;
  }
  // Candidates carried in the description itself.
  for (const auto& m : d.media) {
    if (m.rejected()) continue;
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
  for (const auto& t : new_tracks) {
    if (closed()) break;
    observer_->OnTrack(t);
  }
  return RTCError::OK();
}

void PeerConnection::UpdateReceivers(const sdp::SessionDescription& remote,
                                     std::vector<scoped_refptr<RtpTransceiverInterface>>* new_tracks) {
  for (const auto& m : remote.media) {
    if (!KindOf(m)) continue;
    RtpTransceiverImpl* t = TransceiverForMid(*m.mid);
    if (!t) continue;
    const bool sending = !m.rejected() && sdp::Sends(DirectionOf(m, remote));
    if (sending) {
      t->receiver_impl()->SetStreams(RemoteStreamIds(m));
      if (!t->remote_sending()) new_tracks->emplace_back(t);
    } else {
      t->receiver_impl()->SetStreams({});
    }
    t->set_remote_sending(sending);
  }
}

RTCError PeerConnection::FinishNegotiation(const sdp::SessionDescription& local, const sdp::SessionDescription& remote,
                                           bool local_is_offer) {
  const sdp::SessionDescription& answer = local_is_offer ? remote : local;
  bool data_accepted = false;
  std::optional<sdp::Fingerprint> remote_fingerprint;
  std::string answer_setup;
  size_t remote_max_message_size = 65536;
  int remote_sctp_port = kSctpPort;
  for (size_t i = 0; i < answer.media.size(); ++i) {
    const auto& am = answer.media[i];
    const auto& lm = local.media[i];
    const auto& rm = remote.media[i];
    if (!am.rejected()) {
      if (!remote_fingerprint) remote_fingerprint = remote.TransportOf(rm).fingerprint;
      if (answer_setup.empty()) answer_setup = answer.TransportOf(am).setup;
    }
    if (am.is_sctp()) {
      if (!am.rejected()) {
        data_accepted = true;
        remote_sctp_port = rm.sctp_port.value_or(kSctpPort);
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
    t->SetCurrentDirection(FromSdp(sdp::MakeDirection(sdp::Sends(ld) && sdp::Receives(rd),
                                                      sdp::Receives(ld) && sdp::Sends(rd))));
    auto formats = FormatsOf(am, t->media_type());
    std::vector<MediaFormat> primary;
    for (auto& f : formats) {
      if (!IsRepairFormat(f.codec.name)) primary.push_back(f);
    }
    negotiated_formats_[*am.mid] = primary;
    t->sender_impl()->SetNegotiated(*am.mid, ToCodecParameters(primary), ToExtensions(am.extmaps));
    t->receiver_impl()->SetNegotiated(*am.mid, ToCodecParameters(primary), ToExtensions(am.extmaps));
  }
  for (const auto& t : transceivers_) {
    if (t->stopping() && !t->stopped()) t->MarkStopped();
  }
  if (!remote_fingerprint) return RTCError::OK();  // everything rejected: nothing to connect
  // DTLS roles: the side whose answer says "active" (or the offerer when it says "passive") is the
  // client. They stay for the connection's life.
  const bool answer_active = answer_setup == "active";
  const bool client = local_is_offer ? !answer_active : answer_active;
  if (!dtls_started_) {
    RTCError started = transport_->StartDtls(client, *remote_fingerprint);
    if (!started.ok()) return started;
    dtls_started_ = true;
    dtls_client_ = client;
  }
  if (data_accepted && !sctp_started_) {
    RTCError started = transport_->StartSctp(*dtls_client_, kSctpPort, static_cast<uint16_t>(remote_sctp_port),
                                             remote_max_message_size);
    if (!started.ok()) return started;
    sctp_started_ = true;
    BindDataChannels();
  }
  return RTCError::OK();
}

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

void PeerConnection::SetSignalingState(SignalingState state) {
  if (state == signaling_state_) return;
  signaling_state_ = state;
  observer_->OnSignalingChange(state);
}

void PeerConnection::MaybeFireNegotiationNeeded() {
  if (!negotiation_needed_ || closed() || signaling_state_ != SignalingState::kStable || operation_running_) return;
  negotiation_needed_ = false;
  observer_->OnRenegotiationNeeded();
  observer_->OnNegotiationNeededEvent(++negotiation_event_id_);
}

// ---- transport events

void PeerConnection::OnLocalCandidate(const std::string& candidate) {
  if (closed()) return;
  SessionDescriptionInterface* local = pending_local_ ? pending_local_.get() : current_local_.get();
  std::string mid;
  int index = 0;
  if (local) {
    auto& d = local->mutable_description();
    for (size_t i = 0; i < d.media.size(); ++i) {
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
  observer_->OnIceCandidate(c.get());
}

void PeerConnection::OnIceState(transport::IceState state) {
  if (closed() || state == ice_state_) return;
  ice_state_ = state;
  observer_->OnIceConnectionChange(ToApi(state));
  observer_->OnStandardizedIceConnectionChange(ToApi(state));
  UpdateConnectionState();
}

void PeerConnection::OnDtlsState(transport::DtlsState state) {
  if (closed() || state == dtls_state_) return;
  dtls_state_ = state;
  UpdateConnectionState();
}

void PeerConnection::UpdateConnectionState() {
  auto next = AggregateConnectionState(ice_state_, dtls_state_, closed());
  if (next == connection_state_) return;
  connection_state_ = next;
  observer_->OnConnectionChange(next);
}

void PeerConnection::OnRemoteDataChannel(std::shared_ptr<transport::DataChannel> channel) {
  if (closed() || !channel) return;
  DataChannelInit init;
  init.ordered = channel->ordered();
  init.maxRetransmits = channel->max_retransmits();
  init.maxRetransmitTime = channel->max_retransmit_time();
  init.protocol = channel->protocol();
  init.negotiated = false;
  init.id = channel->id();
  auto impl = make_ref_counted<DataChannelImpl>(signaling_, channel->label(), init);
  data_channels_.push_back(impl);
  impl->Bind(std::move(channel));
  observer_->OnDataChannel(scoped_refptr<DataChannelInterface>(impl.get()));
}

}  // namespace lumeric
