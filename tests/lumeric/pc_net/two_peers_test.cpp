// Two lumeric peers in one process, each with its own threads, as two programs would be: offer with
// the session's media, trickled candidates, data channels, an ICE restart and the end of a peer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "description_steps.h"
#include "factory_threads.h"
#include "udp_cut.h"
#include "lumeric/api/peer_connection.h"
#include "lumeric/sdp/candidate.h"

extern const bool kInLoopbackNamespace;

namespace lumeric {
namespace {

using namespace std::chrono_literals;
using PcState = PeerConnectionInterface::PeerConnectionState;

// Everything the observers hear goes into one mailbox that the test thread reads, so that no
// callback ever calls into the other peer (whose threads may be calling us at the same time).
struct Mailbox {
  std::mutex mutex;
  std::condition_variable changed;
  void Notify() { changed.notify_all(); }
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }
};

class ChannelProbe : public DataChannelObserver {
 public:
  ChannelProbe(Mailbox& box, scoped_refptr<DataChannelInterface> channel) : box_(box), channel_(std::move(channel)) {
    channel_->RegisterObserver(this);
  }
  ~ChannelProbe() override { channel_->UnregisterObserver(); }
  void OnStateChange() override {
    std::lock_guard lock(box_.mutex);
    states.push_back(channel_->state());
    box_.Notify();
  }
  void OnMessage(const DataBuffer& b) override {
    std::lock_guard lock(box_.mutex);
    messages.emplace_back(b.data.begin(), b.data.end());
    box_.Notify();
  }
  void OnBufferedAmountChange(uint64_t sent) override {
    std::lock_guard lock(box_.mutex);
    sent_reported += sent;
    box_.Notify();
  }
  DataChannelInterface* channel() { return channel_.get(); }
  bool open() { return channel_->state() == DataChannelInterface::kOpen; }

  std::vector<DataChannelInterface::DataState> states;
  std::vector<std::string> messages;
  uint64_t sent_reported = 0;

 private:
  Mailbox& box_;
  scoped_refptr<DataChannelInterface> channel_;
};

struct Endpoint : testing::FactoryThreads, PeerConnectionObserver {
  explicit Endpoint(Mailbox& box) : box(box) {
    factory = StartFactory();
    CreatePeerConnection();
  }
  // A connection of a factory that other endpoints share (its own threads stay unstarted).
  Endpoint(Mailbox& box, scoped_refptr<PeerConnectionFactoryInterface> shared) : box(box), factory(std::move(shared)) {
    CreatePeerConnection();
  }
  void CreatePeerConnection() {
    auto made = factory->CreatePeerConnectionOrError({}, PeerConnectionDependencies(this));
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message());
    pc = made.MoveValue();
  }
  ~Endpoint() override {
    probes.clear();
    pc = nullptr;
    factory = nullptr;
  }

  void OnSignalingChange(PeerConnectionInterface::SignalingState) override {}
  void OnDataChannel(scoped_refptr<DataChannelInterface> channel) override {
    std::lock_guard lock(box.mutex);
    remote_channels.push_back(channel);
    box.Notify();
  }
  void OnIceGatheringChange(PeerConnectionInterface::IceGatheringState) override {}
  void OnIceCandidate(const IceCandidateInterface* c) override {
    std::lock_guard lock(box.mutex);
    candidates.push_back({c->sdp_mid(), c->sdp_mline_index(), c->candidate()});
    gathered.push_back(c->candidate());
    box.Notify();
  }
  void OnStandardizedIceConnectionChange(PeerConnectionInterface::IceConnectionState s) override {
    std::lock_guard lock(box.mutex);
    ice_state = s;
  }
  void OnIceSelectedCandidatePairChanged(const IceCandidatePairChangeEvent& e) override {
    std::lock_guard lock(box.mutex);
    pairs.push_back({e, ice_state});
    box.Notify();
  }
  void OnConnectionChange(PcState s) override {
    std::lock_guard lock(box.mutex);
    states.push_back(s);
    state = s;
    box.Notify();
  }

  struct Candidate {
    std::string mid;
    int index;
    std::string text;
  };

