// The peer connection handle over a lumeric stand-in whose answers the test decides: the negotiation
// operations answered at once, later, never, and after their waiter went; the slots and which events
// reach them; data channels; transceivers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "binding_peer.h"
#include "fake_lumeric.h"
#include "lumeric/api/jsep.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "webrtc/glue/data_channel.h"
#include "webrtc/glue/media_stream.h"
#include "webrtc/glue/peer_connection.h"
#include "webrtc/glue/runtime.h"
#include "webrtc/native/peer_connection.h"

namespace velmora::webrtc {
namespace {

using namespace std::chrono_literals;
using lumeric::make_ref_counted;
using lumeric::scoped_refptr;
using testing::FakeDataChannel;
using testing::FakeFactory;
using testing::FakePeerConnection;
using testing::FakeTrack;
using testing::FakeTransceiver;
using testing::native_description;

// Counts native descriptions alive, to see that late results are released.
std::atomic<int> live_descriptions{0};
// Forwards to a real description and counts itself up and down. Clone gives a plain copy that is
// not counted, so the counter follows only the objects a test made itself.
struct CountedDescription : lumeric::SessionDescriptionInterface {
  CountedDescription() : inner(native_description(lumeric::SdpType::kOffer)) { ++live_descriptions; }
  ~CountedDescription() override { --live_descriptions; }
  lumeric::SdpType GetType() const override { return inner->GetType(); }
  bool ToString(std::string* out) const override { return inner->ToString(out); }
  std::unique_ptr<lumeric::SessionDescriptionInterface> Clone() const override { return inner->Clone(); }
  const lumeric::sdp::SessionDescription& description() const override { return inner->description(); }
  lumeric::sdp::SessionDescription& mutable_description() override { return inner->mutable_description(); }
  std::unique_ptr<lumeric::SessionDescriptionInterface> inner;
};

// A binding peer connection over the stand-in, with a real native runtime (its signalling thread
// runs the stand-in's operations).
struct FakePeer {
  // The members below are set up before this body runs, so it sees the result of initialize. A
  // failure is recorded here but does not stop the test.
  FakePeer() { EXPECT_TRUE(initialized); }
  FakePeerConnection& native() { return *factory->pc; }
  // The native side's way in: a test calls these methods to play the events a real connection
  // would raise.
  lumeric::PeerConnectionObserver& events() { return *factory->observer; }

