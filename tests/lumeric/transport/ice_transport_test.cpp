#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumeric/base/environment.h"
#include "lumeric/transport/ice_transport.h"
#include "peer_link.h"

extern const bool kInLoopbackNamespace;

namespace lumeric::transport {
namespace {

using namespace std::chrono_literals;

class IceTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kInLoopbackNamespace) GTEST_SKIP() << "needs a network namespace (root)";
  }
};

TEST_F(IceTransportTest, TwoAgentsConnectWithTrickledCandidatesAndCarryDatagrams) {
  IcePair pair;
  pair.Start();
  ASSERT_TRUE(pair.WaitConnected(10s));
  EXPECT_NE(pair.a.transport->selected_pair().find("127.0.0.1"), std::string::npos);
  EXPECT_GE(pair.a.candidates(), 1);
  EXPECT_TRUE(pair.a.WaitGathering(IceGatheringState::kComplete, 5s));

  const std::vector<uint8_t> hello = {23, 1, 2, 3};
  const std::vector<uint8_t> back = {128, 96, 7};
  ASSERT_TRUE(pair.a.transport->Send(hello.data(), hello.size()));
  ASSERT_TRUE(pair.b.transport->Send(back.data(), back.size()));
  EXPECT_TRUE(pair.b.WaitPacket(hello, 5s));
  EXPECT_TRUE(pair.a.WaitPacket(back, 5s));
}

