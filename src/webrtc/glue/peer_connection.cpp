/*
 * Wraps one native lumeric connection: calls go down to it, and its events come back up as glue
 * objects. A connection is built in two steps, the constructor and then initialize(), and the
 * other methods use the native pointer unchecked, so they need initialize() to have returned true.
 * Events travel from lumeric through ObserverGate to the On... methods and on to the observer box.
 * The offer, answer, description and candidate operations are instead posted to the signalling
 * thread with a caller's context, and their answers go straight to the caller's function pointer
 * without passing the gate. Tasks and several handles carry a PeerRefs, which keeps the native
 * connection, the runtime and the gate alive together.
 */
#include "webrtc/glue/peer_connection.h"

#include <exception>

#include "lumeric/base/logging.h"
#include "webrtc/glue/data_channel.h"
#include "webrtc/glue/error_text.h"
#include "webrtc/glue/jsep.h"
#include "webrtc/glue/media_stream.h"
#include "webrtc/glue/peer_connection_factory.h"
#include "webrtc/glue/rtp_convert.h"
#include "webrtc/glue/runtime.h"

namespace velmora_ffi {

using lumeric::PeerConnectionInterface;
using lumeric::scoped_refptr;

// lumeric keeps a plain pointer to its observer, and transceiver, sender and receiver handles keep the
// native connection alive after the glue object is gone. So lumeric is given this gate, which every
// glue object of the connection shares. It holds the glue object weakly: an event takes a strong
// reference for the time it is delivered (so that a callback may let the last handle go), and events
// after the glue object went are dropped.
class ObserverGate : public lumeric::PeerConnectionObserver {
 public:
  // Until this has run the target is empty and forward() drops whatever arrives, so initialize()
  // calls it before the native connection is made.
  void attach(std::weak_ptr<velmora_ffi::PeerConnection> target) {
    velmora::runtime::BlockingLock lock(mutex_);
    target_ = std::move(target);
  }

  template <class F>
  void forward(F&& f) {
    // Declared outside the locked block so that the strong reference is released after the lock.
    // If it turns out to be the last one, the glue object's destructor runs right here, on
    // lumeric's thread and with the mutex free.
    std::shared_ptr<velmora_ffi::PeerConnection> target;
    {
      velmora::runtime::BlockingLock lock(mutex_);
      target = target_.lock();
    }
    // Called without the mutex, so a callback that takes long or comes back into the connection
    // does not hold up the gate. An expired target gives null here, and the event ends without a
    // trace.
    if (target) f(static_cast<lumeric::PeerConnectionObserver&>(*target));
  }