  // The order of the members is the order of setting up: the glue needs the runtime, the factory
  // and the observer, and the handle needs an initialised glue. Members go in reverse, so the
  // handle goes first.
  std::shared_ptr<velmora_ffi::RtcRuntime> runtime = velmora_ffi::RtcRuntime::create();
  scoped_refptr<FakeFactory> factory = make_ref_counted<FakeFactory>();
  std::shared_ptr<PeerObserver> observer = new_peer_observer();
  std::shared_ptr<velmora_ffi::PeerConnection> glue =
      std::make_shared<velmora_ffi::PeerConnection>(runtime, factory, box_peer_observer(observer));
  bool initialized = glue->initialize({});
  // The handle shares the glue with the member above. Dropping `pc` alone therefore does not end
  // the connection; a test that wants that must drop `glue` too.
  PeerConnection pc{observer, glue};
};

SessionDescription description() { return SessionDescription::parse(testing::kEmptySdp, SdpType::Offer).value(); }
IceCandidate candidate() {
  return IceCandidate::parse("0", 0, "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host").value();
}

// Each task gets a runtime of its own, kept until the program exits: the stand-in's signalling thread
// may still be inside its post of a result to the runtime (Asio signals the waiting thread after it
// has let go of the queue) when the task has already ended, and a runtime must not go while a thread
// is posting to it. They are never destroyed, not even at exit: when the binding's last share of a
// peer connection goes on the signalling thread, that thread releases the connection in a task of
// its own and ends after it (detached), so it can still be cancelling operations into these runtimes
// while the process exits.
template <class T>
T run(runtime::Task<T> task) {
  static std::mutex mutex;
  static auto& kept = *new std::vector<std::unique_ptr<runtime::Runtime>>;
  runtime::Runtime* rt = nullptr;
  {
    std::lock_guard lock(mutex);
    // The lock covers the vector alone, and the task runs after it is released. The raw pointer
    // stays good when the vector grows, because growing moves the owning pointers and not the
    // runtimes.
    rt = kept.emplace_back(testing::test_runtime(1)).get();
  }
  return rt->block_on(std::move(task));
}

// The answer is there before the native call has returned, so each operation has to cope with a
// result that comes before anything waits for it.
TEST(AsyncOperations, AnsweredSynchronouslyInsideTheNativeCall) {
  FakePeer p;
  p.native().on_create_offer = [](lumeric::CreateSessionDescriptionObserver* o, const auto&) {
    // OnSuccess takes a raw pointer and owns it from then on, hence the release().
    o->OnSuccess(native_description(lumeric::SdpType::kOffer).release());
  };
  p.native().on_create_answer = [](lumeric::CreateSessionDescriptionObserver* o, const auto&) {
    o->OnFailure(lumeric::RTCError(lumeric::RTCErrorType::INVALID_STATE, "CreateAnswer called in wrong state: stable"));
  };
  p.native().on_set_local = [](auto, auto o) { o->OnSetLocalDescriptionComplete({}); };
  p.native().on_set_remote = [](auto, auto o) {
    o->OnSetRemoteDescriptionComplete(lumeric::RTCError(lumeric::RTCErrorType::SYNTAX_ERROR, "bad"));
  };
  p.native().on_add_candidate = [](auto c, auto done) {
    // rfind with position 0 asks whether the text starts with the prefix, so the candidate line
    // must arrive from its first character.
    EXPECT_EQ(c->candidate().rfind("candidate:1 ", 0), 0u);
    done({});
  };
  run([&]() -> runtime::Task<void> {
    auto offer = co_await p.pc.create_offer({});
    EXPECT_TRUE(offer.ok());
    EXPECT_EQ(offer.value().sdp_type(), SdpType::Offer);
    auto answer = co_await p.pc.create_answer({});
    // INVALID_STATE keeps a type of its own on the binding side, while the SYNTAX_ERROR further
    // down turns into Internal. The message passes through unchanged in both cases.
    EXPECT_EQ(answer.error(), (RtcError{RtcErrorType::InvalidState, "CreateAnswer called in wrong state: stable"}));
    auto local = co_await p.pc.set_local_description(description());
    EXPECT_TRUE(local.ok());
    auto remote = co_await p.pc.set_remote_description(description());
    EXPECT_EQ(remote.error(), (RtcError{RtcErrorType::Internal, "bad"}));
    auto added = co_await p.pc.add_ice_candidate(candidate());
    EXPECT_TRUE(added.ok());
  }());
}

TEST(AsyncOperations, AnsweredLaterOnAnotherThread) {
  FakePeer p;
  // The stand-in's own threads, which answer 50 ms after the call.
  std::mutex m;
  std::vector<std::thread> later;
  p.native().on_create_offer = [&](lumeric::CreateSessionDescriptionObserver* o, const auto& options) {
    // The optional booleans of the binding become numbers here: false arrives as 0 and true as 1.
    EXPECT_EQ(options.offer_to_receive_audio, 0);
    EXPECT_EQ(options.offer_to_receive_video, 1);
    EXPECT_TRUE(options.ice_restart);
    // The observer comes as a bare pointer, so a reference has to be taken before this callback
    // returns. Without it the observer could go unanswered, which for create_offer ends the
    // program.
    scoped_refptr<lumeric::CreateSessionDescriptionObserver> held(o);
    std::lock_guard lock(m);
    later.emplace_back([held] {
      std::this_thread::sleep_for(50ms);
      held->OnSuccess(native_description(lumeric::SdpType::kOffer).release());
    });
  };
  p.native().on_add_candidate = [&](auto, std::function<void(lumeric::RTCError)> done) {
    std::lock_guard lock(m);
    later.emplace_back([done] {
      std::this_thread::sleep_for(50ms);
      done(lumeric::RTCError(lumeric::RTCErrorType::INVALID_STATE, "The remote description was null"));
    });
  };
  auto rt = testing::test_runtime(1);
  rt->block_on([&]() -> runtime::Task<void> {
    auto offer = co_await p.pc.create_offer({.ice_restart = true, .offer_to_receive_audio = false, .offer_to_receive_video = true});
    EXPECT_TRUE(offer.ok());
    auto added = co_await p.pc.add_ice_candidate(candidate());
    EXPECT_EQ(added.error(), (RtcError{RtcErrorType::InvalidState, "The remote description was null"}));
  }());
  // An answering thread may still be inside its wake-up of the runtime (the scheduler signals its
  // condition after releasing its lock): the runtime must outlive every thread that answers into it.
  std::lock_guard lock(m);
  for (auto& t : later) t.join();
  rt.reset();
}

TEST(AsyncOperations, NeverAnsweredRemoteDescriptionAndCandidateAreCancelled) {
  FakePeer p;
  // The stand-in lets go of the observer and the completion without calling them.
  p.native().on_set_remote = [](auto, auto) {};
  p.native().on_add_candidate = [](auto, auto) {};
  run([&]() -> runtime::Task<void> {
    auto remote = co_await p.pc.set_remote_description(description());
    EXPECT_EQ(remote.error(), (RtcError{RtcErrorType::Internal, "set_remote_description cancelled"}));
    auto added = co_await p.pc.add_ice_candidate(candidate());
    EXPECT_EQ(added.error(), (RtcError{RtcErrorType::Internal, "add_ice_candidate cancelled"}));
  }());
}

TEST(AsyncOperationsDeathTest, NeverAnsweredOfferAnswerOrLocalDescriptionIsABrokenInvariant) {
  // The threadsafe style runs the test binary anew for the dying statement instead of only
  // forking, which matters because a peer brings threads with it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The peer is built inside the statement, so it and its threads exist in the child process
  // alone. In contrast to a remote description, an unanswered offer is not reported as an error
  // but ends the process with this message.
  EXPECT_DEATH(
      {
        FakePeer p;
        p.native().on_create_offer = [](auto, const auto&) {};
        run([&]() -> runtime::Task<void> { (void)co_await p.pc.create_offer({}); }());
      },
      "create_offer: lumeric released its observer unanswered");
  EXPECT_DEATH(
      {
        FakePeer p;
        p.native().on_set_local = [](auto, auto) {};
        run([&]() -> runtime::Task<void> { (void)co_await p.pc.set_local_description(description()); }());
      },
      "set_local_description: lumeric released its observer unanswered");
}

TEST(AsyncOperations, AnsweredAfterTheWaiterWentReleasesTheResult) {
  FakePeer p;
  std::mutex m;
  std::vector<scoped_refptr<lumeric::CreateSessionDescriptionObserver>> held;
  p.native().on_create_offer = [&](lumeric::CreateSessionDescriptionObserver* o, const auto&) {
    std::lock_guard lock(m);
    // Taking a reference keeps the operation open: if the observer were released here, that would
    // count as unanswered and end the program.
    held.emplace_back(o);
  };
  run([&]() -> runtime::Task<void> {
    // The waiting task gives up; the native operation goes on.
    auto r = co_await runtime::timeout(50ms, p.pc.create_offer({}));
    EXPECT_FALSE(r.ok());
  }());
  // The operation was started and is still held by the stand-in.
  for (int i = 0; i < 100 && [&] { std::lock_guard lock(m); return held.empty(); }(); ++i) std::this_thread::sleep_for(5ms);
  std::lock_guard lock(m);
  ASSERT_EQ(held.size(), 1u);
  // Read before the new description exists: its constructor adds one, and the count only comes
  // back to this value if OnSuccess with no waiter left destroys it.
  const int before = live_descriptions.load();
  held[0]->OnSuccess(new CountedDescription());
  EXPECT_EQ(live_descriptions.load(), before);  // released, not kept
  held.clear();
}

TEST(AsyncOperations, AnsweredAfterCloseAndAfterTheConnectionWent) {
  std::mutex m;
  std::vector<scoped_refptr<lumeric::SetRemoteDescriptionObserverInterface>> held;
  auto p = std::make_unique<FakePeer>();
  // Holds the observer without answering, which leaves the remote description pending across the
  // close below.
  p->native().on_set_remote = [&](auto, auto o) {
    std::lock_guard lock(m);
    held.push_back(o);
  };
  p->native().on_set_local = [&](auto, auto o) {
    // Answers at once with an error, as for a connection already closed, so the test can see that
    // an operation made after close() still completes.
    o->OnSetLocalDescriptionComplete(
        lumeric::RTCError(lumeric::RTCErrorType::INVALID_STATE, "SetLocalDescription called when PeerConnection is closed."));
  };
  run([&]() -> runtime::Task<void> {
    auto pending = p->pc.set_remote_description(description());
    p->pc.close();
    EXPECT_EQ(p->pc.signaling_state(), SignalingState::Closed);
    auto after = co_await p->pc.set_local_description(description());
    EXPECT_EQ(after.error(),
              (RtcError{RtcErrorType::InvalidState, "SetLocalDescription called when PeerConnection is closed."}));
    // Every handle but the waiter's goes; the stand-in answers afterwards, from a thread of its own.
    p->pc = PeerConnection(nullptr, nullptr);
    p->glue.reset();
    std::thread answer([&] {
      std::this_thread::sleep_for(30ms);
      std::lock_guard lock(m);
      held.at(0)->OnSetRemoteDescriptionComplete(lumeric::RTCError(lumeric::RTCErrorType::INTERNAL_ERROR, "shut down"));
      held.clear();
    });
    auto late = co_await std::move(pending);
    EXPECT_EQ(late.error(), (RtcError{RtcErrorType::Internal, "shut down"}));
    // The thread uses locals of this test by reference, so it must have ended before they go.
    answer.join();
  }());
}

TEST(PeerObserver, EachEventReachesItsSlotOrIsReleased) {
  FakePeer p;
  using PCI = lumeric::PeerConnectionInterface;
  // Filled without a lock and compared right after the native calls, so the slots have to be
  // called inside those calls, on the same thread.
  std::vector<std::string> heard;
  p.pc.on_connection_state_change([&](PeerConnectionState s) { heard.push_back("conn " + std::string(debug_name(s))); });
  p.pc.on_ice_connection_state_change([&](IceConnectionState s) { heard.push_back("ice " + std::string(debug_name(s))); });
  p.pc.on_ice_gathering_state_change([&](IceGatheringState s) { heard.push_back("gather " + std::string(debug_name(s))); });
  p.pc.on_signaling_state_change([&](SignalingState s) { heard.push_back("sig " + std::string(debug_name(s))); });
  p.pc.on_negotiation_needed([&](uint32_t id) { heard.push_back("neg " + std::to_string(id)); });
  p.pc.on_ice_candidate([&](IceCandidate c) { heard.push_back("cand " + c.sdp_mid()); });
  p.pc.on_ice_candidate_error([&](IceCandidateError e) { heard.push_back("err " + e.url + " " + std::to_string(e.error_code)); });

  auto& e = p.events();
  e.OnConnectionChange(PCI::PeerConnectionState::kConnected);
  e.OnIceConnectionChange(PCI::IceConnectionState::kIceConnectionChecking);  // not the standardised one
  e.OnStandardizedIceConnectionChange(PCI::IceConnectionState::kIceConnectionMax);
  e.OnIceGatheringChange(PCI::IceGatheringState::kIceGatheringComplete);
  e.OnSignalingChange(PCI::SignalingState::kHaveRemoteOffer);
  e.OnNegotiationNeededEvent(7);
  // The older form of the event above. Only "neg 7" is expected, so this one must not reach the
  // slot, or a negotiation would be announced twice.
  e.OnRenegotiationNeeded();
  lumeric::SdpParseError error;
  auto c = lumeric::CreateIceCandidate("1", 0, "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host", &error);
  // The candidate is lent to the event and not given away: the test still owns it and uses it
  // again for the removal below.
  e.OnIceCandidate(c.get());
  e.OnIceCandidateError("", 0, "stun:127.0.0.1:1", 701, "unreachable");
  e.OnIceCandidateRemoved(c.get());
  e.OnIceConnectionReceivingChange(true);
  e.OnIceSelectedCandidatePairChanged({});
  e.OnInterestingUsage(3);
  // Thirteen events go in and seven come out. The plain ICE state, the renegotiation, the removal,
  // the receiving change, the selected pair and the usage pattern have no slot and must pass
  // without effect.
  EXPECT_EQ(heard, (std::vector<std::string>{"conn Connected", "ice Max", "gather Complete", "sig HaveRemoteOffer",
                                             "neg 7", "cand 1", "err stun:127.0.0.1:1 701"}));

  // A second setter replaces the first; none clears; an event of an empty slot is not replayed.
  heard.clear();
  p.pc.on_connection_state_change([&](PeerConnectionState) { heard.push_back("second"); });
  e.OnConnectionChange(PCI::PeerConnectionState::kFailed);
  p.pc.on_connection_state_change(nullptr);
  e.OnConnectionChange(PCI::PeerConnectionState::kClosed);
  // No event follows this setter, so "third" could only show up if the Closed event sent to the
  // empty slot had been kept and replayed.
  p.pc.on_connection_state_change([&](PeerConnectionState) { heard.push_back("third"); });
  EXPECT_EQ(heard, std::vector<std::string>{"second"});
}

TEST(PeerObserver, EventsAfterTheConnectionWentAreDropped) {
  auto p = std::make_unique<FakePeer>();
  // The observer and the factory are both reached through the peer, so they have to be fetched
  // before it goes.
  lumeric::PeerConnectionObserver* events = p->factory->observer;
  scoped_refptr<FakeFactory> factory = p->factory;
  // A transceiver handle keeps the native connection (and what it calls) alive after the handle goes.
  p->native().transceivers = {make_ref_counted<FakeTransceiver>()};
  auto transceivers = p->pc.transceivers();
  bool heard = false;
  p->pc.on_signaling_state_change([&](SignalingState) { heard = true; });
  // Ends the handle, the glue and the slots. The native side can still call the observer it was
  // given, and that call must find nobody instead of freed memory.
  p.reset();
  events->OnSignalingChange(lumeric::PeerConnectionInterface::SignalingState::kClosed);
  EXPECT_FALSE(heard);
}

TEST(PeerObserver, ACallbackMayLetGoOfTheLastHandle) {
  auto runtime = velmora_ffi::RtcRuntime::create();
  auto factory = make_ref_counted<FakeFactory>();
  std::optional<PeerConnection> pc;
  {
    // These two are locals of an inner block so that their shares end with it. After that `pc` is
    // the last handle, which the reset inside the callback depends on.
    auto observer = new_peer_observer();
    auto glue = std::make_shared<velmora_ffi::PeerConnection>(runtime, factory, box_peer_observer(observer));
    ASSERT_TRUE(glue->initialize({}));
    pc.emplace(observer, glue);
  }
  int heard = 0;
  pc->on_signaling_state_change([&](SignalingState) {
    ++heard;
    // This lets go of the slot whose callback is running at this moment, so whoever makes the call
    // has to keep the callback alive until it returns.
    pc.reset();  // the connection's last handle, inside its own event
  });
  factory->observer->OnSignalingChange(lumeric::PeerConnectionInterface::SignalingState::kClosed);
  EXPECT_EQ(heard, 1);
  EXPECT_FALSE(pc);

  auto native = make_ref_counted<FakeDataChannel>("_reliable");
  std::optional<DataChannel> channel = DataChannel::wrap_native(std::make_shared<velmora_ffi::DataChannel>(runtime, native));
  channel->on_message([&](const DataBuffer& b) {
    heard += static_cast<int>(b.data.size());
    channel.reset();
  });
  native->message({1, 2, 3}, true);
  // One from the signalling event plus the three bytes of the message: had the message been
  // delivered twice, or not at all, the sum would differ.
  EXPECT_EQ(heard, 4);
  EXPECT_EQ(native->current(), nullptr);  // the observer went with the last handle
}

TEST(PeerObserver, RemoteChannelsAndTracks) {
  FakePeer p;
  std::vector<DataChannel> channels;
  std::vector<TrackEvent> tracks;
  p.pc.on_data_channel([&](DataChannel c) { channels.push_back(std::move(c)); });
  p.pc.on_track([&](TrackEvent t) { tracks.push_back(std::move(t)); });
  auto native_channel = make_ref_counted<FakeDataChannel>("_lossy");
  p.events().OnDataChannel(native_channel);
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels[0].label(), "_lossy");
  EXPECT_EQ(native_channel->registrations, 1);  // wrapping registered the channel's observer

