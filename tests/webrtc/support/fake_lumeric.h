// Stand-ins for lumeric objects whose answers a test decides: a peer connection whose negotiation
// operations the test answers (at once, later, or never), a factory that makes it, a data channel,
// tracks and a transceiver.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lumeric/api/peer_connection.h"

namespace velmora::testing {

// A session description with no media sections, which lumeric parses.
inline constexpr char kEmptySdp[] = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";

// kEmptySdp as a native description of `type`.
inline std::unique_ptr<lumeric::SessionDescriptionInterface> native_description(lumeric::SdpType type) {
  // The parser's error stays in this local, so a caller learns of a failure only from the returned
  // pointer.
  lumeric::SdpParseError error;
  return lumeric::CreateSessionDescription(type, kEmptySdp, &error);
}

// The negotiation calls and both AddTransceiver overloads go straight to the std::function hooks
// below, on the calling thread. A hook has to be set before its operation is used, because calling
// an empty std::function throws std::bad_function_call. The other queries answer from plain fields
// or with fixed values.
struct FakePeerConnection : lumeric::PeerConnectionInterface {
  using Options = lumeric::PeerConnectionInterface::RTCOfferAnswerOptions;
  // The observer arrives as a raw pointer, which keeps nothing alive by itself; a hook that
  // answers after it returns must make sure the observer still exists by then.
  std::function<void(lumeric::CreateSessionDescriptionObserver*, const Options&)> on_create_offer, on_create_answer;
  // The hook receives ownership of the description and a counted reference to the observer, so it
  // can store both and answer later. Nothing here copies the description into current_local or
  // pending_local; a test that wants the getters to show it assigns those itself.
  std::function<void(std::unique_ptr<lumeric::SessionDescriptionInterface>,
                     lumeric::scoped_refptr<lumeric::SetLocalDescriptionObserverInterface>)>
      on_set_local;
  std::function<void(std::unique_ptr<lumeric::SessionDescriptionInterface>,
                     lumeric::scoped_refptr<lumeric::SetRemoteDescriptionObserverInterface>)>
      on_set_remote;
  // The second argument is the completion: the operation stays pending for the caller until the
  // hook, or whoever it passed the function to, calls it with a result.
  std::function<void(std::unique_ptr<lumeric::IceCandidateInterface>, std::function<void(lumeric::RTCError)>)>
      on_add_candidate;
  // Serves both AddTransceiver overloads and sees only the init, not the track or media type. Its
  // result is returned as it is and is not appended to `transceivers`.
  std::function<lumeric::RTCErrorOr<lumeric::scoped_refptr<lumeric::RtpTransceiverInterface>>(
      const lumeric::RtpTransceiverInit&)>
      on_add_transceiver;
  // Kept as integers and cast to the enums when read, so a test can set any state by number;
  // atomic, so it may do so while another thread asks for the state.
  std::atomic<int> signaling{0};
  std::atomic<int> connection{0};
  // The getters lend raw pointers to these, valid until the field is reassigned.
  // local_description() does not consult them and stays null even when one is set.
  std::unique_ptr<lumeric::SessionDescriptionInterface> current_local, pending_local;

