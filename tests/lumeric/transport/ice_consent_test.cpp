// An established ICE connection over a path that is cut or lossy, in real time: the connection is
// disconnected while the peer does not answer, carries on when the path comes back within the
// consent window, and fails once the window (30 s by default since the last answered check) has
// ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "lumeric/base/logging.h"
#include "lumeric/transport/ice_transport.h"
#include "peer_link.h"
#include "udp_cut.h"
#include "udp_relay.h"

extern const bool kInLoopbackNamespace;

namespace lumeric::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The transports' ICE lines go to the test's output, with the time they were logged.
class IceLines final : public LogSink {
 public:
  IceLines() { LogMessage::AddLogToStream(this, LS_INFO); }
  ~IceLines() override { LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override {
    if (message.find("ICE") == std::string::npos) return;
    const double at = Seconds(Clock::now().time_since_epoch());
    std::fprintf(stderr, "%.3f %s%s", at, message.c_str(), message.empty() || message.back() != '\n' ? "\n" : "");
  }
};

bool Saw(const std::vector<IceState>& states, IceState s) {
  return std::find(states.begin(), states.end(), s) != states.end();
}

// Keeps data flowing both ways (a datagram from each side every 100 ms), as media would, and notes
// when each side first reaches a state after `origin`.
class Traffic {
 public:
  Traffic(IcePair& pair, Clock::time_point origin) : pair_(pair), origin_(origin) {}

  // Runs until `done` holds or `until` has come; returns whether `done` held.
  template <typename Pred>
  bool Run(Clock::time_point until, Pred&& done) {
    while (Clock::now() < until) {
      const std::vector<uint8_t> packet = {23, static_cast<uint8_t>(++sent_), static_cast<uint8_t>(sent_ >> 8)};
      pair_.a.transport->Send(packet.data(), packet.size());
      pair_.b.transport->Send(packet.data(), packet.size());
      Note(pair_.a, a_first_);
      Note(pair_.b, b_first_);
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  }

  // Seconds from the origin to the first time side a / b was seen in `s`; negative if never.
  double a_at(IceState s) const { return a_first_[static_cast<size_t>(s)]; }
  double b_at(IceState s) const { return b_first_[static_cast<size_t>(s)]; }

 private:
  void Note(IcePeer& peer, std::vector<double>& first) {
    const auto s = static_cast<size_t>(peer.state());
    if (first[s] < 0) first[s] = Seconds(Clock::now() - origin_);
  }

  IcePair& pair_;
  const Clock::time_point origin_;
  int sent_ = 0;
  std::vector<double> a_first_ = std::vector<double>(7, -1.0);
  std::vector<double> b_first_ = std::vector<double>(7, -1.0);
};

// Sends a fresh datagram each way (again, in case the path loses it) until both sides got it.
bool FreshDataArrives(IcePair& pair, uint8_t tag) {
  const std::vector<uint8_t> ping = {20, tag, 1};
  const std::vector<uint8_t> pong = {20, tag, 2};
  bool a_got = false;
  bool b_got = false;
  for (int i = 0; i < 30 && !(a_got && b_got); ++i) {
    if (!b_got) pair.a.transport->Send(ping.data(), ping.size());
    if (!a_got) pair.b.transport->Send(pong.data(), pong.size());
    b_got = b_got || pair.b.WaitPacket(ping, 100ms);
    a_got = a_got || pair.a.WaitPacket(pong, 100ms);
  }
  return a_got && b_got;
}

// The cut cases give the connection a 20 s window instead of 30 s: it still ends well after
// libnice's own give-up (10 s after the last answered check), which is what they tell apart, and each
// case is 10 s shorter.
constexpr int kShortWindowS = 20;
void UseShortWindow(IcePair& pair) {
  IceConfig config = IcePeer::Loopback();
  config.check_timeout_s = kShortWindowS;
  pair.a.transport->SetConfig(config);
  pair.b.transport->SetConfig(config);
}

class IceConsentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kInLoopbackNamespace) GTEST_SKIP() << "needs a network namespace (root)";
  }
  // A connected pair on the short window.
  void Connect() {
    pair.Start();
    ASSERT_TRUE(pair.WaitConnected(10s));
    UseShortWindow(pair);
  }
  IceLines lines_;
  IcePair pair;
};