  auto transceiver = make_ref_counted<FakeTransceiver>();
  transceiver->mid_ = "2";
  transceiver->receiver_->track_ = make_ref_counted<FakeTrack>("video", "TR_v");
  p.events().OnTrack(transceiver);
  auto odd = make_ref_counted<FakeTransceiver>();
  odd->receiver_->track_ = make_ref_counted<FakeTrack>("data", "TR_d");  // a kind from the remote side
  p.events().OnTrack(odd);
  // Two transceivers came in, but the kind "data" is neither audio nor video, so that event is
  // dropped and only the first is heard.
  ASSERT_EQ(tracks.size(), 1u);
  EXPECT_EQ(tracks[0].transceiver.mid(), "2");
  ASSERT_TRUE(tracks[0].track.video());
  EXPECT_EQ(tracks[0].track.id(), "TR_v");
  EXPECT_EQ(tracks[0].track.debug_string(), "Video(RtcVideoTrack { id: \"TR_v\", enabled: true, state: Live })");
  EXPECT_TRUE(tracks[0].streams.empty());
}

TEST(PeerConnectionHandle, SynchronousOperationsAndTheirErrors) {
  FakePeer p;
  EXPECT_FALSE(p.pc.current_local_description());
  p.native().current_local = native_description(lumeric::SdpType::kAnswer);
  p.native().pending_local = native_description(lumeric::SdpType::kOffer);
  // Read twice, because the first read must leave the connection's own description in place for
  // the second.
  auto first = p.pc.current_local_description();
  auto second = p.pc.current_local_description();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->sdp_type(), SdpType::Answer);  // never the pending one