// A network thread that gets to its socket late (a busy machine) still dates each datagram by its
// arrival. Datagrams sent 30 ms apart while b's thread is held are read together once it is free,
// yet their dates lie as far apart as their sends (read-time dates would lie within a millisecond).
TEST_F(IceTransportTest, DatagramsReadLateAreDatedByTheirArrival) {
  auto a_network = Thread::CreateWithSocketServer();
  a_network->Start();
  {
    IcePair pair(a_network.get());
    pair.Start();
    ASSERT_TRUE(pair.WaitConnected(10s));
    // The kernel starts stamping a moment after the first socket of the machine asks for it (b's
    // asked when it gathered); on a loaded machine that moment can come after the connection.
    std::this_thread::sleep_for(100ms);
    // A round shows the rule when at least two datagrams, 40 ms or more apart, left a while b's
    // thread was held; a loaded machine can delay the sending thread past the hold, so up to three
    // rounds are tried.
    bool shown = false;
    for (uint8_t round = 0; round < 3 && !shown; ++round) {
      std::promise<void> holding;
      std::atomic<int64_t> held_until{0};
      TestNetworkThread()->PostTask([&holding, &held_until] {
        holding.set_value();
        std::this_thread::sleep_for(400ms);
        held_until = TimeMicros();
      });
      holding.get_future().wait();
      std::vector<std::vector<uint8_t>> datagrams;
      std::vector<std::atomic<int64_t>> sent(5);
      for (uint8_t i = 0; i < 5; ++i) {
        datagrams.push_back({23, 0xD7, round, i});
        a_network->PostTask([&pair, &sent, datagram = datagrams.back(), i] {
          pair.a.transport->Send(datagram.data(), datagram.size());
          sent[i] = TimeMicros();
        });
        std::this_thread::sleep_for(30ms);
      }
      ASSERT_TRUE(pair.b.WaitPacket(datagrams.back(), 5s));
      std::promise<void> sends_done;  // every send's time is recorded
      a_network->PostTask([&sends_done] { sends_done.set_value(); });
      sends_done.get_future().wait();
      size_t first = 5, last = 0;
      for (size_t i = 0; i < 5; ++i) {
        if (sent[i] == 0 || sent[i] >= held_until) continue;
        first = std::min(first, i);
        last = i;
      }
      if (first >= last || sent[last] - sent[first] < 40'000) continue;
      const auto arrived_first = pair.b.ArrivalOf(datagrams[first]);
      const auto arrived_last = pair.b.ArrivalOf(datagrams[last]);
      ASSERT_TRUE(arrived_first && arrived_last);
      const int64_t sent_apart = sent[last] - sent[first];
      const int64_t dated_apart = *arrived_last - *arrived_first;
      EXPECT_NEAR(dated_apart, sent_apart, 15'000) << "sent " << sent_apart << " µs apart, dated " << dated_apart
                                                   << " µs apart";
      shown = true;
    }
    EXPECT_TRUE(shown) << "no round sent two datagrams while b's thread was held";
  }
  a_network->Stop();
}

TEST_F(IceTransportTest, RestartMakesNewCredentialsAndKeepsTheConnection) {
  IcePair pair;
  pair.Start();
  ASSERT_TRUE(pair.WaitConnected(10s));
  const IceCredentials before = pair.a.transport->local_credentials();

  pair.Restart();
  const IceCredentials after = pair.a.transport->local_credentials();
  EXPECT_NE(before.ufrag, after.ufrag);
  EXPECT_NE(before.pwd, after.pwd);
  ASSERT_TRUE(pair.WaitConnected(10s));

  const std::vector<uint8_t> ping = {20, 9, 9};
  // Checks under the new credentials may still be running; data must flow within a short time.
  bool delivered = false;
  for (int i = 0; i < 50 && !delivered; ++i) {
    pair.a.transport->Send(ping.data(), ping.size());
    delivered = pair.b.WaitPacket(ping, 100ms);
  }
  EXPECT_TRUE(delivered);
  EXPECT_NE(pair.a.state(), IceState::kFailed);
}

TEST_F(IceTransportTest, RejectsMalformedInput) {
  IcePeer peer(true);
  EXPECT_FALSE(peer.transport->SetRemoteCredentials({"ab", "short"}));
  EXPECT_FALSE(peer.transport->SetRemoteCredentials({"abcd", std::string(22, '!')}));
  EXPECT_TRUE(peer.transport->SetRemoteCredentials({"abcd", std::string(22, 'x')}));
  EXPECT_FALSE(peer.transport->AddRemoteCandidate("nonsense"));
  EXPECT_FALSE(peer.transport->AddRemoteCandidate("candidate:garbage"));
  EXPECT_TRUE(peer.transport->AddRemoteCandidate(
      "candidate:1 1 UDP 2122260223 127.0.0.1 50000 typ host generation 0 ufrag abcd"));
  EXPECT_TRUE(peer.transport->AddRemoteCandidate(""));  // end of candidates
  const uint8_t byte = 20;
  EXPECT_FALSE(peer.transport->Send(&byte, 1));  // no pair yet
}

// At most 1000 remote candidates wait for the remote credentials; a further one is refused. Those
// kept are applied with the credentials.
TEST_F(IceTransportTest, CandidatesBeforeTheCredentialsAreBounded) {
  IcePeer peer(true);
  for (int i = 0; i < 1000; ++i) {
    const std::string candidate = "candidate:" + std::to_string(i) + " 1 udp 1 192.0.2.1 " +
                                  std::to_string(1024 + i) + " typ host";
    ASSERT_TRUE(peer.transport->AddRemoteCandidate(candidate)) << i;
  }
  EXPECT_FALSE(peer.transport->AddRemoteCandidate("candidate:1000 1 udp 1 192.0.2.1 2024 typ host"));
  EXPECT_TRUE(peer.transport->SetRemoteCredentials({"abcd", std::string(22, 'x')}));
  EXPECT_TRUE(peer.transport->AddRemoteCandidate("candidate:1001 1 udp 1 192.0.2.1 2025 typ host"));
}

TEST_F(IceTransportTest, ChecksThatNeverSucceedEndInFailed) {
  IceConfig config = IcePeer::Loopback();
  config.check_timeout_s = 2;
  IcePeer peer(true, config);
  ASSERT_TRUE(peer.transport->SetRemoteCredentials({"abcd", std::string(22, 'x')}));
  ASSERT_TRUE(peer.transport->StartGathering());
  // Nobody listens there (port 9, discard) and no end of candidates is signalled.
  ASSERT_TRUE(peer.transport->AddRemoteCandidate("candidate:1 1 udp 2122260223 127.0.0.1 9 typ host"));
  EXPECT_TRUE(peer.WaitState(IceState::kFailed, 10s));
}

TEST_F(IceTransportTest, RelayOnlyPolicyAnnouncesNoHostCandidates) {
  IceConfig config = IcePeer::Loopback();
  config.policy = IceTransportPolicy::kRelay;
  config.servers.push_back({{"turn:256.1.1.1", "bogus:url"}, "user", "pass"});
  IcePeer peer(true, config);
  ASSERT_TRUE(peer.transport->StartGathering());
  ASSERT_TRUE(peer.WaitGathering(IceGatheringState::kComplete, 10s));
  EXPECT_EQ(peer.candidates(), 0);
  // Neither server can be used (an address that does not resolve, a url that does not parse); the
  // errors are reported before gathering completes.
  EXPECT_EQ(peer.candidate_errors(), 2);
}

// The give-up rule on a fake clock: the checks get 30 s from their start; a disconnection gets 30 s
// from the moment the connection was lost, also on a connection that lived far longer than 30 s
// (a transient loss on an old connection must not fail it at the next tick).
TEST(IceGiveUpTimerTest, CountsTheChecksFromTheirStartAndADisconnectionFromTheLoss) {
  const IceGiveUpTimer::TimePoint t0{};
  IceGiveUpTimer timer(30s);
  EXPECT_FALSE(timer.Expired(IceState::kNew, t0 + 100s));  // no checks yet: nothing to time
  timer.ChecksStarted(t0);
  EXPECT_FALSE(timer.Expired(IceState::kChecking, t0 + 30s));
  EXPECT_TRUE(timer.Expired(IceState::kChecking, t0 + 31s));

  timer.ChecksStarted(t0 + 40s);  // a new generation
  timer.StateChanged(IceState::kChecking, IceState::kConnected, t0 + 41s);
  EXPECT_FALSE(timer.Expired(IceState::kConnected, t0 + 500s));
  timer.StateChanged(IceState::kConnected, IceState::kDisconnected, t0 + 600s);
  EXPECT_FALSE(timer.Expired(IceState::kDisconnected, t0 + 601s));
  EXPECT_FALSE(timer.Expired(IceState::kDisconnected, t0 + 630s));
  EXPECT_TRUE(timer.Expired(IceState::kDisconnected, t0 + 631s));

  // Back to connected and lost again: the second loss counts from its own moment.
  timer.StateChanged(IceState::kDisconnected, IceState::kConnected, t0 + 620s);
  timer.StateChanged(IceState::kConnected, IceState::kDisconnected, t0 + 700s);
  EXPECT_FALSE(timer.Expired(IceState::kDisconnected, t0 + 729s));
  EXPECT_TRUE(timer.Expired(IceState::kDisconnected, t0 + 731s));
  EXPECT_FALSE(timer.Expired(IceState::kFailed, t0 + 800s));
}

// A lost consent on a fake clock. libnice fails the pair 10 s after its last answered check; the
// window is 30 s from that check, so Failed comes 20 s after the first failure however often the
// revived pair fails again meanwhile. A pair that held long enough, or a packet from the peer, ends
// the loss; a failure right after a held pair is still the same loss.
TEST(IceGiveUpTimerTest, ALostConsentGetsThirtySecondsFromTheLastAnsweredCheck) {
  const IceGiveUpTimer::TimePoint t0{};
  IceGiveUpTimer timer(30s);
  timer.ChecksStarted(t0);
  timer.StateChanged(IceState::kChecking, IceState::kConnected, t0 + 1s);

  EXPECT_TRUE(timer.ConsentLost(t0 + 100s));  // answered last at ~90 s
  timer.StateChanged(IceState::kConnected, IceState::kDisconnected, t0 + 100s);
  EXPECT_FALSE(timer.Expired(IceState::kDisconnected, t0 + 119s));
  EXPECT_FALSE(timer.ConsentLost(t0 + 111s));  // failed again: the same loss
  timer.StateChanged(IceState::kConnected, IceState::kDisconnected, t0 + 111s);
  EXPECT_FALSE(timer.ConsentRestored(t0 + 126s));
  EXPECT_FALSE(timer.Expired(IceState::kConnected, t0 + 121s));
  EXPECT_TRUE(timer.Expired(IceState::kDisconnected, t0 + 121s));
  EXPECT_TRUE(timer.consent_lost());

  // Held 16 s after the last revival: restored, once. A failure 2.5 s later continues the old loss
  // (still expired); one 20 s later is a new loss with a window of its own.
  EXPECT_TRUE(timer.ConsentRestored(t0 + 127500ms));
  EXPECT_FALSE(timer.ConsentRestored(t0 + 128s));
  EXPECT_FALSE(timer.consent_lost());
  EXPECT_FALSE(timer.ConsentLost(t0 + 130s));
  EXPECT_TRUE(timer.Expired(IceState::kDisconnected, t0 + 130s));
  EXPECT_TRUE(timer.ConsentRestored(t0 + 147s));
  EXPECT_TRUE(timer.ConsentLost(t0 + 167s));
  timer.StateChanged(IceState::kConnected, IceState::kDisconnected, t0 + 167s);
  EXPECT_FALSE(timer.Expired(IceState::kDisconnected, t0 + 186s));
  EXPECT_TRUE(timer.Expired(IceState::kDisconnected, t0 + 188s));

  // A packet on the revived pair ends that loss: the pair failing again later is a loss of its own,
  // not one whose window has long passed.
  timer.PeerHeard(t0 + 190s);
  EXPECT_FALSE(timer.consent_lost());
  EXPECT_TRUE(timer.ConsentLost(t0 + 202s));
  timer.StateChanged(IceState::kConnected, IceState::kDisconnected, t0 + 202s);
  EXPECT_FALSE(timer.Expired(IceState::kDisconnected, t0 + 221s));
  EXPECT_TRUE(timer.Expired(IceState::kDisconnected, t0 + 223s));

  // New checks (an ICE restart) forget the loss and get their own timeout.
  timer.ChecksStarted(t0 + 230s);
  EXPECT_FALSE(timer.consent_lost());
  EXPECT_FALSE(timer.Expired(IceState::kDisconnected, t0 + 259s));
  EXPECT_TRUE(timer.Expired(IceState::kDisconnected, t0 + 261s));
}

TEST_F(IceTransportTest, VanishedPeerFailsWithinFortySeconds) {
  IcePair pair;
  pair.Start();
  ASSERT_TRUE(pair.WaitConnected(10s));
  pair.b.transport->Close();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(pair.a.WaitState(IceState::kFailed, 45s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
}

}  // namespace
}  // namespace lumeric::transport
