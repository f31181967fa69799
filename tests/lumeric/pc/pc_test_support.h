// Peer connections over fake transports, with observers that record what they hear.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fake_transport.h"
#include "lumeric/api/peer_connection.h"
#include "lumeric/pc/media_stream_impl.h"
#include "lumeric/pc/peer_connection_factory.h"
#include "lumeric/sdp/session_description.h"

namespace lumeric::testing {

// Reads the file in binary mode so that its line endings reach the parser unchanged. A file that
// cannot be opened gives an empty string rather than a test failure here.
inline std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(LUMERIC_SDP_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Turns callbacks into strings such as "signaling:1", with enums written as their numeric values,
// so a test can compare kinds of events and their order in one list.
class RecordingObserver : public PeerConnectionObserver {
 public:
  explicit RecordingObserver(Thread* signaling) : signaling_(signaling) {}
  void OnSignalingChange(PeerConnectionInterface::SignalingState s) override {
    Record("signaling:" + std::to_string(static_cast<int>(s)));
  }
  void OnDataChannel(scoped_refptr<DataChannelInterface> channel) override {
    // Record takes the same non-recursive mutex, so it has to finish before the lock below is
    // taken.
    Record("datachannel:" + channel->label());
    std::lock_guard lock(mutex_);
    remote_channels.push_back(channel);
  }
  void OnNegotiationNeededEvent(uint32_t) override { Record("negotiationneeded"); }
  void OnConnectionChange(PeerConnectionInterface::PeerConnectionState s) override {
    Record("connection:" + std::to_string(static_cast<int>(s)));
  }
  void OnIceGatheringChange(PeerConnectionInterface::IceGatheringState s) override {
    Record("gathering:" + std::to_string(static_cast<int>(s)));
  }
  void OnIceCandidate(const IceCandidateInterface* c) override {
    Record("candidate:" + c->sdp_mid() + ":" + c->candidate());
  }
  void OnTrack(scoped_refptr<RtpTransceiverInterface> t) override {
    std::string streams;
    // Every stream id is followed by a comma, the last one too: mid "0" with streams s1 and s2
    // gives "track:0:s1,s2,", and no streams gives "track:0:".
    for (const auto& s : t->receiver()->streams()) streams += s->id() + ",";
    Record("track:" + t->mid().value_or("?") + ":" + streams);
  }

  // Hands out a copy made under the lock, so callers can iterate while further events are being
  // recorded.
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  bool Has(const std::string& e) {
    // Both iterators must come from one copy, since each call to Events returns a new vector.
    auto all = Events();
    return std::find(all.begin(), all.end(), e) != all.end();
  }
  int Count(const std::string& prefix) {
    int n = 0;
    // Searching backwards from position 0 can match only at the start, so this counts events
    // beginning with the prefix. An empty prefix counts them all.
    for (const auto& e : Events()) n += e.rfind(prefix, 0) == 0;
    return n;
  }
  bool off_thread = false;
  std::vector<scoped_refptr<DataChannelInterface>> remote_channels;

 private:
  // Events are recorded even when they come on the wrong thread; off_thread then stays set for the
  // test to check.
  void Record(std::string e) {
    std::lock_guard lock(mutex_);
    if (!signaling_->IsCurrent()) off_thread = true;
    events_.push_back(std::move(e));
  }
  Thread* signaling_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class CreateObserver : public CreateSessionDescriptionObserver {
 public:
  void OnSuccess(SessionDescriptionInterface* desc) override {
    // Takes ownership of the raw pointer. The description is in place before the hook runs, so the
    // hook may use it, and answered turns true only after the hook returns.
    description.reset(desc);
    if (then) then();
    answered = true;
  }
  void OnFailure(RTCError e) override {
    error = e;
    answered = true;
  }
  std::unique_ptr<SessionDescriptionInterface> description;
  RTCError error;
  bool answered = false;
  std::function<void()> then;
};

// The answered flag tells a reported result from a callback that never came, which error alone
// would not show.
struct SetResult {
  RTCError error;
  bool answered = false;
  void Done(RTCError e) {
    error = e;
    answered = true;
  }
};

class SetLocalObserver : public SetLocalDescriptionObserverInterface, public SetResult {
 public:
  void OnSetLocalDescriptionComplete(RTCError e) override { Done(e); }
};

class SetRemoteObserver : public SetRemoteDescriptionObserverInterface, public SetResult {
 public:
  void OnSetRemoteDescriptionComplete(RTCError e) override { Done(e); }
};

struct Threads {
  Threads() {
    // The member initializers below have already created the threads by the time this body runs.
    for (auto* t : {network.get(), worker.get(), signaling.get()}) t->Start();
  }
  std::unique_ptr<Thread> network = Thread::CreateWithSocketServer();
  std::unique_ptr<Thread> worker = Thread::Create();
  std::unique_ptr<Thread> signaling = Thread::Create();

  // Blocks until the signaling thread has worked through what was queued before this call. It must
  // not be called on that thread, which would wait for itself, and it does not wait for work still
  // pending on the other threads.
  void Flush() {
    std::promise<void> done;
    signaling->PostTask([&] { done.set_value(); });
    done.get_future().wait();
  }
};

// One endpoint with its own factory, observer and transport log. It borrows the threads, so the
// Threads object has to be declared first and outlive it. The helpers expect each operation to be
// answered before the call returns, and they record a test failure otherwise.
struct Peer {
  Peer(Threads& threads, const PeerConnectionInterface::RTCConfiguration& config = {})
      : observer(threads.signaling.get()), log(std::make_shared<FakeTransportLog>()) {
    PeerConnectionFactoryDependencies deps;
    deps.network_thread = threads.network.get();
    deps.worker_thread = threads.worker.get();
    deps.signaling_thread = threads.signaling.get();
    // The factory function holds its own reference to the log instead of pointing at this Peer.
    auto l = log;
    factory = CreatePeerConnectionFactoryWithTransport(std::move(deps),
                                                       [l] { return std::make_unique<FakeTransport>(l); });
    auto made = factory->CreatePeerConnectionOrError(config, PeerConnectionDependencies(&observer));
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message());
    // When creation fails, the failure is recorded and pc stays null.
    if (made.ok()) pc = made.MoveValue();
  }
  // Releases the connection while the observer it was given, the log and the factory still exist.
  ~Peer() { pc = nullptr; }

  RTCErrorOr<std::unique_ptr<SessionDescriptionInterface>> Offer(PeerConnectionInterface::RTCOfferAnswerOptions o = {}) {
    auto obs = make_ref_counted<CreateObserver>();
    pc->CreateOffer(obs.get(), o);
    EXPECT_TRUE(obs->answered);
    // Without a description the recorded error becomes the result, so callers see why creation
    // failed.
    if (!obs->description) return obs->error;
    return std::move(obs->description);
  }
  RTCErrorOr<std::unique_ptr<SessionDescriptionInterface>> Answer() {
    auto obs = make_ref_counted<CreateObserver>();
    pc->CreateAnswer(obs.get(), {});
    EXPECT_TRUE(obs->answered);
    if (!obs->description) return obs->error;
    return std::move(obs->description);
  }
  RTCError SetLocal(std::unique_ptr<SessionDescriptionInterface> d) {
    auto obs = make_ref_counted<SetLocalObserver>();
    pc->SetLocalDescription(std::move(d), scoped_refptr<SetLocalDescriptionObserverInterface>(obs.get()));
    EXPECT_TRUE(obs->answered);
    return obs->error;
  }
  RTCError SetRemote(std::unique_ptr<SessionDescriptionInterface> d) {
    auto obs = make_ref_counted<SetRemoteObserver>();
    pc->SetRemoteDescription(std::move(d), scoped_refptr<SetRemoteDescriptionObserverInterface>(obs.get()));
    EXPECT_TRUE(obs->answered);
    return obs->error;
  }
  RTCError AddCandidate(const std::string& mid, int index, const std::string& text) {
    SdpParseError e;
    auto c = CreateIceCandidate(mid, index, text, &e);
    EXPECT_TRUE(c) << e.description;
    std::optional<RTCError> result;
    // The callback writes to a local variable, so it has to run before this function returns. If
    // it has not run, the value_or below yields INTERNAL_ERROR.
    pc->AddIceCandidate(std::move(c), [&](RTCError r) { result = r; });
    EXPECT_TRUE(result);
    return result.value_or(RTCError(RTCErrorType::INTERNAL_ERROR, "not answered"));
  }
  std::string Text(const SessionDescriptionInterface& d) {
    std::string s;
    d.ToString(&s);
    return s;
  }

  RecordingObserver observer;
  std::shared_ptr<FakeTransportLog> log;
  scoped_refptr<PeerConnectionFactoryInterface> factory;
  scoped_refptr<PeerConnectionInterface> pc;
};

// Builds a fresh description from text, as a peer would after receiving it over signaling. A parse
// failure is recorded and null is returned.
inline std::unique_ptr<SessionDescriptionInterface> Reparse(SdpType type, const std::string& text) {
  SdpParseError e;
  auto d = CreateSessionDescription(type, text, &e);
  EXPECT_TRUE(d) << e.line << " - " << e.description;
  return d;
}

inline void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // replaced again: "a" to "aa" turns "aba" into "aabaa". The pattern must not be empty, because
  // it would match at every position.
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// One full round: `offerer` offers, `answerer` answers, both apply.
inline void Negotiate(Peer& offerer, Peer& answerer, PeerConnectionInterface::RTCOfferAnswerOptions options = {}) {
  auto offer = offerer.Offer(options);
  ASSERT_TRUE(offer.ok());
  // The text is taken before SetLocal consumes the description. The same holds for the answer
  // below.
  const std::string offer_text = offerer.Text(*offer.value());
  ASSERT_TRUE(offerer.SetLocal(std::move(offer.value())).ok());
  // A failed ASSERT leaves only this function, so the calling test carries on with the round
  // unfinished.
  ASSERT_TRUE(answerer.SetRemote(Reparse(SdpType::kOffer, offer_text)).ok());
  auto answer = answerer.Answer();
  ASSERT_TRUE(answer.ok());
  const std::string answer_text = answerer.Text(*answer.value());
  ASSERT_TRUE(answerer.SetLocal(std::move(answer.value())).ok());
  ASSERT_TRUE(offerer.SetRemote(Reparse(SdpType::kAnswer, answer_text)).ok());
}

}  // namespace lumeric::testing