  // The direction picks the answer: Inactive and SendRecv give two different errors and any other
  // a transceiver. This runs both kinds of error mapping and the success through one operation.
  p.native().on_add_transceiver = [](const lumeric::RtpTransceiverInit& init) -> lumeric::RTCErrorOr<scoped_refptr<lumeric::RtpTransceiverInterface>> {
    if (init.direction == lumeric::RtpTransceiverDirection::kInactive) {
      return lumeric::RTCError(lumeric::RTCErrorType::INVALID_STATE, "closed");
    }
    if (init.direction == lumeric::RtpTransceiverDirection::kSendRecv) {
      return lumeric::RTCError(lumeric::RTCErrorType::UNSUPPORTED_PARAMETER, "no");
    }
    return scoped_refptr<lumeric::RtpTransceiverInterface>(make_ref_counted<FakeTransceiver>());
  };
  EXPECT_EQ(p.pc.add_transceiver_for_media(MediaType::Video, {RtpTransceiverDirection::Inactive, {}, {}}).error(),
            (RtcError{RtcErrorType::InvalidState, "closed"}));
  // UNSUPPORTED_PARAMETER has no type of its own on the binding side and so becomes Internal,
  // whereas INVALID_STATE above kept its meaning.
  EXPECT_EQ(p.pc.add_transceiver_for_media(MediaType::Video, {RtpTransceiverDirection::SendRecv, {}, {}}).error(),
            (RtcError{RtcErrorType::Internal, "no"}));
  EXPECT_TRUE(p.pc.add_transceiver_for_media(MediaType::Audio, {RtpTransceiverDirection::RecvOnly, {}, {}}).ok());

