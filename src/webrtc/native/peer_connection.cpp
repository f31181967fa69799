/*
 * Turns the glue's callback-style peer connection into a handle with typed results, awaitable
 * tasks and settable callbacks. For an asynchronous operation, a one-shot channel is made, its
 * sender travels through the native call inside a context, and the completion function sends the
 * result to the task that waits on the receiver. Events take another path: the native side calls
 * the observer box, which converts the value and delivers it to a slot in PeerObserver. That
 * object is shared by the box and the handle, so both must be given the same one for callbacks to
 * be heard.
 */
#include "webrtc/native/peer_connection.h"

#include "runtime/callback_slot.h"
#include "runtime/log.h"
#include "runtime/oneshot.h"
#include "lumeric/base/fatal.h"
#include "webrtc/glue/bridge.h"
#include "webrtc/glue/data_channel.h"
#include "webrtc/glue/jsep.h"
#include "webrtc/glue/media_stream.h"
#include "webrtc/glue/peer_connection.h"
#include "webrtc/glue/rtp_transceiver.h"
#include "webrtc/native/debug_text.h"
#include "webrtc/native/utf8.h"

namespace velmora::webrtc {
namespace {

constexpr std::string_view kLogTarget = "velmora::webrtc::peer_connection";

// The slot of an event that carries a T.
template <class T>
using Slot = runtime::CallbackSlot<T>;

// Converts and calls only when a callback is set; otherwise the value is released unconverted.
template <class T, class Make>
void deliver(const Slot<T>& slot, Make&& make) {
  // The conversion runs inside the slot's call, so a state number out of range is fatal only when
  // somebody listens for that event. An empty optional from make means there is nothing to report,
  // and the callback is skipped.
  slot.with([&](const typename Slot<T>::Function& callback) {
    std::optional<T> value = make();
    if (value) callback(std::move(*value));
  });
}

}  // namespace

// The meeting point of both sides: the handle's on_... setters fill these slots and the observer
// box reads them. It holds callbacks only, no past events, so a value that arrives while its slot
// is empty is not kept for later.
class PeerObserver {
 public:
  Slot<PeerConnectionState> connection_state;
  Slot<DataChannel> data_channel;
  Slot<IceCandidate> ice_candidate;
  Slot<IceCandidateError> ice_candidate_error;
  Slot<IceConnectionState> ice_connection_state;
  Slot<IceGatheringState> ice_gathering_state;
  Slot<uint32_t> negotiation_needed;
  Slot<SignalingState> signaling_state;
  Slot<TrackEvent> track;
};

namespace {

// The box the glue half owns: each forwarded event goes to its slot; the others are released here.
class PeerConnectionObserverWrapper : public velmora_ffi::PeerConnectionObserverWrapper {
 public:
  // Takes a share of the slots, not a reference to the connection handle, so the box does not
  // depend on the handle's lifetime.
  explicit PeerConnectionObserverWrapper(std::shared_ptr<PeerObserver> observer) : o_(std::move(observer)) {}