  // Each event below captures its arguments by reference. That holds only because forward() runs
  // the lambda before it returns; if delivery were ever deferred, the captures would have to
  // become copies, and the borrowed candidate pointers would need cloning.
  void OnSignalingChange(PeerConnectionInterface::SignalingState s) override {
    forward([&](auto& t) { t.OnSignalingChange(s); });
  }
  void OnAddStream(scoped_refptr<lumeric::MediaStreamInterface> s) override {
    forward([&](auto& t) { t.OnAddStream(s); });
  }
  void OnRemoveStream(scoped_refptr<lumeric::MediaStreamInterface> s) override {
    forward([&](auto& t) { t.OnRemoveStream(s); });
  }
  void OnDataChannel(scoped_refptr<lumeric::DataChannelInterface> c) override {
    forward([&](auto& t) { t.OnDataChannel(c); });
  }
  void OnRenegotiationNeeded() override {
    forward([&](auto& t) { t.OnRenegotiationNeeded(); });
  }
  void OnNegotiationNeededEvent(uint32_t id) override {
    forward([&](auto& t) { t.OnNegotiationNeededEvent(id); });
  }
  void OnIceConnectionChange(PeerConnectionInterface::IceConnectionState s) override {
    forward([&](auto& t) { t.OnIceConnectionChange(s); });
  }
  void OnStandardizedIceConnectionChange(PeerConnectionInterface::IceConnectionState s) override {
    forward([&](auto& t) { t.OnStandardizedIceConnectionChange(s); });
  }
  void OnConnectionChange(PeerConnectionInterface::PeerConnectionState s) override {
    forward([&](auto& t) { t.OnConnectionChange(s); });
  }
  void OnIceGatheringChange(PeerConnectionInterface::IceGatheringState s) override {
    forward([&](auto& t) { t.OnIceGatheringChange(s); });
  }
  void OnIceCandidate(const lumeric::IceCandidateInterface* c) override {
    forward([&](auto& t) { t.OnIceCandidate(c); });
  }
  void OnIceCandidateError(const std::string& address, int port, const std::string& url, int code,
                           const std::string& text) override {
    forward([&](auto& t) { t.OnIceCandidateError(address, port, url, code, text); });
  }
  void OnIceCandidateRemoved(const lumeric::IceCandidateInterface* c) override {
    forward([&](auto& t) { t.OnIceCandidateRemoved(c); });
  }
  void OnIceConnectionReceivingChange(bool r) override {
    forward([&](auto& t) { t.OnIceConnectionReceivingChange(r); });
  }
  void OnIceSelectedCandidatePairChanged(const lumeric::IceCandidatePairChangeEvent& e) override {
    forward([&](auto& t) { t.OnIceSelectedCandidatePairChanged(e); });
  }
  void OnAddTrack(scoped_refptr<lumeric::RtpReceiverInterface> r,
                  const std::vector<scoped_refptr<lumeric::MediaStreamInterface>>& s) override {
    forward([&](auto& t) { t.OnAddTrack(r, s); });
  }
  void OnTrack(scoped_refptr<lumeric::RtpTransceiverInterface> tr) override {
    forward([&](auto& t) { t.OnTrack(tr); });
  }
  void OnRemoveTrack(scoped_refptr<lumeric::RtpReceiverInterface> r) override {
    forward([&](auto& t) { t.OnRemoveTrack(r); });
  }
  void OnInterestingUsage(int u) override {
    forward([&](auto& t) { t.OnInterestingUsage(u); });
  }

 private:
  // Attached by the connection's creation, read by every event (lumeric's signalling thread).
  velmora::runtime::BlockingMutex mutex_;
  // Weak because the glue object owns a share of this gate: a strong pointer back would form a
  // cycle, and neither of the two would ever be freed.
  std::weak_ptr<velmora_ffi::PeerConnection> target_ VX_GUARDED_BY(mutex_);
};

namespace {

// The answer of CreateOffer or CreateAnswer.
class NativeCreateSdpObserver : public lumeric::CreateSessionDescriptionObserver {
 public:
  // The callbacks are plain function pointers and carry no state of their own; whatever the caller
  // needs to recognise its operation travels in the context.
  NativeCreateSdpObserver(std::unique_ptr<PeerContext> context, CreateSdpSuccess on_success, CreateSdpFailure on_failure)
      : context_(std::move(context)), on_success_(on_success), on_failure_(on_failure) {}
  // A context still held here (lumeric let the observer go unanswered) is dropped, which closes the
  // caller's result channel without a value.
  ~NativeCreateSdpObserver() override = default;

  void OnSuccess(lumeric::SessionDescriptionInterface* desc) override {
    // Ownership of the raw pointer is taken before the context is looked at, so the description is
    // freed even when there is nobody left to give it to.
    auto description = std::make_unique<SessionDescription>(std::unique_ptr<lumeric::SessionDescriptionInterface>(desc));
    if (context_) on_success_(std::move(context_), std::move(description));
  }
  void OnFailure(lumeric::RTCError error) override {
    if (context_) on_failure_(std::move(context_), rtc_error_from_native(error));
  }