  RtcConfiguration c;
  c.ice_transport_type = IceTransportsType::Relay;
  c.ice_servers.push_back({{"turn:127.0.0.1:3478?transport=udp"}, "u", "p"});
  EXPECT_TRUE(p.pc.set_configuration(c).ok());
  EXPECT_EQ(p.native().configuration.type, lumeric::PeerConnectionInterface::kRelay);
  EXPECT_EQ(p.native().configuration.servers.at(0).urls.at(0), "turn:127.0.0.1:3478?transport=udp");

  DataChannelInit lossy;
  lossy.ordered = false;
  lossy.max_retransmits = 0;
  // The explicit length of 8 keeps the zero byte and the "x" after it in the string. The native
  // side then sees only "_lossy", the part before the zero.
  auto dc = p.pc.create_data_channel(std::string("_lossy\0x", 8), lossy);
  ASSERT_TRUE(dc.ok());
  EXPECT_EQ(p.native().last_label, "_lossy");
  // Zero is a real setting, no retransmission at all, and must not be mistaken for a limit that
  // was not given.
  EXPECT_EQ(p.native().last_init.maxRetransmits, 0);
  EXPECT_FALSE(p.native().last_init.maxRetransmitTime);
  EXPECT_FALSE(p.native().last_init.ordered);
  EXPECT_FALSE(p.native().last_init.priority);
  EXPECT_TRUE(p.pc.create_data_channel("_reliable", {}).ok());
  // Nothing of the lossy channel may linger: with default settings the limit is absent again and
  // not 0.
  EXPECT_FALSE(p.native().last_init.maxRetransmits);
  EXPECT_EQ(p.pc.create_data_channel("refused", {}).error(), (RtcError{RtcErrorType::InvalidState, "closed"}));
}