  Mailbox& box;
  scoped_refptr<PeerConnectionFactoryInterface> factory;
  scoped_refptr<PeerConnectionInterface> pc;
  std::vector<scoped_refptr<DataChannelInterface>> remote_channels;
  std::deque<Candidate> candidates;
  std::vector<std::string> gathered;  // every local candidate, also those already handed over
  // Each selected pair with the ICE state when it was reported.
  std::vector<std::pair<IceCandidatePairChangeEvent, PeerConnectionInterface::IceConnectionState>> pairs;
  PeerConnectionInterface::IceConnectionState ice_state = PeerConnectionInterface::IceConnectionState::kIceConnectionNew;
  std::vector<PcState> states;
  PcState state = PcState::kNew;
  std::vector<std::unique_ptr<ChannelProbe>> probes;
};

std::string MakeOffer(Endpoint& e, const PeerConnectionInterface::RTCOfferAnswerOptions& o) {
  std::string error;
  std::string sdp = testing::CreateDescription(*e.pc, true, o, &error);
  EXPECT_TRUE(error.empty()) << error;
  return sdp;
}

std::string MakeAnswer(Endpoint& e) {
  std::string error;
  std::string sdp = testing::CreateDescription(*e.pc, false, {}, &error);
  EXPECT_TRUE(error.empty()) << error;
  return sdp;
}

void Apply(Endpoint& e, SdpType type, const std::string& text, bool local) {
  RTCError r = testing::ApplyDescription(*e.pc, type, text, local);
  ASSERT_TRUE(r.ok()) << r.message();
}

// `a` offers, `b` answers.
void Negotiate(Endpoint& a, Endpoint& b, const PeerConnectionInterface::RTCOfferAnswerOptions& options) {
  std::string offer = MakeOffer(a, options);
  testing::ReplaceAll(offer, "a=inactive\r\n", "a=recvonly\r\n");  // the session's rewrite of its receive-only offer
  Apply(a, SdpType::kOffer, offer, true);
  Apply(b, SdpType::kOffer, offer, false);
  const std::string answer = MakeAnswer(b);
  Apply(b, SdpType::kAnswer, answer, true);
  Apply(a, SdpType::kAnswer, answer, false);
}

// Hands the candidates `from` gathered so far to the other side, from the test thread.
void Trickle(Mailbox& box, Endpoint& from, Endpoint& to) {
  std::deque<Endpoint::Candidate> batch;
  {
    std::lock_guard lock(box.mutex);
    batch.swap(from.candidates);
  }
  for (const auto& c : batch) {
    SdpParseError error;
    auto candidate = CreateIceCandidate(c.mid, c.index, c.text, &error);
    ASSERT_TRUE(candidate) << error.description;
    to.pc->AddIceCandidate(std::move(candidate), [](RTCError e) { EXPECT_TRUE(e.ok()) << e.message(); });
  }
}

class TwoPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kInLoopbackNamespace) GTEST_SKIP() << "needs a network namespace (root)";
  }

  // Pumps candidates until `pred` holds or the time is up.
  template <class Pred>
  bool Until(Pred pred, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      Trickle(box, a, b);
      Trickle(box, b, a);
      if (box.WaitFor(pred, 20ms)) return true;
    }
    return false;
  }

  void Negotiate(const PeerConnectionInterface::RTCOfferAnswerOptions& options) { lumeric::Negotiate(a, b, options); }

  // Connects a and b with a reliable channel, open at both ends (probes a.probes[0], b.probes[0]),
  // and passes its first message, "m0". Null when that fails (the failure is recorded).
  scoped_refptr<DataChannelInterface> ConnectWithAReliableChannel() {
    auto reliable = a.pc->CreateDataChannelOrError("_reliable", nullptr).MoveValue();
    a.probes.push_back(std::make_unique<ChannelProbe>(box, reliable));
    Negotiate({});
    if (!Until([&] { return a.state == PcState::kConnected && b.state == PcState::kConnected; }, 15s) ||
        !Until([&] { return b.remote_channels.size() == 1 && a.probes[0]->open(); }, 10s)) {
      ADD_FAILURE() << "not connected with an open channel";
      return nullptr;
    }
    b.probes.push_back(std::make_unique<ChannelProbe>(box, b.remote_channels[0]));
    if (!reliable->Send(DataBuffer("m0")) || !Until([&] { return b.probes[0]->messages.size() == 1; }, 10s)) {
      ADD_FAILURE() << "the first message did not arrive";
      return nullptr;
    }
    return reliable;
  }

  Mailbox box;
  Endpoint a{box}, b{box};
};