// libnice gives up on the pair about 10 s after its last answered check, inside a 12 s cut: the
// connection must ride that out and carry on once the path is back, also past the moment the window
// would have ended had the path stayed cut.
TEST_F(IceConsentTest, ACutShorterThanTheWindowDisconnectsAndTheConnectionCarriesOnAfterIt) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const auto cut_at = Clock::now();
  Traffic traffic(pair, cut_at);
  {
    ::loopback::UdpCut cut;
    ASSERT_TRUE(cut.ok());
    traffic.Run(cut_at + 12s, [] { return false; });
  }
  EXPECT_TRUE(Saw(pair.a.states(), IceState::kDisconnected));
  EXPECT_TRUE(Saw(pair.b.states(), IceState::kDisconnected));
  EXPECT_EQ(pair.a.state(), IceState::kDisconnected);

  auto both_connected = [&] {
    return pair.a.state() == IceState::kConnected && pair.b.state() == IceState::kConnected;
  };
  const auto lifted = Clock::now();
  ASSERT_TRUE(traffic.Run(lifted + 12s, both_connected)) << "not connected again after the cut";
  const double back_after = Seconds(Clock::now() - lifted);
  // The window of the first lost consent would end 20 s after the last check answered before the cut.
  traffic.Run(cut_at + std::chrono::seconds(kShortWindowS + 2), [] { return false; });
  EXPECT_FALSE(Saw(pair.a.states(), IceState::kFailed));
  EXPECT_FALSE(Saw(pair.b.states(), IceState::kFailed));
  EXPECT_TRUE(both_connected());
  EXPECT_TRUE(FreshDataArrives(pair, 1));
  std::printf("disconnected at %.1f s / %.1f s into the cut; connected again %.1f s after it\n",
              traffic.a_at(IceState::kDisconnected), traffic.b_at(IceState::kDisconnected), back_after);
}

// The window (20 s here) is from the last answered consent check, and checks go out every few
// seconds: the last one answered came at most ~5 s before the cut, so Failed comes no earlier than
// 15 s into the cut (libnice alone gives up after ~10 s, without a disconnection before) and, with
// the watchdog's 1 s tick, well before 30 s. A failed transport takes no more data.
TEST_F(IceConsentTest, ACutThatLastsFailsWhenTheConsentWindowEnds) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  const auto cut_at = Clock::now();
  Traffic traffic(pair, cut_at);
  ::loopback::UdpCut cut;
  ASSERT_TRUE(cut.ok());
  ASSERT_TRUE(traffic.Run(cut_at + 35s, [&] {
    return pair.a.state() == IceState::kFailed && pair.b.state() == IceState::kFailed;
  })) << "still " << static_cast<int>(pair.a.state()) << " / " << static_cast<int>(pair.b.state());
  for (double at : {traffic.a_at(IceState::kFailed), traffic.b_at(IceState::kFailed)}) {
    EXPECT_GE(at, kShortWindowS - 5.0);
    EXPECT_LE(at, kShortWindowS + 10.0);
  }
  for (IcePeer* peer : {&pair.a, &pair.b}) {
    const std::vector<IceState> states = peer->states();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states[states.size() - 2], IceState::kDisconnected);
  }
  const uint8_t byte = 23;
  EXPECT_FALSE(pair.a.transport->Send(&byte, 1)) << "a failed transport still takes data";
  std::printf("disconnected at %.1f s / %.1f s, failed at %.1f s / %.1f s into the cut\n",
              traffic.a_at(IceState::kDisconnected), traffic.b_at(IceState::kDisconnected),
              traffic.a_at(IceState::kFailed), traffic.b_at(IceState::kFailed));
}

// At 25 % loss each way libnice now and then sees no answer to its checks for 10 s and gives up on
// the pair; the connection must hold (at most briefly disconnected) and keep carrying data.
TEST_F(IceConsentTest, AConnectionUnderSteadyLossHolds) {
  lumeric::testing::UdpRelay relay({.loss = 0.25, .seed = 5});
  // A pair of its own, wired through the relay (which must outlive it).
  IcePair lossy;
  lossy.a.candidate_sink = [&](const std::string& c) {
    if (auto rewritten = relay.CandidateFromA(c)) lossy.b.transport->AddRemoteCandidate(*rewritten);
  };
  lossy.b.candidate_sink = [&](const std::string& c) {
    if (auto rewritten = relay.CandidateFromB(c)) lossy.a.transport->AddRemoteCandidate(*rewritten);
  };
  lossy.Exchange();
  ASSERT_TRUE(lossy.WaitConnected(15s));
  const auto start = Clock::now();
  Traffic traffic(lossy, start);
  traffic.Run(start + 45s, [] { return false; });
  EXPECT_FALSE(Saw(lossy.a.states(), IceState::kFailed));
  EXPECT_FALSE(Saw(lossy.b.states(), IceState::kFailed));
  EXPECT_TRUE(FreshDataArrives(lossy, 2));
  auto losses = [](const std::vector<IceState>& s) { return std::count(s.begin(), s.end(), IceState::kDisconnected); };
  std::printf("consent lost %ld / %ld times in 45 s; %llu datagrams dropped\n", static_cast<long>(losses(lossy.a.states())),
              static_cast<long>(losses(lossy.b.states())), static_cast<unsigned long long>(relay.dropped()));
}

}  // namespace
}  // namespace lumeric::transport