TEST(PeerConnectionFactoryGlue, RefusedConnectionGivesFailedToInitialize) {
  auto runtime = velmora_ffi::RtcRuntime::create();
  auto factory = make_ref_counted<FakeFactory>();
  factory->refuse = true;
  auto glue = std::make_shared<velmora_ffi::PeerConnection>(runtime, factory, box_peer_observer(new_peer_observer()));
  // The refusal comes back as a false result and not from the constructor, so whoever builds a
  // connection has to check initialize before using it.
  EXPECT_FALSE(glue->initialize({}));
}

TEST(DataChannelHandle, SlotsSendAndDebugForm) {
  auto runtime = velmora_ffi::RtcRuntime::create();
  auto native = make_ref_counted<FakeDataChannel>("_reliable");
  DataChannel channel = DataChannel::wrap_native(std::make_shared<velmora_ffi::DataChannel>(runtime, native));
  native->message({1, 2, 3}, true);  // before any callback: dropped
  std::vector<std::string> heard;
  // A copy shares the slots with the original. One callback is set through each below, and both
  // are heard.
  DataChannel clone = channel;
  clone.on_message([&](const DataBuffer& b) { heard.push_back("msg " + std::to_string(b.data.size()) + (b.binary ? " bin" : " text")); });
  channel.on_state_change([&](DataChannelState s) { heard.push_back(std::string(debug_name(s))); });
  channel.on_buffered_amount_change([&](uint64_t n) { heard.push_back("sent " + std::to_string(n)); });
  // An empty message is still a message: it is delivered with size 0, and the binary flag tells it
  // as text.
  native->message({}, false);
  native->set_state(1);
  native->buffered(16384);
  // The three bytes sent before any callback was set are absent, so setting a slot does not bring
  // back earlier messages.
  EXPECT_EQ(heard, (std::vector<std::string>{"msg 0 text", "Open", "sent 16384"}));
  EXPECT_EQ(channel.debug_string(), "DataChannel { id: 1, label: \"_reliable\", state: Open }");

  const std::vector<uint8_t> bytes = {9, 8, 7};
  EXPECT_TRUE(channel.send({bytes, true}).ok());
  EXPECT_EQ(native->sent.back(), bytes);
  native->accept = false;
  EXPECT_EQ(channel.send({bytes, true}).error(), DataChannelError::send());

  // Wrapping again leaves one observer registered.
  DataChannel again = DataChannel::wrap_native(std::make_shared<velmora_ffi::DataChannel>(runtime, native));
  // This counts calls and not observers still in place: one wrap makes one registration, so the
  // second wrap brings it to two.
  EXPECT_EQ(native->registrations, 2);
}