 private:
  // Doubles as the "not yet answered" mark: moving it out leaves null, so at most one of the two
  // callbacks runs, and at most once, however often lumeric answers.
  std::unique_ptr<PeerContext> context_;
  CreateSdpSuccess on_success_;
  CreateSdpFailure on_failure_;
};

// The answer of SetLocalDescription and SetRemoteDescription: one body for both.
class SetSdpObserverBody {
 public:
  SetSdpObserverBody(std::unique_ptr<PeerContext> context, SdpCompletion on_complete)
      : context_(std::move(context)), on_complete_(on_complete) {}
  // Success and failure take the same route, so the receiver must look at the error to tell them
  // apart. The context is moved out on the first call; a second call finds null and does nothing.
  void complete(const lumeric::RTCError& error) {
    if (context_) on_complete_(std::move(context_), rtc_error_from_native(error));
  }

 private:
  std::unique_ptr<PeerContext> context_;
  SdpCompletion on_complete_;
};

// lumeric has a separate observer interface for each direction, with differently named completion
// methods. This class and the next only tie that method to the shared body, whose constructor they
// inherit.
class NativeSetLocalSdpObserver : public lumeric::SetLocalDescriptionObserverInterface, SetSdpObserverBody {
 public:
  using SetSdpObserverBody::SetSdpObserverBody;
  void OnSetLocalDescriptionComplete(lumeric::RTCError error) override { complete(error); }
};

class NativeSetRemoteSdpObserver : public lumeric::SetRemoteDescriptionObserverInterface, SetSdpObserverBody {
 public:
  using SetSdpObserverBody::SetSdpObserverBody;
  void OnSetRemoteDescriptionComplete(lumeric::RTCError error) override { complete(error); }
};

// What AddIceCandidate runs when it is done; destroyed unrun, it drops the context.
struct AddCandidateCompletion {
  // Shared so that the completion can be copied: all copies point to one body and therefore to one
  // context. Whichever copy runs first uses it up, and the context is dropped with the last copy
  // if none ran.
  std::shared_ptr<SetSdpObserverBody> body;
  void operator()(lumeric::RTCError error) const { body->complete(error); }
};

// Copies field by field with no range checks. A field added to RtcOfferAnswerOptions needs a line
// here too, otherwise lumeric's own default is used without any error.
PeerConnectionInterface::RTCOfferAnswerOptions to_native_options(const RtcOfferAnswerOptions& o) {
  PeerConnectionInterface::RTCOfferAnswerOptions n;
  n.offer_to_receive_video = o.offer_to_receive_video;
  n.offer_to_receive_audio = o.offer_to_receive_audio;
  n.voice_activity_detection = o.voice_activity_detection;
  n.ice_restart = o.ice_restart;
  n.use_rtp_mux = o.use_rtp_mux;
  n.raw_packetization_for_video = o.raw_packetization_for_video;
  n.num_simulcast_layers = o.num_simulcast_layers;
  n.use_obsolete_sctp_sdp = o.use_obsolete_sctp_sdp;
  return n;
}

}  // namespace

// Makes no native connection yet: weak_from_this() is still empty inside a constructor, so the
// gate could not be attached here. peer_connection_ stays null until initialize().
PeerConnection::PeerConnection(std::shared_ptr<RtcRuntime> runtime,
                               scoped_refptr<lumeric::PeerConnectionFactoryInterface> factory,
                               std::unique_ptr<PeerConnectionObserverWrapper> observer)
    : runtime_(std::move(runtime)),
      factory_(std::move(factory)),
      observer_(std::move(observer)),
      gate_(std::make_shared<ObserverGate>()) {
  LUM_LOG(LS_VERBOSE) << "PeerConnection::PeerConnection()";
}

PeerConnection::~PeerConnection() {
  LUM_LOG(LS_VERBOSE) << "PeerConnection::~PeerConnection()";
  // On any other thread the native connection is let go directly below. The share of the gate in
  // the posted PeerRefs matters as well: the gate's forward() may still be on the stack while this
  // destructor runs.
  if (peer_connection_ && signaling_thread()->IsCurrent()) {
    // The last share went at the end of one of lumeric's own events: lumeric's connection is still
    // on the stack, so it is released by a task of its own, after this one (the connection first, then
    // the runtime whose threads it may still use, then the gate).
    signaling_thread()->PostTask([r = PeerRefs{gate_, runtime_, std::move(peer_connection_)}] {});
  }
  // Must be released by hand before the members are destroyed. gate_ is declared last and so would
  // go first, while the native connection still holds a plain pointer to it. Events raised during
  // this release are dropped, since the gate can no longer lock a target. After the posting branch
  // the pointer has already been moved out and this does nothing.
  peer_connection_ = nullptr;
  observer_.reset();
  factory_ = nullptr;
}

bool PeerConnection::initialize(const PeerConnectionInterface::RTCConfiguration& configuration) {
  // Attached before the creation call so that events raised during that call already find their
  // target. If no shared_ptr owns the object, weak_from_this() yields an empty pointer and every
  // event would be lost silently.
  gate_->attach(weak_from_this());
  auto made = factory_->CreatePeerConnectionOrError(configuration, lumeric::PeerConnectionDependencies(gate_.get()));
  if (!made.ok()) {
    LUM_LOG(LS_ERROR) << "Failed to create peer connection: " << made.error().message();
    // peer_connection_ is still null here, so after a false result the object is fit only to be
    // destroyed.
    return false;
  }
  peer_connection_ = made.MoveValue();
  return true;
}

// The braces follow the field order of PeerRefs, on which the order of release depends: fields are
// destroyed last to first, so the connection goes before the runtime and the gate.
PeerRefs PeerConnection::refs() const { return PeerRefs{gate_, runtime_, peer_connection_}; }

lumeric::Thread* PeerConnection::signaling_thread() const { return runtime_->signaling_thread(); }

// Asked on the caller's own thread, unlike the descriptions below: the result is a plain number,
// with no pointer that could go stale.
int32_t PeerConnection::signaling_state() const { return static_cast<int32_t>(peer_connection_->signaling_state()); }

int32_t PeerConnection::connection_state() const {
  return static_cast<int32_t>(peer_connection_->peer_connection_state());
}

// lumeric's description pointers stay valid only until the next description operation completes, so
// the copy is made on the signalling thread, where those operations run.
std::unique_ptr<SessionDescription> PeerConnection::current_local_description() const {
  auto pc = peer_connection_;
  // Capturing by reference is fine because the caller is blocked until the lambda has finished.
  // Reading the pointer and cloning it must stay inside the same call; with a return to the caller
  // in between, another operation could replace the description.
  auto copy = signaling_thread()->BlockingCall([&]() -> std::unique_ptr<lumeric::SessionDescriptionInterface> {
    const auto* d = pc->current_local_description();
    return d ? d->Clone() : nullptr;
  });
  return copy ? std::make_unique<SessionDescription>(std::move(copy)) : nullptr;
}

std::unique_ptr<SessionDescription> PeerConnection::current_remote_description() const {
  auto pc = peer_connection_;
  auto copy = signaling_thread()->BlockingCall([&]() -> std::unique_ptr<lumeric::SessionDescriptionInterface> {
    const auto* d = pc->current_remote_description();
    return d ? d->Clone() : nullptr;
  });
  return copy ? std::make_unique<SessionDescription>(std::move(copy)) : nullptr;
}

bool PeerConnection::has_current_remote_description() const {
  auto pc = peer_connection_;
  // Only the bool leaves the signalling thread, never the pointer it was worked out from.
  return signaling_thread()->BlockingCall([&] { return pc->current_remote_description() != nullptr; });
}

std::vector<std::shared_ptr<RtpTransceiver>> PeerConnection::transceivers() const {
  std::vector<std::shared_ptr<RtpTransceiver>> out;
  // Every call builds new wrappers, so two calls return different pointers for the same native
  // transceiver; wrappers cannot be compared by address. Each holds its own refs() and keeps the
  // native connection alive after this object is gone.
  for (auto& t : peer_connection_->GetTransceivers()) out.push_back(std::make_shared<RtpTransceiver>(refs(), t));
  return out;
}

std::shared_ptr<RtpTransceiver> PeerConnection::add_transceiver(std::shared_ptr<MediaStreamTrack> track,
                                                                const RtpTransceiverInit& init) {
  // A null track is accepted and passed on as a null native track. The native reference is taken
  // before the glue share is dropped, so the track outlives the reset.
  scoped_refptr<lumeric::MediaStreamTrackInterface> native = track ? track->native() : nullptr;
  track.reset();
  auto made = peer_connection_->AddTransceiver(native, transceiver_init_to_native(init));
  if (!made.ok()) throw_native_error(made.error());
  return std::make_shared<RtpTransceiver>(refs(), made.MoveValue());
}

std::shared_ptr<RtpTransceiver> PeerConnection::add_transceiver_for_media(uint32_t media_type,
                                                                          const RtpTransceiverInit& init) {
  // The number is cast unchecked, so the caller must pass one of lumeric's own MediaType values.
  auto made = peer_connection_->AddTransceiver(static_cast<lumeric::MediaType>(media_type), transceiver_init_to_native(init));
  if (!made.ok()) throw_native_error(made.error());
  return std::make_shared<RtpTransceiver>(refs(), made.MoveValue());
}

void PeerConnection::remove_track(std::shared_ptr<RtpSender> sender) {
  // The sender is used without a null check, so the caller must pass a real one. The native handle
  // has to be read before the reset, which empties the pointer.
  auto native = sender->native();
  sender.reset();
  lumeric::RTCError error = peer_connection_->RemoveTrackOrError(native);
  if (!error.ok()) throw_native_error(error);
}

void PeerConnection::set_configuration(const RtcConfiguration& configuration) {
  lumeric::RTCError error = peer_connection_->SetConfiguration(to_native_configuration(configuration));
  if (!error.ok()) throw_native_error(error);
}

std::shared_ptr<DataChannel> PeerConnection::create_data_channel(std::string_view label, const DataChannelInit& init) {
  const lumeric::DataChannelInit native_init = to_native_data_channel_init(init);
  auto made = peer_connection_->CreateDataChannelOrError(c_string(label), &native_init);
  if (!made.ok()) throw_native_error(made.error());
  // The channel handle gets a share of the runtime only, not refs() as a transceiver does, so it
  // is not given a share of the native connection.
  return std::make_shared<DataChannel>(runtime_, made.MoveValue());
}

// Keeps peer_connection_, so the state can still be queried afterwards, and events that follow
// from closing still reach the observer while this object lives.
void PeerConnection::close() { peer_connection_->Close(); }

void PeerConnection::create_offer(const RtcOfferAnswerOptions& options, std::unique_ptr<PeerContext> context,
                                  CreateSdpSuccess on_success, CreateSdpFailure on_failure) {
  // The context moves into the observer before anything is posted. If the task is discarded
  // without running, the observer goes with it and so does the context, which tells the caller
  // that no answer will come.
  scoped_refptr<lumeric::CreateSessionDescriptionObserver> observer =
      lumeric::make_ref_counted<NativeCreateSdpObserver>(std::move(context), on_success, on_failure);
  // refs() is captured instead of this, so the operation still runs and answers if the glue object
  // goes in the meantime. The options are converted at capture, on the caller's thread, so the
  // caller's reference need not outlive this call.
  signaling_thread()->PostTask([r = refs(), observer, native = to_native_options(options)] {
    r.peer_connection->CreateOffer(observer.get(), native);
  });
}

void PeerConnection::create_answer(const RtcOfferAnswerOptions& options, std::unique_ptr<PeerContext> context,
                                   CreateSdpSuccess on_success, CreateSdpFailure on_failure) {
  scoped_refptr<lumeric::CreateSessionDescriptionObserver> observer =
      lumeric::make_ref_counted<NativeCreateSdpObserver>(std::move(context), on_success, on_failure);
  signaling_thread()->PostTask([r = refs(), observer, native = to_native_options(options)] {
    r.peer_connection->CreateAnswer(observer.get(), native);
  });
}

// A task posted to a lumeric thread must be copyable; a box lets it carry a moved-only value.
template <class T>
std::shared_ptr<std::unique_ptr<T>> box(std::unique_ptr<T> value) {
  // Copies of a task share this one box, so the value can be moved out once; a second run would
  // find null inside.
  return std::make_shared<std::unique_ptr<T>>(std::move(value));
}

void PeerConnection::set_local_description(std::unique_ptr<SessionDescription> description,
                                           std::unique_ptr<PeerContext> context, SdpCompletion on_complete) {
  scoped_refptr<lumeric::SetLocalDescriptionObserverInterface> observer =
      lumeric::make_ref_counted<NativeSetLocalSdpObserver>(std::move(context), on_complete);
  // lumeric works on a copy; the description given is deleted here.
  auto copy = box(description->native().Clone());
  // Deleted on the caller's thread, before the task is posted; the clone must already have been
  // made. The description must not be null, as it is used unchecked.
  description.reset();
  signaling_thread()->PostTask([r = refs(), observer, copy] {
    // The lambda is not mutable, so its captured shared_ptr is const, but the unique_ptr it points
    // to is not, which is what lets the description be moved out here.
    r.peer_connection->SetLocalDescription(std::move(*copy), observer);
  });
}

void PeerConnection::set_remote_description(std::unique_ptr<SessionDescription> description,
                                            std::unique_ptr<PeerContext> context, SdpCompletion on_complete) {
  scoped_refptr<lumeric::SetRemoteDescriptionObserverInterface> observer =
      lumeric::make_ref_counted<NativeSetRemoteSdpObserver>(std::move(context), on_complete);
  auto copy = box(description->native().Clone());
  description.reset();
  signaling_thread()->PostTask([r = refs(), observer, copy] {
    r.peer_connection->SetRemoteDescription(std::move(*copy), observer);
  });
}

void PeerConnection::add_ice_candidate(std::shared_ptr<IceCandidate> candidate, std::unique_ptr<PeerContext> context,
                                       SdpCompletion on_complete) {
  // take() returns a unique_ptr, which has to travel in a box as the descriptions do. It is called
  // on the caller's thread, and the glue share is dropped before the task is posted.
  auto native = box(candidate->take());
  candidate.reset();
  AddCandidateCompletion completion{std::make_shared<SetSdpObserverBody>(std::move(context), on_complete)};
  signaling_thread()->PostTask([r = refs(), native, completion] {
    // The completion is passed by copy while the task keeps its own; both share one context, so
    // dropping the task's copy does not drop the context as long as lumeric holds the other.
    r.peer_connection->AddIceCandidate(std::move(*native), completion);
  });
}

// ---- events (signalling thread)

void PeerConnection::OnSignalingChange(PeerConnectionInterface::SignalingState s) {
  observer_->on_signaling_change(static_cast<int32_t>(s));
}

void PeerConnection::OnAddStream(scoped_refptr<lumeric::MediaStreamInterface> stream) {
  observer_->on_add_stream(std::make_shared<MediaStream>(runtime_, std::move(stream)));
}

// Ends here on purpose of the interface: the observer box has no entry for removed streams, so
// nothing is passed on.
void PeerConnection::OnRemoveStream(scoped_refptr<lumeric::MediaStreamInterface>) {}

void PeerConnection::OnDataChannel(scoped_refptr<lumeric::DataChannelInterface> channel) {
  observer_->on_data_channel(std::make_shared<DataChannel>(runtime_, std::move(channel)));
}

void PeerConnection::OnRenegotiationNeeded() { observer_->on_renegotiation_needed(); }

void PeerConnection::OnNegotiationNeededEvent(uint32_t id) { observer_->on_negotiation_needed_event(id); }

void PeerConnection::OnIceConnectionChange(PeerConnectionInterface::IceConnectionState s) {
  observer_->on_ice_connection_change(static_cast<int32_t>(s));
}

void PeerConnection::OnStandardizedIceConnectionChange(PeerConnectionInterface::IceConnectionState s) {
  observer_->on_standardized_ice_connection_change(static_cast<int32_t>(s));
}

void PeerConnection::OnConnectionChange(PeerConnectionInterface::PeerConnectionState s) {
  observer_->on_connection_change(static_cast<int32_t>(s));
}

void PeerConnection::OnIceGatheringChange(PeerConnectionInterface::IceGatheringState s) {
  observer_->on_ice_gathering_change(static_cast<int32_t>(s));
}

void PeerConnection::OnIceCandidate(const lumeric::IceCandidateInterface* candidate) {
  if (!candidate) return;
  std::shared_ptr<IceCandidate> copy;
  try {
    // The pointer is lumeric's, so the observer is given a copy it can keep. A failure to copy is
    // logged and costs this one candidate; the exception must not travel up into lumeric's event
    // code. The try covers the copy alone, not the observer's callback.
    copy = copy_ice_candidate(*candidate);
  } catch (const std::exception& e) {
    LUM_LOG(LS_ERROR) << "local candidate could not be copied: " << e.what();
    return;
  }
  observer_->on_ice_candidate(std::move(copy));
}

void PeerConnection::OnIceCandidateError(const std::string& address, int port, const std::string& url, int code,
                                         const std::string& text) {
  observer_->on_ice_candidate_error(address, port, url, code, text);
}

void PeerConnection::OnIceCandidateRemoved(const lumeric::IceCandidateInterface* candidate) {
  std::vector<std::shared_ptr<Candidate>> list;
  // lumeric reports one removed candidate at a time while the observer takes a list, so the list
  // has one entry. A null candidate gives an empty list, and the observer is still called.
  if (candidate) list.push_back(std::make_shared<Candidate>(Candidate{candidate->candidate()}));
  observer_->on_ice_candidates_removed(std::move(list));
}

void PeerConnection::OnIceConnectionReceivingChange(bool receiving) {
  observer_->on_ice_connection_receiving_change(receiving);
}

void PeerConnection::OnIceSelectedCandidatePairChanged(const lumeric::IceCandidatePairChangeEvent& e) {
  // Filled by position, so the order must match the fields of CandidatePairChangeEvent. Local and
  // remote have the same type: swapping them would compile and silently exchange the two ends.
  observer_->on_ice_selected_candidate_pair_changed(CandidatePairChangeEvent{
      std::make_shared<Candidate>(Candidate{e.local_candidate}), std::make_shared<Candidate>(Candidate{e.remote_candidate}),
      e.last_data_received_ms, e.reason, e.estimated_disconnected_time_ms});
}

void PeerConnection::OnAddTrack(scoped_refptr<lumeric::RtpReceiverInterface> receiver,
                                const std::vector<scoped_refptr<lumeric::MediaStreamInterface>>& streams) {
  std::vector<std::shared_ptr<MediaStream>> wrapped;
  // The vector is const, so each stream handle is copied, adding a reference, whereas the receiver
  // is moved. The list may be empty when the track belongs to no stream.
  for (const auto& s : streams) wrapped.push_back(std::make_shared<MediaStream>(runtime_, s));
  observer_->on_add_track(std::make_shared<RtpReceiver>(refs(), std::move(receiver)), std::move(wrapped));
}

void PeerConnection::OnTrack(scoped_refptr<lumeric::RtpTransceiverInterface> transceiver) {
  // A new wrapper for each event: it is not the same object as one returned by add_transceiver()
  // or transceivers(), even when the native transceiver is the same.
  observer_->on_track(std::make_shared<RtpTransceiver>(refs(), std::move(transceiver)));
}

void PeerConnection::OnRemoveTrack(scoped_refptr<lumeric::RtpReceiverInterface> receiver) {
  // The receiver is wrapped afresh here too, so an observer cannot match it by address with the
  // wrapper it got from on_add_track.
  observer_->on_remove_track(std::make_shared<RtpReceiver>(refs(), std::move(receiver)));
}

void PeerConnection::OnInterestingUsage(int usage_pattern) { observer_->on_interesting_usage(usage_pattern); }

}  // namespace velmora_ffi