TEST_F(TwoPeersTest, ConnectsOpensChannelsAndCarriesMessages) {
  auto [reliable, unordered, data_track] = testing::AddSessionChannelsAndReceivers(*a.pc);
  a.probes.push_back(std::make_unique<ChannelProbe>(box, reliable));
  a.probes.push_back(std::make_unique<ChannelProbe>(box, unordered));
  PeerConnectionInterface::RTCOfferAnswerOptions options;
  options.offer_to_receive_audio = 0;
  options.offer_to_receive_video = 0;
  const auto started = std::chrono::steady_clock::now();
  Negotiate(options);

  ASSERT_TRUE(Until([&] { return a.state == PcState::kConnected && b.state == PcState::kConnected; }, 15s))
      << "a " << static_cast<int>(a.state) << " b " << static_cast<int>(b.state);
  const auto connected_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  std::printf("offer to connected: %lld ms\n", static_cast<long long>(connected_ms));
  ASSERT_TRUE(Until([&] { return b.remote_channels.size() == 3; }, 10s));
  ASSERT_TRUE(Until([&] { return a.probes[0]->open() && a.probes[1]->open(); }, 10s));
  EXPECT_EQ(b.remote_channels[0]->label(), "_reliable");
  EXPECT_EQ(b.remote_channels[1]->label(), "_lossy");
  EXPECT_FALSE(b.remote_channels[1]->ordered());
  EXPECT_EQ(b.remote_channels[1]->maxRetransmits(), 0);
  b.probes.push_back(std::make_unique<ChannelProbe>(box, b.remote_channels[0]));
  ChannelProbe& a_rel = *a.probes[0];
  ChannelProbe& b_rel = *b.probes[0];

  const std::vector<size_t> sizes = {1, 16 * 1024, 64000};
  uint64_t total = 0;
  for (size_t n : sizes) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + n);
    ASSERT_TRUE(a_rel.channel()->Send(DataBuffer(bytes, true)));
    ASSERT_TRUE(b_rel.channel()->Send(DataBuffer(bytes, true)));
    total += n;
  }
  ASSERT_TRUE(Until([&] { return a_rel.messages.size() == 3 && b_rel.messages.size() == 3; }, 10s));
  ASSERT_TRUE(Until([&] { return a_rel.sent_reported == total && b_rel.sent_reported == total; }, 10s))
      << a_rel.sent_reported << " / " << b_rel.sent_reported << " of " << total;
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string expected(sizes[i], '\0');
    for (size_t k = 0; k < sizes[i]; ++k) expected[k] = static_cast<char>(k * 7 + sizes[i]);
    EXPECT_EQ(a_rel.messages[i], expected) << i;
    EXPECT_EQ(b_rel.messages[i], expected) << i;
  }

  // An ICE restart renegotiates without losing the connection.
  PeerConnectionInterface::RTCOfferAnswerOptions restart = options;
  restart.ice_restart = true;
  const size_t states_before = a.states.size();
  Negotiate(restart);
  ASSERT_TRUE(a_rel.channel()->Send(DataBuffer("after restart")));
  ASSERT_TRUE(Until([&] { return b_rel.messages.size() == 4; }, 15s));
  EXPECT_EQ(b_rel.messages.back(), "after restart");
  {
    std::lock_guard lock(box.mutex);
    for (size_t i = states_before; i < a.states.size(); ++i) EXPECT_NE(a.states[i], PcState::kFailed);
  }

  a.pc->Close();
  EXPECT_EQ(a.pc->peer_connection_state(), PcState::kClosed);
  EXPECT_EQ(a_rel.channel()->state(), DataChannelInterface::kClosed);
}

}  // namespace
}  // namespace lumeric