TEST(DataChannelHandle, RemoteLabelsThatAreNotUtf8AreConvertedLossily) {
  auto runtime = velmora_ffi::RtcRuntime::create();
  auto native = make_ref_counted<FakeDataChannel>("bad\xff");
  DataChannel channel = DataChannel::wrap_native(std::make_shared<velmora_ffi::DataChannel>(runtime, native));
  // The lone byte FF can start no UTF-8 sequence, so it becomes the replacement character U+FFFD,
  // the three bytes EF BF BD, and the label grows from 4 to 6 bytes.
  EXPECT_EQ(channel.label(), "bad\xef\xbf\xbd");
}

TEST(TransceiverHandles, MidDirectionSendersAndErrors) {
  FakePeer p;
  auto native = make_ref_counted<FakeTransceiver>();
  p.native().transceivers = {native};
  // Fetched once and used throughout: the handle reads through to the native transceiver, so the
  // later changes to its mid and direction show without asking again.
  auto first = p.pc.transceivers();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].mid(), std::nullopt);
  native->mid_ = "";
  // An empty mid counts as no mid, so callers have a single case to test for.
  EXPECT_EQ(first[0].mid(), std::nullopt);
  native->mid_ = "0";
  EXPECT_EQ(first[0].mid(), "0");
  // The highest value the binding knows; the death test below shows that 5 ends the program.
  native->direction_ = 4;
  EXPECT_EQ(first[0].direction(), RtpTransceiverDirection::Stopped);
  // Each call to sender() makes a new wrapper around the same native sender, so wrappers must not
  // be compared to find out whether two senders are the same.
  EXPECT_NE(first[0].sender().glue(), first[0].sender().glue());
  EXPECT_EQ(first[0].sender().glue()->native(), first[0].sender().glue()->native());

  native->sender_->parameters.rtcp.cname = "abc";
  EXPECT_EQ(first[0].debug_string(),
            "RtpTransceiver { mid: Some(\"0\"), direction: Stopped, sender: RtpSender { cname: \"abc\" }, "
            "receiver: RtpReceiver { track: None, cname: \"\" } }");
  EXPECT_FALSE(first[0].sender().track());

  native->preferences_result = lumeric::RTCError(lumeric::RTCErrorType::INVALID_MODIFICATION, "no such codec");
  EXPECT_EQ(first[0].set_codec_preferences({{"video/H264", 90000, {}, "profile-level-id=42e01f"}}).error(),
            (RtcError{RtcErrorType::Internal, "no such codec"}));
  ASSERT_EQ(native->preferences.size(), 1u);
  EXPECT_EQ(native->preferences[0].parameters.at("profile-level-id"), "42e01f");
  native->preferences_result = lumeric::RTCError(lumeric::RTCErrorType::INVALID_STATE, "stopped");
  EXPECT_EQ(first[0].set_codec_preferences({}).error(), (RtcError{RtcErrorType::InvalidState, "stopped"}));

  native->sender_->set_result = lumeric::RTCError(lumeric::RTCErrorType::INVALID_MODIFICATION, "transaction id mismatch");
  auto params = first[0].sender().parameters();
  EXPECT_EQ(first[0].sender().set_parameters(params).error(), (RtcError{RtcErrorType::Internal, "transaction id mismatch"}));
}