  SignalingState signaling_state() override { return static_cast<SignalingState>(signaling.load()); }
  PeerConnectionState peer_connection_state() override { return static_cast<PeerConnectionState>(connection.load()); }
  IceConnectionState standardized_ice_connection_state() override { return IceConnectionState::kIceConnectionNew; }
  IceGatheringState ice_gathering_state() override { return IceGatheringState::kIceGatheringNew; }
  const lumeric::SessionDescriptionInterface* current_local_description() const override { return current_local.get(); }
  const lumeric::SessionDescriptionInterface* current_remote_description() const override { return nullptr; }
  const lumeric::SessionDescriptionInterface* pending_local_description() const override { return pending_local.get(); }
  const lumeric::SessionDescriptionInterface* pending_remote_description() const override { return nullptr; }
  const lumeric::SessionDescriptionInterface* local_description() const override { return nullptr; }
  const lumeric::SessionDescriptionInterface* remote_description() const override { return nullptr; }
  std::vector<lumeric::scoped_refptr<lumeric::RtpTransceiverInterface>> GetTransceivers() const override { return transceivers; }
  std::vector<lumeric::scoped_refptr<lumeric::RtpSenderInterface>> GetSenders() const override { return {}; }
  std::vector<lumeric::scoped_refptr<lumeric::RtpReceiverInterface>> GetReceivers() const override { return {}; }
  lumeric::RTCErrorOr<lumeric::scoped_refptr<lumeric::RtpTransceiverInterface>> AddTransceiver(
      lumeric::scoped_refptr<lumeric::MediaStreamTrackInterface>, const lumeric::RtpTransceiverInit& init) override {
    return on_add_transceiver(init);
  }
  lumeric::RTCErrorOr<lumeric::scoped_refptr<lumeric::RtpTransceiverInterface>> AddTransceiver(
      lumeric::MediaType, const lumeric::RtpTransceiverInit& init) override {
    return on_add_transceiver(init);
  }
  lumeric::RTCError RemoveTrackOrError(lumeric::scoped_refptr<lumeric::RtpSenderInterface>) override { return {}; }
  RTCConfiguration GetConfiguration() override { return configuration; }
  lumeric::RTCError SetConfiguration(const RTCConfiguration& c) override {
    configuration = c;
    return {};
  }
  // Defined at the end of the file, because its body needs FakeDataChannel to be a complete type.
  lumeric::RTCErrorOr<lumeric::scoped_refptr<lumeric::DataChannelInterface>> CreateDataChannelOrError(
      const std::string& label, const lumeric::DataChannelInit* init) override;
  void CreateOffer(lumeric::CreateSessionDescriptionObserver* o, const Options& options) override {
    on_create_offer(o, options);
  }
  void CreateAnswer(lumeric::CreateSessionDescriptionObserver* o, const Options& options) override {
    on_create_answer(o, options);
  }
  void SetLocalDescription(std::unique_ptr<lumeric::SessionDescriptionInterface> d,
                           lumeric::scoped_refptr<lumeric::SetLocalDescriptionObserverInterface> o) override {
    on_set_local(std::move(d), std::move(o));
  }
  void SetRemoteDescription(std::unique_ptr<lumeric::SessionDescriptionInterface> d,
                            lumeric::scoped_refptr<lumeric::SetRemoteDescriptionObserverInterface> o) override {
    on_set_remote(std::move(d), std::move(o));
  }
  void AddIceCandidate(std::unique_ptr<lumeric::IceCandidateInterface> c, std::function<void(lumeric::RTCError)> done) override {
    on_add_candidate(std::move(c), std::move(done));
  }
  // Changes only what signaling_state() reports: `connection` keeps its value and no observer is
  // told.
  void Close() override { signaling = 5; }