namespace lumeric {
namespace {

TEST_F(TwoPeersTest, AVanishedPeerEndsInFailed) {
  auto reliable = a.pc->CreateDataChannelOrError("_reliable", nullptr).MoveValue();
  Negotiate({});
  ASSERT_TRUE(Until([&] { return a.state == PcState::kConnected && b.state == PcState::kConnected; }, 15s));
  // The far side goes away without a word more than its transport's goodbye.
  b.pc = nullptr;
  const auto gone = std::chrono::steady_clock::now();
  ASSERT_TRUE(box.WaitFor([&] { return a.state == PcState::kFailed; }, 40s))
      << "state " << static_cast<int>(a.state);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - gone).count();
  std::printf("failed after %lld s\n", static_cast<long long>(seconds));
  std::lock_guard lock(box.mutex);
  for (auto s : a.states) EXPECT_NE(s, PcState::kClosed);
}

}  // namespace
}  // namespace lumeric

namespace lumeric {
namespace {

TEST_F(TwoPeersTest, NegotiatedChannelsOpenOnBothSidesWithoutAnOpenMessage) {
  DataChannelInit init;
  init.negotiated = true;
  init.id = 7;
  init.ordered = false;
  init.maxRetransmitTime = 500;
  auto ours = a.pc->CreateDataChannelOrError("shared", &init).MoveValue();
  auto theirs = b.pc->CreateDataChannelOrError("shared", &init).MoveValue();
  a.probes.push_back(std::make_unique<ChannelProbe>(box, ours));
  b.probes.push_back(std::make_unique<ChannelProbe>(box, theirs));
  Negotiate({});
  ASSERT_TRUE(Until([&] { return a.probes[0]->open() && b.probes[0]->open(); }, 15s));
  EXPECT_EQ(ours->id(), 7);
  EXPECT_EQ(theirs->id(), 7);
  ASSERT_TRUE(ours->Send(DataBuffer("text message")));
  ASSERT_TRUE(Until([&] { return b.probes[0]->messages.size() == 1; }, 10s));
  EXPECT_EQ(b.probes[0]->messages[0], "text message");
  std::lock_guard lock(box.mutex);
  EXPECT_TRUE(b.remote_channels.empty());  // nothing arrives in band
}

}  // namespace
}  // namespace lumeric