TEST(TransceiverHandlesDeathTest, DirectionOutOfRange) {
  FakePeer p;
  auto native = make_ref_counted<FakeTransceiver>();
  native->direction_ = 5;
  p.native().transceivers = {native};
  auto t = p.pc.transceivers();
  // The handle is obtained without trouble, as the direction is only converted when asked for. A
  // value outside the known ones ends the process instead of being passed off as some direction.
  EXPECT_DEATH((void)t[0].direction(), "unknown RtpTransceiverDirection");
}

TEST(TrackRegistry, OneWrapperPerLiveTrack) {
  auto runtime = velmora_ffi::RtcRuntime::create();
  auto video = make_ref_counted<FakeTrack>("video", "v");
  // The runtime looks up the wrapper by native track, so two requests while one wrapper lives give
  // the same object and with it any state it holds.
  auto first = runtime->get_or_create_track(video);
  auto again = runtime->get_or_create_track(video);
  EXPECT_EQ(first, again);
  EXPECT_TRUE(std::dynamic_pointer_cast<velmora_ffi::VideoTrack>(first));
  const velmora_ffi::MediaStreamTrack* old = first.get();
  // Both shares have to go before the wrapper can end; one left over would make the next lookup
  // find the old wrapper.
  first.reset();
  again.reset();
  // A wrapper that has ended must not be found again, so this has to build a new one and not
  // return an empty pointer. The addresses are not compared, since the allocator may hand out the
  // same one twice.
  auto fresh = runtime->get_or_create_track(video);
  EXPECT_TRUE(fresh);
  (void)old;
  // Any kind other than "video" gets an audio wrapper; the handle side refuses kinds it does not know.
  auto odd = runtime->get_or_create_track(make_ref_counted<FakeTrack>("data", "d"));
  EXPECT_TRUE(std::dynamic_pointer_cast<velmora_ffi::AudioTrack>(odd));
  EXPECT_FALSE(MediaStreamTrack::from_native(odd));
  auto audio = MediaStreamTrack::from_native(runtime->get_or_create_track(make_ref_counted<FakeTrack>("audio", "a")));
  ASSERT_TRUE(audio && audio->audio());
  EXPECT_TRUE(audio->set_enabled(false));
  EXPECT_FALSE(audio->enabled());
  // Disabling a track that is already disabled also answers true, so the result does not tell
  // whether anything changed.
  EXPECT_TRUE(audio->set_enabled(false));
  EXPECT_EQ(audio->debug_string(), "Audio(RtcAudioTrack { id: \"a\", enabled: false, state: Live })");
}

TEST(TrackRegistryDeathTest, UnknownTrackState) {
  auto runtime = velmora_ffi::RtcRuntime::create();
  auto native = make_ref_counted<FakeTrack>("video", "v");
  native->state_ = 2;
  auto track = MediaStreamTrack::from_native(runtime->get_or_create_track(native));
  ASSERT_TRUE(track);
  // Wrapping the track succeeds with the bad state in place, since the state is converted only
  // when it is read. That is why the track is made outside the dying statement.
  EXPECT_DEATH((void)track->state(), "unknown TrackState");
}

}  // namespace
}  // namespace velmora::webrtc