  RTCConfiguration configuration;
  std::vector<lumeric::scoped_refptr<lumeric::RtpTransceiverInterface>> transceivers;
  std::string last_label;
  lumeric::DataChannelInit last_init;
};

// Gives out one peer connection, built together with the factory, so a test can set the hooks on
// `pc` before the code under test asks for it. Each successful creation returns that same object.
struct FakeFactory : lumeric::PeerConnectionFactoryInterface {
  lumeric::scoped_refptr<FakePeerConnection> pc = lumeric::make_ref_counted<FakePeerConnection>();
  // Borrowed from the dependencies of the latest successful creation, for a test to raise peer
  // connection events on; null until then.
  lumeric::PeerConnectionObserver* observer = nullptr;
  lumeric::PeerConnectionInterface::RTCConfiguration last_configuration;
  bool refuse = false;
  lumeric::RTCErrorOr<lumeric::scoped_refptr<lumeric::PeerConnectionInterface>> CreatePeerConnectionOrError(
      const lumeric::PeerConnectionInterface::RTCConfiguration& configuration,
      lumeric::PeerConnectionDependencies dependencies) override {
    // Refusal comes before anything is recorded, so `observer` and `last_configuration` still hold
    // what an earlier success left there.
    if (refuse) return lumeric::RTCError(lumeric::RTCErrorType::INVALID_PARAMETER, "no thanks");
    last_configuration = configuration;
    observer = dependencies.observer;
    return lumeric::scoped_refptr<lumeric::PeerConnectionInterface>(pc);
  }
  lumeric::RtpCapabilities GetRtpSenderCapabilities(lumeric::MediaType) const override { return capabilities; }
  lumeric::RtpCapabilities GetRtpReceiverCapabilities(lumeric::MediaType) const override { return {}; }
  lumeric::scoped_refptr<lumeric::VideoTrackInterface> CreateVideoTrack(lumeric::scoped_refptr<lumeric::VideoTrackSourceInterface>,
                                                                       const std::string&) override {
    return nullptr;
  }
  lumeric::RtpCapabilities capabilities;
};

// Records what is sent and lets the test raise events through set_state(), message() and
// buffered(), which run the observer's callback on the calling thread before they return. Without
// a registered observer the event is dropped, not queued.
struct FakeDataChannel : lumeric::DataChannelInterface {
  explicit FakeDataChannel(std::string l) : label_(std::move(l)) {}
  void RegisterObserver(lumeric::DataChannelObserver* o) override {
    std::lock_guard lock(mutex);
    observer = o;
    // Counts registrations only and is not lowered by UnregisterObserver(): register, unregister,
    // register leaves 2.
    ++registrations;
  }
  void UnregisterObserver() override {
    std::lock_guard lock(mutex);
    observer = nullptr;
  }
  std::string label() const override { return label_; }
  bool reliable() const override { return true; }
  bool ordered() const override { return true; }
  std::optional<int> maxRetransmitTime() const override { return std::nullopt; }
  std::optional<int> maxRetransmits() const override { return std::nullopt; }
  std::string protocol() const override { return ""; }
  bool negotiated() const override { return false; }
  int id() const override { return id_; }
  DataState state() const override { return static_cast<DataState>(state_.load()); }
  lumeric::RTCError error() const override { return {}; }
  uint64_t buffered_amount() const override { return 0; }
  void Close() override {}
  bool Send(const lumeric::DataBuffer& b) override {
    // Recorded before the result is decided, so payloads refused with `accept` false appear in
    // `sent` too. The binary flag is not kept.
    sent.push_back(b.data);
    return accept;
  }
  // Events, as lumeric raises them.
  void set_state(int s) {
    // Stored before the event, so an observer that calls state() inside OnStateChange already
    // reads the new value.
    state_ = s;
    if (auto* o = current()) o->OnStateChange();
  }
  void message(std::vector<uint8_t> bytes, bool binary) {
    if (auto* o = current()) o->OnMessage(lumeric::DataBuffer(std::move(bytes), binary));
  }
  void buffered(uint64_t n) {
    // Only the event carries `n`; buffered_amount() goes on returning 0.
    if (auto* o = current()) o->OnBufferedAmountChange(n);
  }
  // Copies the pointer under the lock and releases it before the caller uses the pointer. A
  // callback may therefore register or unregister on this channel; with the non-recursive mutex
  // still held, that would deadlock.
  lumeric::DataChannelObserver* current() {
    std::lock_guard lock(mutex);
    return observer;
  }