namespace lumeric {
namespace {

// The names of the process's threads.
std::multiset<std::string> Threads() {
  std::multiset<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

// ICE, DTLS and SCTP of every connection run on the factory's network thread: ten connections of
// one factory, connected in pairs with a channel open each, add at most one thread each (in fact
// none: only the SCTP stack's threads, which usrsctp starts once for the process).
TEST(ThreadLayoutTest, TenConnectedPeerConnectionsAddAtMostOneThreadEach) {
  if (!kInLoopbackNamespace) GTEST_SKIP() << "needs a network namespace (root)";
  Mailbox box;
  auto network = Thread::CreateWithSocketServer();
  auto worker = Thread::Create();
  auto signaling = Thread::Create();
  network->SetName("network_thread");
  worker->SetName("worker_thread");
  signaling->SetName("signaling_thread");
  for (auto* t : {network.get(), worker.get(), signaling.get()}) t->Start();
  PeerConnectionFactoryDependencies deps;
  deps.network_thread = network.get();
  deps.worker_thread = worker.get();
  deps.signaling_thread = signaling.get();
  auto factory = CreateModularPeerConnectionFactory(std::move(deps));
  for (auto* t : {network.get(), worker.get(), signaling.get()}) t->BlockingCall([] {});  // named by now
  const auto before = Threads();

  constexpr int kConnections = 10;
  std::vector<std::unique_ptr<Endpoint>> peers;
  std::vector<scoped_refptr<DataChannelInterface>> channels;
  for (int i = 0; i < kConnections; ++i) peers.push_back(std::make_unique<Endpoint>(box, factory));
  for (int i = 0; i < kConnections; i += 2) {
    auto channel = peers[i]->pc->CreateDataChannelOrError("_reliable", nullptr);
    ASSERT_TRUE(channel.ok());
    channels.push_back(channel.MoveValue());
    Negotiate(*peers[i], *peers[i + 1], {});
  }
  auto all_open = [&] {
    for (int i = 0; i < kConnections; ++i) {
      if (peers[i]->state != PcState::kConnected) return false;
      if (i % 2 == 1 && peers[i]->remote_channels.empty()) return false;
    }
    for (const auto& c : channels) {
      if (c->state() != DataChannelInterface::kOpen) return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool open = false;
  while (!open && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < kConnections; i += 2) {
      Trickle(box, *peers[i], *peers[i + 1]);
      Trickle(box, *peers[i + 1], *peers[i]);
    }
    open = box.WaitFor(all_open, 20ms);
  }
  ASSERT_TRUE(open);
  const auto after = Threads();
  std::string added;
  for (const auto& name : after) {
    if (after.count(name) > before.count(name) && added.find("'" + name + "'") == std::string::npos) {
      added += " '" + name + "' x" + std::to_string(after.count(name) - before.count(name));
    }
  }
  std::printf("threads: %zu with the factory, %zu with %d connected peer connections; added:%s\n", before.size(),
              after.size(), kConnections, added.empty() ? " none" : added.c_str());
  EXPECT_LE(after.size() - before.size(), static_cast<size_t>(kConnections));
  // None is a connection's own: what may come is the SCTP stack's, once for the process.
  for (const auto& name : after) {
    if (after.count(name) > before.count(name)) {
      EXPECT_EQ(name.rfind("SCTP", 0), 0u) << name;
    }
  }

  channels.clear();
  peers.clear();
  factory = nullptr;
}

}  // namespace
}  // namespace lumeric

namespace lumeric {
namespace {

// A peer that writes its data section in the older form ("DTLS/SCTP <port>" with "a=sctpmap") on a
// port other than 5000: the answer keeps that form and port, and the association between the two
// ports opens the channels (a side that assumed 5000 would never reach the other).
TEST_F(TwoPeersTest, AnOfferInTheOlderDataSectionFormIsAnsweredInItWithItsPort) {
  auto reliable = a.pc->CreateDataChannelOrError("_reliable", nullptr).MoveValue();
  a.probes.push_back(std::make_unique<ChannelProbe>(box, reliable));
  std::string offer = MakeOffer(a, {});
  ASSERT_NE(offer.find("UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos) << offer;
  ASSERT_NE(offer.find("a=sctp-port:5000\r\n"), std::string::npos) << offer;
  testing::ReplaceAll(offer, "UDP/DTLS/SCTP webrtc-datachannel\r\n", "DTLS/SCTP 5021\r\n");
  testing::ReplaceAll(offer, "a=sctp-port:5000\r\n", "a=sctpmap:5021 webrtc-datachannel 1024\r\n");
  Apply(a, SdpType::kOffer, offer, true);
  Apply(b, SdpType::kOffer, offer, false);
  const std::string answer = MakeAnswer(b);
  EXPECT_NE(answer.find("m=application 9 DTLS/SCTP 5021\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("a=sctpmap:5021 webrtc-datachannel 1024\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("a=sctp-port"), std::string::npos) << answer;
  Apply(b, SdpType::kAnswer, answer, true);
  Apply(a, SdpType::kAnswer, answer, false);

  ASSERT_TRUE(Until([&] { return a.probes[0]->open() && b.remote_channels.size() == 1; }, 15s));
  b.probes.push_back(std::make_unique<ChannelProbe>(box, b.remote_channels[0]));
  ASSERT_TRUE(Until([&] { return b.probes[0]->open(); }, 10s));
  ASSERT_TRUE(reliable->Send(DataBuffer("over the older form")));
  ASSERT_TRUE(b.remote_channels[0]->Send(DataBuffer("and back")));
  ASSERT_TRUE(Until([&] { return b.probes[0]->messages.size() == 1 && a.probes[0]->messages.size() == 1; }, 10s));
  EXPECT_EQ(b.probes[0]->messages[0], "over the older form");
  EXPECT_EQ(a.probes[0]->messages[0], "and back");

  // A later offer from the answerer keeps the form and the port.
  const std::string reoffer = MakeOffer(b, {});
  EXPECT_NE(reoffer.find("m=application 9 DTLS/SCTP 5021\r\n"), std::string::npos) << reoffer;
  EXPECT_NE(reoffer.find("a=sctpmap:5021 webrtc-datachannel 1024\r\n"), std::string::npos) << reoffer;
}

}  // namespace
}  // namespace lumeric

namespace lumeric {
namespace {

std::string AddressOf(const std::string& line) {
  sdp::Candidate c;
  std::string error;
  if (!sdp::ParseCandidate(line, &c, &error)) return "unparsed: " + line;
  return c.address + ":" + std::to_string(c.port);
}

// Both observers hear the selected pair once ICE connects, and again after an ICE restart: our own
// candidate as we gathered it and the peer's, in full candidate lines.
TEST_F(TwoPeersTest, TheObserverHearsTheSelectedPairOnceConnectedAndAgainAfterAnIceRestart) {
  using IceState = PeerConnectionInterface::IceConnectionState;
  auto reliable = a.pc->CreateDataChannelOrError("_reliable", nullptr).MoveValue();
  Negotiate({});
  ASSERT_TRUE(Until([&] { return a.pairs.size() == 1 && b.pairs.size() == 1; }, 15s))
      << a.pairs.size() << " / " << b.pairs.size();
  auto check = [&](Endpoint& self, Endpoint& peer, size_t n) {
    std::lock_guard lock(box.mutex);
    ASSERT_EQ(self.pairs.size(), n);
    const auto& [event, state] = self.pairs.back();
    EXPECT_TRUE(state == IceState::kIceConnectionConnected || state == IceState::kIceConnectionCompleted)
        << static_cast<int>(state);
    ASSERT_EQ(event.local_candidate.rfind("candidate:", 0), 0u) << event.local_candidate;
    ASSERT_EQ(event.remote_candidate.rfind("candidate:", 0), 0u) << event.remote_candidate;
    std::set<std::string> ours, theirs;
    for (const auto& c : self.gathered) ours.insert(AddressOf(c));
    for (const auto& c : peer.gathered) theirs.insert(AddressOf(c));
    EXPECT_EQ(ours.count(AddressOf(event.local_candidate)), 1u) << event.local_candidate;
    EXPECT_EQ(theirs.count(AddressOf(event.remote_candidate)), 1u) << event.remote_candidate;
    EXPECT_FALSE(event.reason.empty());
    EXPECT_GE(event.estimated_disconnected_time_ms, 0);
  };
  check(a, b, 1);
  check(b, a, 1);
  auto ufrag = [](Endpoint& e) {
    std::string text;
    e.pc->current_local_description()->ToString(&text);
    const size_t at = text.find("a=ice-ufrag:");
    return at == std::string::npos ? "" : text.substr(at, text.find("\r\n", at) - at);
  };
  const std::string a_before = ufrag(a), b_before = ufrag(b);

  PeerConnectionInterface::RTCOfferAnswerOptions restart;
  restart.ice_restart = true;
  Negotiate(restart);
  // The answerer restarts with the offerer: both sides take new credentials.
  EXPECT_NE(ufrag(a), a_before);
  EXPECT_NE(ufrag(b), b_before);
  ASSERT_TRUE(Until([&] { return a.pairs.size() == 2 && b.pairs.size() == 2; }, 15s))
      << a.pairs.size() << " / " << b.pairs.size();
  check(a, b, 2);
  check(b, a, 2);
  // Data flowed before the restart's pair took over.
  std::lock_guard lock(box.mutex);
  EXPECT_GT(a.pairs.back().first.last_data_received_ms, 0);
}

}  // namespace
}  // namespace lumeric

namespace lumeric {
namespace {

// A cut shorter than the consent window: the connection is disconnected while it lasts and
// connected again after it on the same path, without an ICE restart, and every reliable message sent
// before, during and after the cut arrives once, in order.
TEST_F(TwoPeersTest, AFifteenSecondCutOnlyDisconnectsAndEveryReliableMessageArrivesAfterIt) {
  auto reliable = ConnectWithAReliableChannel();
  ASSERT_TRUE(reliable);
  ChannelProbe& b_rel = *b.probes[0];
  int sent = 1;
  auto send = [&] { ASSERT_TRUE(reliable->Send(DataBuffer("m" + std::to_string(sent++)))); };
  size_t states_before = 0;
  {
    std::lock_guard lock(box.mutex);
    states_before = a.states.size();
  }
  {
    ::loopback::UdpCut cut;
    ASSERT_TRUE(cut.ok());
    const auto cut_at = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - cut_at < 15s) {
      send();
      box.WaitFor([] { return false; }, 1s);
    }
    std::lock_guard lock(box.mutex);
    EXPECT_EQ(a.state, PcState::kDisconnected);
  }
  const auto lifted = std::chrono::steady_clock::now();
  ASSERT_TRUE(Until([&] { return a.state == PcState::kConnected && b.state == PcState::kConnected; }, 15s));
  const auto back = std::chrono::steady_clock::now();
  send();
  ASSERT_TRUE(Until([&] { return b_rel.messages.size() == size_t(sent); }, 30s))
      << b_rel.messages.size() << " of " << sent << " arrived";
  const auto ms = [](auto d) { return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
  std::printf("connected %lld ms after the cut, all %d messages %lld ms after that\n", ms(back - lifted), sent,
              ms(std::chrono::steady_clock::now() - back));
  std::lock_guard lock(box.mutex);
  for (int i = 0; i < sent; ++i) EXPECT_EQ(b_rel.messages[size_t(i)], "m" + std::to_string(i));
  for (size_t i = states_before; i < a.states.size(); ++i) EXPECT_NE(a.states[i], PcState::kFailed);
  for (auto s : b.states) EXPECT_NE(s, PcState::kFailed);
  EXPECT_EQ(reliable->state(), DataChannelInterface::kOpen);
}

// The path is cut until ICE fails, then restored and restarted on the same connections: the
// association and its DTLS session are kept, and every reliable message sent before, during and
// after the cut arrives once, in order, within seconds of the restart.
TEST_F(TwoPeersTest, ACutPathFailsIceAndTheRestartedPathCarriesEveryReliableMessage) {
  auto reliable = ConnectWithAReliableChannel();
  ASSERT_TRUE(reliable);
  ChannelProbe& b_rel = *b.probes[0];
  int sent = 1;
  auto send = [&] { ASSERT_TRUE(reliable->Send(DataBuffer("m" + std::to_string(sent++)))); };
  {
    ::loopback::UdpCut cut;
    ASSERT_TRUE(cut.ok());
    const auto cut_at = std::chrono::steady_clock::now();
    while (!box.WaitFor([&] { return a.state == PcState::kFailed; }, 1s)) {
      send();
      ASSERT_LT(std::chrono::steady_clock::now() - cut_at, 60s) << "ICE never failed on the cut path";
    }
    cut.lift();
  }
  PeerConnectionInterface::RTCOfferAnswerOptions restart;
  restart.ice_restart = true;
  Negotiate(restart);
  ASSERT_TRUE(Until([&] { return a.state == PcState::kConnected && b.state == PcState::kConnected; }, 15s));
  const auto restarted = std::chrono::steady_clock::now();
  send();
  ASSERT_TRUE(Until([&] { return b_rel.messages.size() == size_t(sent); }, 10s))
      << b_rel.messages.size() << " of " << sent << " arrived";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted);
  std::printf("all %d messages in %lld ms after the restart\n", sent, static_cast<long long>(took.count()));
  std::lock_guard lock(box.mutex);
  for (int i = 0; i < sent; ++i) EXPECT_EQ(b_rel.messages[size_t(i)], "m" + std::to_string(i));
  EXPECT_EQ(reliable->state(), DataChannelInterface::kOpen);
}

}  // namespace
}  // namespace lumeric