  // Each delivery holds its own share of the slots: a callback may let the last handle go.
  void on_connection_change(int32_t s) override {
    deliver(keep()->connection_state, [&] { return std::optional(to_peer_connection_state(s)); });
  }
  void on_data_channel(std::shared_ptr<velmora_ffi::DataChannel> channel) override {
    // The channel is moved only inside the lambda. With no callback set it stays in the parameter
    // and is released when this method returns.
    deliver(keep()->data_channel, [&] { return std::optional(DataChannel::wrap_native(std::move(channel))); });
  }
  void on_ice_candidate(std::shared_ptr<velmora_ffi::IceCandidate> candidate) override {
    deliver(keep()->ice_candidate, [&] { return std::optional(IceCandidate(std::move(candidate))); });
  }
  void on_ice_candidate_error(std::string address, int32_t port, std::string url, int32_t code,
                              std::string text) override {
    deliver(keep()->ice_candidate_error, [&] {
      // The three texts come from the native side and may hold invalid UTF-8, so each is
      // converted; the port and the code pass unchanged.
      return std::optional(IceCandidateError{lossy_utf8(address), port, lossy_utf8(url), code, lossy_utf8(text)});
    });
  }
  // This event feeds the ICE connection slot; the similar on_ice_connection_change below is
  // ignored, so one change is not reported from two sources.
  void on_standardized_ice_connection_change(int32_t s) override {
    deliver(keep()->ice_connection_state, [&] { return std::optional(to_ice_connection_state(s)); });
  }
  void on_ice_gathering_change(int32_t s) override {
    deliver(keep()->ice_gathering_state, [&] { return std::optional(to_ice_gathering_state(s)); });
  }
  void on_negotiation_needed_event(uint32_t id) override {
    deliver(keep()->negotiation_needed, [&] { return std::optional(id); });
  }
  void on_signaling_change(int32_t s) override {
    deliver(keep()->signaling_state, [&] { return std::optional(to_signaling_state(s)); });
  }
  void on_track(std::shared_ptr<velmora_ffi::RtpTransceiver> transceiver) override {
    deliver(keep()->track, [&]() -> std::optional<TrackEvent> {
      // The wrapper is made first because the receiver, the track and the streams are all reached
      // through it; it goes into the event last, once nothing more is read from it.
      RtpTransceiver t(std::move(transceiver));
      RtpReceiver receiver = t.receiver();
      auto track = receiver.track();
      // An empty optional comes back when the track is neither audio nor video. Returning nullopt
      // makes deliver skip the callback, and the transceiver is released here.
      if (!track) {
        // The kind comes from the remote description; such a track is not reported.
        VX_WARN(kLogTarget, "a remote track of an unknown kind is ignored");
        return std::nullopt;
      }
      // The streams must be read before the next line moves the receiver into the event.
      auto streams = receiver.streams();
      return TrackEvent{std::move(receiver), std::move(streams), std::move(*track), std::move(t)};
    });
  }

  // Released unheard.
  void on_add_stream(std::shared_ptr<velmora_ffi::MediaStream>) override {}
  void on_add_track(std::shared_ptr<velmora_ffi::RtpReceiver>, std::vector<std::shared_ptr<velmora_ffi::MediaStream>>) override {}
  void on_remove_track(std::shared_ptr<velmora_ffi::RtpReceiver>) override {}
  void on_ice_candidates_removed(std::vector<std::shared_ptr<velmora_ffi::Candidate>>) override {}
  void on_ice_selected_candidate_pair_changed(velmora_ffi::CandidatePairChangeEvent) override {}
  void on_ice_connection_change(int32_t) override {}
  void on_ice_connection_receiving_change(bool) override {}
  void on_renegotiation_needed() override {}
  void on_interesting_usage(int32_t) override {}