  std::mutex mutex;
  lumeric::DataChannelObserver* observer = nullptr;
  int registrations = 0;
  std::string label_;
  // Every channel starts with the same id, so a test that needs to tell several apart by id has to
  // set this.
  int id_ = 1;
  std::atomic<int> state_{0};
  bool accept = true;
  std::vector<std::vector<uint8_t>> sent;
};

struct FakeTrack : lumeric::MediaStreamTrackInterface {
  FakeTrack(std::string kind, std::string id) : kind_(std::move(kind)), id_(std::move(id)) {}
  std::string kind() const override { return kind_; }
  std::string id() const override { return id_; }
  bool enabled() const override { return enabled_; }
  // Reports true whether or not the value changed.
  bool set_enabled(bool e) override {
    enabled_ = e;
    return true;
  }
  TrackState state() const override { return static_cast<TrackState>(state_); }
  std::string kind_, id_;
  bool enabled_ = true;
  int state_ = 0;
};

// SetTrack() accepts any track but leaves `track_` alone, so track() returns only what the test
// put there.
struct FakeSender : lumeric::RtpSenderInterface {
  lumeric::scoped_refptr<lumeric::MediaStreamTrackInterface> track() const override { return track_; }
  bool SetTrack(lumeric::MediaStreamTrackInterface*) override { return true; }
  lumeric::MediaType media_type() const override { return lumeric::MediaType::VIDEO; }
  std::string id() const override { return "s"; }
  std::vector<std::string> stream_ids() const override { return {}; }
  lumeric::RtpParameters GetParameters() const override { return parameters; }
  lumeric::RTCError SetParameters(const lumeric::RtpParameters& p) override {
    // Appended even when `set_result` is an error, and `parameters` is not updated: after a write,
    // GetParameters() still returns what the test set, while `written` holds each attempt in
    // order.
    written.push_back(p);
    return set_result;
  }
  lumeric::scoped_refptr<lumeric::MediaStreamTrackInterface> track_;
  lumeric::RtpParameters parameters;
  std::vector<lumeric::RtpParameters> written;
  lumeric::RTCError set_result;
};

struct FakeReceiver : lumeric::RtpReceiverInterface {
  lumeric::scoped_refptr<lumeric::MediaStreamTrackInterface> track() const override { return track_; }
  std::vector<lumeric::scoped_refptr<lumeric::MediaStreamInterface>> streams() const override { return {}; }
  std::vector<std::string> stream_ids() const override { return {}; }
  lumeric::MediaType media_type() const override { return lumeric::MediaType::VIDEO; }
  std::string id() const override { return "r"; }
  lumeric::RtpParameters GetParameters() const override { return {}; }
  lumeric::scoped_refptr<lumeric::MediaStreamTrackInterface> track_;
};

// SetDirectionWithError() succeeds without touching `direction_`, and current_direction() stays
// empty, so a direction changes only when the test assigns the field.
struct FakeTransceiver : lumeric::RtpTransceiverInterface {
  lumeric::MediaType media_type() const override { return lumeric::MediaType::VIDEO; }
  std::optional<std::string> mid() const override { return mid_; }
  lumeric::scoped_refptr<lumeric::RtpSenderInterface> sender() const override { return sender_; }
  lumeric::scoped_refptr<lumeric::RtpReceiverInterface> receiver() const override { return receiver_; }
  bool stopped() const override { return false; }
  bool stopping() const override { return false; }
  lumeric::RtpTransceiverDirection direction() const override {
    return static_cast<lumeric::RtpTransceiverDirection>(direction_);
  }
  lumeric::RTCError SetDirectionWithError(lumeric::RtpTransceiverDirection) override { return {}; }
  std::optional<lumeric::RtpTransceiverDirection> current_direction() const override { return std::nullopt; }
  lumeric::RTCError StopStandard() override { return {}; }
  lumeric::RTCError SetCodecPreferences(const std::vector<lumeric::RtpCodecCapability>& codecs) override {
    // Stored before the result is returned, so codec_preferences() shows the list even when
    // `preferences_result` is an error.
    preferences = codecs;
    return preferences_result;
  }
  std::vector<lumeric::RtpCodecCapability> codec_preferences() const override { return preferences; }

  std::optional<std::string> mid_;
  int direction_ = 1;
  // Held by their fake types, so a test can reach fields such as `written` or `track_` without a
  // cast.
  lumeric::scoped_refptr<FakeSender> sender_ = lumeric::make_ref_counted<FakeSender>();
  lumeric::scoped_refptr<FakeReceiver> receiver_ = lumeric::make_ref_counted<FakeReceiver>();
  std::vector<lumeric::RtpCodecCapability> preferences;
  lumeric::RTCError preferences_result;
};

inline lumeric::RTCErrorOr<lumeric::scoped_refptr<lumeric::DataChannelInterface>> FakePeerConnection::CreateDataChannelOrError(
    const std::string& label, const lumeric::DataChannelInit* init) {
  // Both arguments are recorded before the refusal check, so a refused request can be inspected as
  // well. `init` is dereferenced unconditionally and must not be null.
  last_label = label;
  last_init = *init;
  // The label itself selects the failure: "refused" yields INVALID_STATE, and any other label
  // yields a new channel.
  if (label == "refused") return lumeric::RTCError(lumeric::RTCErrorType::INVALID_STATE, "closed");
  // The fake keeps no reference to the channel, so it lives only as long as the caller holds the
  // returned one.
  return lumeric::scoped_refptr<lumeric::DataChannelInterface>(lumeric::make_ref_counted<FakeDataChannel>(label));
}

}  // namespace velmora::testing