 private:
  // Returns a copy on purpose: the temporary pointer lives until the end of the full deliver(...)
  // expression, so the slot reference stays valid even if the callback destroys this box and its
  // o_.
  std::shared_ptr<PeerObserver> keep() const { return o_; }
  std::shared_ptr<PeerObserver> o_;
};

// ---- asynchronous operations

template <class T>
struct Context final : velmora_ffi::PeerContext {
  // Carries the sending half of the channel through the native call as an opaque PeerContext. If
  // the context is destroyed before the sender is used, the channel closes and the waiting task
  // wakes without a value.
  explicit Context(runtime::oneshot::Sender<T> s) : sender(std::move(s)) {}
  runtime::oneshot::Sender<T> sender;
};

// Recovers the sender from the opaque context. The cast checks the result type T, so a null
// context or one made for a different T is fatal. The context itself is freed on return, after its
// sender has been moved out.
template <class T>
runtime::oneshot::Sender<T> take_sender(std::unique_ptr<velmora_ffi::PeerContext> context, const char* operation) {
  auto* typed = dynamic_cast<Context<T>*>(context.get());
  if (!typed) lumeric::Fatal(std::string(operation) + ": completion given the context of another operation");
  return std::move(typed->sender);
}

using SdpResult = PeerConnection::SdpResult;
using DoneResult = PeerConnection::DoneResult;

// A receiver that has gone leaves the value with the send error, which releases it.
void create_offer_on_success(std::unique_ptr<velmora_ffi::PeerContext> context,
                             std::unique_ptr<velmora_ffi::SessionDescription> description) {
  (void)take_sender<SdpResult>(std::move(context), "create_offer")
      .send(SdpResult::success(SessionDescription(std::move(description))));
}
// A native error travels as a value through the same channel as a success, so the awaiting caller
// gets a failed outcome and no exception crosses the callback.
void create_offer_on_error(std::unique_ptr<velmora_ffi::PeerContext> context, velmora_ffi::RtcError error) {
  (void)take_sender<SdpResult>(std::move(context), "create_offer").send(SdpResult::failure(RtcError::from_bridge(error)));
}
void create_answer_on_success(std::unique_ptr<velmora_ffi::PeerContext> context,
                              std::unique_ptr<velmora_ffi::SessionDescription> description) {
  (void)take_sender<SdpResult>(std::move(context), "create_answer")
      .send(SdpResult::success(SessionDescription(std::move(description))));
}
void create_answer_on_error(std::unique_ptr<velmora_ffi::PeerContext> context, velmora_ffi::RtcError error) {
  (void)take_sender<SdpResult>(std::move(context), "create_answer").send(SdpResult::failure(RtcError::from_bridge(error)));
}

// These operations have one completion for both results, and error_type decides: 0 is success and
// its other fields are ignored, while any other number becomes a failure converted from the bridge
// error.
DoneResult done_result(const velmora_ffi::RtcError& error) {
  return error.error_type == 0 ? DoneResult::success() : DoneResult::failure(RtcError::from_bridge(error));
}
void set_local_description_on_complete(std::unique_ptr<velmora_ffi::PeerContext> context, velmora_ffi::RtcError error) {
  (void)take_sender<DoneResult>(std::move(context), "set_local_description").send(done_result(error));
}
void set_remote_description_on_complete(std::unique_ptr<velmora_ffi::PeerContext> context, velmora_ffi::RtcError error) {
  (void)take_sender<DoneResult>(std::move(context), "set_remote_description").send(done_result(error));
}
void add_ice_candidate_on_complete(std::unique_ptr<velmora_ffi::PeerContext> context, velmora_ffi::RtcError error) {
  (void)take_sender<DoneResult>(std::move(context), "add_ice_candidate").send(done_result(error));
}

// Makes the two ends of one operation. The context must go to the native call and the receiver to
// the awaiting task; T has to match the one the completion function passes to take_sender.
template <class T>
std::pair<std::unique_ptr<velmora_ffi::PeerContext>, runtime::oneshot::Receiver<T>> new_context() {
  auto [tx, rx] = runtime::oneshot::channel<T>();
  return {std::make_unique<Context<T>>(std::move(tx)), std::move(rx)};
}

// lumeric always answers these observers (also on a closed connection): a channel closed without a
// value is a broken invariant of ours.
runtime::Task<SdpResult> await_description(runtime::oneshot::Receiver<SdpResult> rx,
                                           std::shared_ptr<velmora_ffi::PeerConnection> keep, const char* operation) {
  // Suspends until the completion function sends, or until the context is destroyed with its
  // sender unused, in which case result is empty.
  auto result = co_await rx.recv();
  // The connection had to outlive the native operation; once the answer is in, this share is given
  // back before the result reaches the caller.
  keep.reset();
  if (!result) lumeric::Fatal(std::string(operation) + ": lumeric released its observer unanswered");
  co_return std::move(*result);
}

// Like await_description, except that the caller decides what a closed channel means. With a text
// in cancelled it becomes an Internal failure carrying that text; with nullopt it is fatal. The
// parameters are taken by value because the coroutine may outlive the call that created it.
runtime::Task<DoneResult> await_done(runtime::oneshot::Receiver<DoneResult> rx,
                                     std::shared_ptr<velmora_ffi::PeerConnection> keep, const char* operation,
                                     std::optional<std::string> cancelled) {
  auto result = co_await rx.recv();
  keep.reset();
  if (result) co_return std::move(*result);
  if (!cancelled) lumeric::Fatal(std::string(operation) + ": lumeric released its observer unanswered");
  co_return DoneResult::failure(RtcError{RtcErrorType::Internal, *cancelled});
}

// Rebuilds a structured error from the exception's text, for the synchronous operations that
// return a value of type T.
template <class T>
runtime::Outcome<T, RtcError> failure_of(const velmora_ffi::BridgeError& e) {
  return runtime::Outcome<T, RtcError>::failure(RtcError::from_text(e.what()));
}

}  // namespace

// ---- enumerations

std::string_view debug_name(SignalingState s) {
  // The names are indexed by the enumerator's number, so their order is fixed: 3 gives
  // "HaveRemoteOffer". There is no bounds check here; to_signaling_state rejects numbers outside 0
  // to 5 beforehand.
  static constexpr std::string_view kNames[] = {"Stable", "HaveLocalOffer", "HaveLocalPrAnswer", "HaveRemoteOffer",
                                                "HaveRemotePrAnswer", "Closed"};
  return kNames[static_cast<int>(s)];
}
std::string_view debug_name(PeerConnectionState s) {
  static constexpr std::string_view kNames[] = {"New", "Connecting", "Connected", "Disconnected", "Failed", "Closed"};
  return kNames[static_cast<int>(s)];
}
std::string_view debug_name(IceConnectionState s) {
  // The order differs from the peer connection states above: here 4 is "Failed" and 5 is
  // "Disconnected", there 3 is "Disconnected" and 4 is "Failed". The two tables can't be shared.
  static constexpr std::string_view kNames[] = {"New", "Checking", "Connected", "Completed",
                                                "Failed", "Disconnected", "Closed", "Max"};
  return kNames[static_cast<int>(s)];
}
std::string_view debug_name(IceGatheringState s) {
  static constexpr std::string_view kNames[] = {"New", "Gathering", "Complete"};
  return kNames[static_cast<int>(s)];
}

SignalingState to_signaling_state(int32_t n) {
  // The upper bound must follow the enumeration and its name table: six names, so 5 is the last
  // valid number. A looser bound would let debug_name read past its array.
  if (n < 0 || n > 5) lumeric::Fatal("unknown SignalingState");
  return static_cast<SignalingState>(n);
}
PeerConnectionState to_peer_connection_state(int32_t n) {
  if (n < 0 || n > 5) lumeric::Fatal("unknown PeerConnectionState");
  return static_cast<PeerConnectionState>(n);
}
IceConnectionState to_ice_connection_state(int32_t n) {
  // Eight names here, so 7 ("Max") is still accepted and 8 is fatal.
  if (n < 0 || n > 7) lumeric::Fatal("unknown IceConnectionState");
  return static_cast<IceConnectionState>(n);
}
IceGatheringState to_ice_gathering_state(int32_t n) {
  if (n < 0 || n > 2) lumeric::Fatal("unknown IceGatheringState");
  return static_cast<IceGatheringState>(n);
}

std::string IceCandidateError::debug_string() const {
  // Texts are quoted and numbers written bare, so an empty address still shows up as a pair of
  // quotes.
  return debug_text::Struct("IceCandidateError")
      .field("address", debug_text::quoted(address))
      .field("port", std::to_string(port))
      .field("url", debug_text::quoted(url))
      .field("error_code", std::to_string(error_code))
      .field("error_text", debug_text::quoted(error_text))
      .finish();
}

velmora_ffi::RtcOfferAnswerOptions to_bridge(const OfferOptions& options) {
  velmora_ffi::RtcOfferAnswerOptions b;
  // An offer writes a plain 0 or 1 for each medium, unlike the answer overload below, which writes
  // -1 for both. The remaining fields are fixed here except ice_restart.
  b.offer_to_receive_video = options.offer_to_receive_video ? 1 : 0;
  b.offer_to_receive_audio = options.offer_to_receive_audio ? 1 : 0;
  b.voice_activity_detection = true;
  b.ice_restart = options.ice_restart;
  b.use_rtp_mux = true;
  b.raw_packetization_for_video = false;
  b.num_simulcast_layers = 1;
  b.use_obsolete_sctp_sdp = false;
  return b;
}

// The parameter has no name because nothing is read from it: every answer is made with the same
// fixed values.
velmora_ffi::RtcOfferAnswerOptions to_bridge(const AnswerOptions&) {
  velmora_ffi::RtcOfferAnswerOptions b;
  b.offer_to_receive_video = -1;
  b.offer_to_receive_audio = -1;
  b.voice_activity_detection = true;
  b.ice_restart = false;
  b.use_rtp_mux = true;
  b.raw_packetization_for_video = false;
  b.num_simulcast_layers = 1;
  b.use_obsolete_sctp_sdp = false;
  return b;
}

// Taken by value so that the server lists and credentials can be moved into the bridge struct
// instead of copied.
velmora_ffi::RtcConfiguration to_bridge(RtcConfiguration configuration) {
  velmora_ffi::RtcConfiguration b;
  for (auto& s : configuration.ice_servers) {
    b.ice_servers.push_back({std::move(s.urls), std::move(s.username), std::move(s.password)});
  }
  b.continual_gathering_policy = static_cast<int32_t>(configuration.continual_gathering_policy);
  // The bridge numbers the transport types one higher than our enumeration, so our 0 is sent as 1.
  // The gathering policy above has no such shift.
  b.ice_transport_type = static_cast<int32_t>(configuration.ice_transport_type) + 1;
  return b;
}

// PeerObserver is defined only in this file, so code elsewhere obtains one here, then passes it
// both to box_peer_observer and to the PeerConnection constructor.
std::shared_ptr<PeerObserver> new_peer_observer() { return std::make_shared<PeerObserver>(); }

std::unique_ptr<velmora_ffi::PeerConnectionObserverWrapper> box_peer_observer(std::shared_ptr<PeerObserver> observer) {
  return std::make_unique<PeerConnectionObserverWrapper>(std::move(observer));
}

// ---- the handle

PeerConnection::PeerConnection(std::shared_ptr<PeerObserver> observer, std::shared_ptr<velmora_ffi::PeerConnection> glue)
    : observer_(std::move(observer)), glue_(std::move(glue)) {}

const std::shared_ptr<velmora_ffi::PeerConnection>& PeerConnection::glue() const {
  // A handle needs both halves: the native connection for operations and the observer for
  // callbacks. Methods that go through glue() therefore stop the process on an empty handle
  // instead of returning a failure.
  if (!glue_ || !observer_) lumeric::Fatal("empty PeerConnection handle");
  return glue_;
}

SignalingState PeerConnection::signaling_state() const { return to_signaling_state(glue()->signaling_state()); }

PeerConnectionState PeerConnection::connection_state() const {
  return to_peer_connection_state(glue()->connection_state());
}

std::optional<SessionDescription> PeerConnection::current_local_description() const {
  auto d = glue()->current_local_description();
  // No description is an ordinary state and gives nullopt; an empty holder must not be wrapped in
  // a SessionDescription.
  if (!d) return std::nullopt;
  return SessionDescription(std::move(d));
}

std::optional<SessionDescription> PeerConnection::current_remote_description() const {
  auto d = glue()->current_remote_description();
  if (!d) return std::nullopt;
  return SessionDescription(std::move(d));
}

// Answers without creating a SessionDescription, which suits callers that need only a yes or no.
bool PeerConnection::has_current_remote_description() const { return glue()->has_current_remote_description(); }

std::vector<RtpTransceiver> PeerConnection::transceivers() const {
  std::vector<RtpTransceiver> out;
  for (auto& t : glue()->transceivers()) out.emplace_back(std::move(t));
  return out;
}

runtime::Outcome<RtpTransceiver, RtcError> PeerConnection::add_transceiver(MediaStreamTrack track,
                                                                           RtpTransceiverInit init) const {
  // The glue reports a refusal by throwing BridgeError. It is caught here and becomes a failed
  // outcome; an empty connection or track handle is fatal and does not take this path.
  try {
    return runtime::Outcome<RtpTransceiver, RtcError>::success(
        RtpTransceiver(glue()->add_transceiver(track.glue(), to_bridge(std::move(init)))));
  } catch (const velmora_ffi::BridgeError& e) {
    return failure_of<RtpTransceiver>(e);
  }
}

runtime::Outcome<RtpTransceiver, RtcError> PeerConnection::add_transceiver_for_media(MediaType media_type,
                                                                                     RtpTransceiverInit init) const {
  try {
    // With no track to tell the kind, the media type is passed as its number; errors are handled
    // as in add_transceiver.
    return runtime::Outcome<RtpTransceiver, RtcError>::success(RtpTransceiver(
        glue()->add_transceiver_for_media(static_cast<uint32_t>(media_type), to_bridge(std::move(init)))));
  } catch (const velmora_ffi::BridgeError& e) {
    return failure_of<RtpTransceiver>(e);
  }
}

PeerConnection::DoneResult PeerConnection::remove_track(RtpSender sender) const {
  try {
    // Only an exception signals failure, so reaching the next line means the track was removed.
    glue()->remove_track(sender.glue());
    return DoneResult::success();
  } catch (const velmora_ffi::BridgeError& e) {
    return DoneResult::failure(RtcError::from_text(e.what()));
  }
}

PeerConnection::DoneResult PeerConnection::set_configuration(RtcConfiguration configuration) const {
  try {
    // The whole configuration is converted and sent each time; nothing is merged here with the one
    // set before.
    glue()->set_configuration(to_bridge(std::move(configuration)));
    return DoneResult::success();
  } catch (const velmora_ffi::BridgeError& e) {
    return DoneResult::failure(RtcError::from_text(e.what()));
  }
}

runtime::Outcome<DataChannel, RtcError> PeerConnection::create_data_channel(std::string_view label,
                                                                            DataChannelInit init) const {
  velmora_ffi::DataChannelInit b;
  b.ordered = init.ordered;
  // Each optional is split into a flag and a number so that unset and zero stay distinct: no
  // max_retransmits gives false and 0, while a limit of 0 gives true and 0.
  b.has_max_retransmit_time = init.max_retransmit_time.has_value();
  b.max_retransmit_time = init.max_retransmit_time.value_or(0);
  b.has_max_retransmits = init.max_retransmits.has_value();
  b.max_retransmits = init.max_retransmits.value_or(0);
  b.protocol = std::move(init.protocol);
  b.negotiated = init.negotiated;
  b.id = init.id;
  // Priority can't be chosen through DataChannelInit: the flag is off for every channel, and the
  // number beside it is a constant.
  b.has_priority = false;
  b.priority = 2;
  try {
    return runtime::Outcome<DataChannel, RtcError>::success(
        DataChannel::wrap_native(glue()->create_data_channel(label, b)));
  } catch (const velmora_ffi::BridgeError& e) {
    return failure_of<DataChannel>(e);
  }
}

// Leaves the callbacks in their slots, so events raised by closing can still reach them.
void PeerConnection::close() const { glue()->close(); }

// A plain function, not a coroutine: the native operation starts during this call, and the
// returned task only waits for the answer. The context is given away to the native side and the
// receiver to the task.
runtime::Task<PeerConnection::SdpResult> PeerConnection::create_offer(OfferOptions options) const {
  auto [context, rx] = new_context<SdpResult>();
  const auto& g = glue();
  g->create_offer(to_bridge(options), std::move(context), &create_offer_on_success, &create_offer_on_error);
  // g refers to this handle's member, but the task takes its own copy of the pointer, so the
  // PeerConnection may be dropped while the offer is pending.
  return await_description(std::move(rx), g, "create_offer");
}

runtime::Task<PeerConnection::SdpResult> PeerConnection::create_answer(AnswerOptions options) const {
  auto [context, rx] = new_context<SdpResult>();
  const auto& g = glue();
  // Both completion functions expect a context for SdpResult, the type given to new_context above;
  // another type would end in take_sender's fatal error.
  g->create_answer(to_bridge(options), std::move(context), &create_answer_on_success, &create_answer_on_error);
  return await_description(std::move(rx), g, "create_answer");
}

runtime::Task<PeerConnection::DoneResult> PeerConnection::set_local_description(SessionDescription description) const {
  auto [context, rx] = new_context<DoneResult>();
  const auto& g = glue();
  // The description is given up for good: its holder moves to the native side, and a caller that
  // needs it afterwards must clone it first.
  g->set_local_description(std::move(description).into_holder(), std::move(context), &set_local_description_on_complete);
  // With nullopt as the last argument, a channel that closes unanswered is fatal for this
  // operation, unlike the two below.
  return await_done(std::move(rx), g, "set_local_description", std::nullopt);
}

runtime::Task<PeerConnection::DoneResult> PeerConnection::set_remote_description(SessionDescription description) const {
  auto [context, rx] = new_context<DoneResult>();
  const auto& g = glue();
  g->set_remote_description(std::move(description).into_holder(), std::move(context),
                            &set_remote_description_on_complete);
  // If the context is released without an answer, the caller gets an Internal error with this text
  // and the process goes on.
  return await_done(std::move(rx), g, "set_remote_description", "set_remote_description cancelled");
}

runtime::Task<PeerConnection::DoneResult> PeerConnection::add_ice_candidate(IceCandidate candidate) const {
  auto [context, rx] = new_context<DoneResult>();
  const auto& g = glue();
  // Unlike a description, a candidate is a shared handle, so other copies held by the caller stay
  // usable after this call.
  g->add_ice_candidate(candidate.holder(), std::move(context), &add_ice_candidate_on_complete);
  return await_done(std::move(rx), g, "add_ice_candidate", "add_ice_candidate cancelled");
}

// The slot is shared with the observer box, so a callback set after the connection was made is
// found by the next event. Earlier changes are not replayed; connection_state() gives the current
// value.
void PeerConnection::on_connection_state_change(std::function<void(PeerConnectionState)> callback) const {
  observer_->connection_state.set(std::move(callback));
}
// A channel that arrives before this is set is released, so set it before the remote side can open
// one.
void PeerConnection::on_data_channel(std::function<void(DataChannel)> callback) const {
  observer_->data_channel.set(std::move(callback));
}
// Candidates found while no callback is set are lost to the caller, so set this before gathering
// starts.
void PeerConnection::on_ice_candidate(std::function<void(IceCandidate)> callback) const {
  observer_->ice_candidate.set(std::move(callback));
}
void PeerConnection::on_ice_candidate_error(std::function<void(IceCandidateError)> callback) const {
  observer_->ice_candidate_error.set(std::move(callback));
}
// Fed by the standardized ICE event of the observer box.
void PeerConnection::on_ice_connection_state_change(std::function<void(IceConnectionState)> callback) const {
  observer_->ice_connection_state.set(std::move(callback));
}
void PeerConnection::on_ice_gathering_state_change(std::function<void(IceGatheringState)> callback) const {
  observer_->ice_gathering_state.set(std::move(callback));
}
// The callback receives the event's id exactly as the native side gave it.
void PeerConnection::on_negotiation_needed(std::function<void(uint32_t)> callback) const {
  observer_->negotiation_needed.set(std::move(callback));
}
void PeerConnection::on_signaling_state_change(std::function<void(SignalingState)> callback) const {
  observer_->signaling_state.set(std::move(callback));
}
// Called for audio and video tracks; a remote track of another kind is logged and never gets here.
void PeerConnection::on_track(std::function<void(TrackEvent)> callback) const {
  observer_->track.set(std::move(callback));
}

}  // namespace velmora::webrtc
