#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <set>
#include <string>

#include "lumeric/transport/sctp_transport.h"
#include "channel_probe.h"
#include "memory_link.h"
#include "peer_link.h"

namespace lumeric::transport {
namespace {

using namespace std::chrono_literals;

// Two SCTP transports over an in-memory link, as they would sit on two DTLS transports.
class SctpPair {
 public:
  SctpPair() {
    a = SctpTransport::Create(TestNetworkThread(), true, Callbacks(0));
    b = SctpTransport::Create(TestNetworkThread(), false, Callbacks(1));
    link.SetReceiver(0, [this](const uint8_t* d, size_t n) { a->HandlePacket(d, n); });
    link.SetReceiver(1, [this](const uint8_t* d, size_t n) { b->HandlePacket(d, n); });
  }
  ~SctpPair() {
    link.Stop();
    a->Close();
    b->Close();
  }

  void Start(size_t max_message_size = 262144) {
    // The answerer's side may start first; its INIT must not be lost.
    ASSERT_TRUE(b->Start(5000, 5000, max_message_size));
    ASSERT_TRUE(a->Start(5000, 5000, max_message_size));
  }

  // Remote-opened channels, by side.
  std::shared_ptr<ChannelProbe> WaitRemote(int side, const std::string& label,
                                           std::chrono::milliseconds timeout = 10s) {
    std::shared_ptr<ChannelProbe> found;
    waiter.Wait(timeout, [&] {
      for (auto& p : remote[side]) {
        if (p->channel->label() == label) found = p;
      }
      return found != nullptr;
    });
    return found;
  }
  bool WaitAssociation(int side, bool up, std::chrono::milliseconds timeout = 10s) {
    return waiter.Wait(timeout, [&] { return association[side] == (up ? 1 : 2); });
  }

  MemoryLink link;
  std::shared_ptr<SctpTransport> a;
  std::shared_ptr<SctpTransport> b;
  Waiter waiter;
  std::vector<std::shared_ptr<ChannelProbe>> remote[2];
  int association[2] = {0, 0};

 private:
  SctpCallbacks Callbacks(int side) {
    SctpCallbacks c;
    c.send = [this, side](const uint8_t* d, size_t n) { return link.Send(side, d, n); };
    c.on_data_channel = [this, side](std::shared_ptr<DataChannel> channel) {
      auto probe = std::make_shared<ChannelProbe>(channel);
      waiter.Update([&] { remote[side].push_back(probe); });
    };
    c.on_association = [this, side](bool up) {
      waiter.Update([&] { association[side] = up ? 1 : 2; });
    };
    return c;
  }
};

TEST(SctpTransportTest, InBandChannelsOpenBothWaysAndCarryMessagesInOrder) {
  SctpPair pair;
  DataChannelInit reliable;
  DataChannelInit lossy;
  lossy.ordered = false;
  lossy.max_retransmits = 0;
  // Channels made before the association exist early and stay connecting.
  ChannelProbe a_reliable(pair.a->CreateChannel("_reliable", reliable));
  ChannelProbe a_lossy(pair.a->CreateChannel("_lossy", lossy));
  EXPECT_EQ(a_reliable.channel->state(), DataChannelState::kConnecting);
  EXPECT_EQ(a_reliable.channel->id(), 0);  // the DTLS client takes even ids
  EXPECT_EQ(a_lossy.channel->id(), 2);
  const uint8_t byte = 1;
  EXPECT_FALSE(a_reliable.channel->Send(&byte, 1, true));

  pair.Start();
  ASSERT_TRUE(a_reliable.WaitState(DataChannelState::kOpen));
  ASSERT_TRUE(a_lossy.WaitState(DataChannelState::kOpen));
  EXPECT_EQ(a_reliable.ReportedStates(1), (std::vector<DataChannelState>{DataChannelState::kOpen}));

  DataChannelInit timed;
  timed.max_retransmit_time = 500;
  timed.protocol = "chat";
  ChannelProbe b_chat(pair.b->CreateChannel("from_b", timed));
  EXPECT_EQ(b_chat.channel->id() % 2, 1);  // the DTLS server takes odd ids

  auto b_reliable = pair.WaitRemote(1, "_reliable");
  auto b_lossy = pair.WaitRemote(1, "_lossy");
  auto a_chat = pair.WaitRemote(0, "from_b");
  ASSERT_TRUE(b_reliable && b_lossy && a_chat);
  EXPECT_TRUE(b_reliable->channel->ordered());
  EXPECT_FALSE(b_reliable->channel->max_retransmits());
  EXPECT_FALSE(b_lossy->channel->ordered());
  EXPECT_EQ(b_lossy->channel->max_retransmits(), 0);
  EXPECT_EQ(a_chat->channel->max_retransmit_time(), 500);
  EXPECT_EQ(a_chat->channel->protocol(), "chat");
  EXPECT_EQ(b_lossy->channel->id(), 2);
  EXPECT_EQ(b_reliable->channel->state(), DataChannelState::kOpen);

  const auto from_a = SessionMessages(3);
  const auto from_b = SessionMessages(7);
  for (const auto& m : from_a) {
    ASSERT_TRUE(a_reliable.channel->Send(m.bytes.data(), m.bytes.size(), m.binary));
  }
  for (const auto& m : from_b) {
    ASSERT_TRUE(b_reliable->channel->Send(m.bytes.data(), m.bytes.size(), m.binary));
  }
  ASSERT_TRUE(b_reliable->WaitMessages(from_a.size()));
  ASSERT_TRUE(a_reliable.WaitMessages(from_b.size()));
  EXPECT_EQ(b_reliable->Messages(), from_a);
  EXPECT_EQ(a_reliable.Messages(), from_b);
  // Every accepted byte is reported once as sent, and nothing stays buffered.
  ASSERT_TRUE(a_reliable.WaitReported(TotalBytes(from_a)));
  ASSERT_TRUE(b_reliable->WaitReported(TotalBytes(from_b)));
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(a_reliable.waiter.mutex());
    EXPECT_EQ(a_reliable.reported_sent, TotalBytes(from_a));
    EXPECT_EQ(a_reliable.reports, static_cast<int>(from_a.size()));
  }
  EXPECT_EQ(a_reliable.channel->buffered_amount(), 0u);

  // The unordered channel with no retransmissions carries messages too (no loss in memory).
  std::set<std::vector<uint8_t>> sent_lossy;
  for (int i = 0; i < 20; ++i) {
    auto bytes = Pattern(1000 + i, uint8_t(i));
    sent_lossy.insert(bytes);
    ASSERT_TRUE(a_lossy.channel->Send(bytes.data(), bytes.size(), true));
  }
  ASSERT_TRUE(b_lossy->WaitMessages(20));
  std::set<std::vector<uint8_t>> got_lossy;
  for (const auto& m : b_lossy->Messages()) got_lossy.insert(m.bytes);
  EXPECT_EQ(got_lossy, sent_lossy);

  // Text on the channel the other side opened.
  const std::string text = "hello";
  ASSERT_TRUE(a_chat->channel->Send(reinterpret_cast<const uint8_t*>(text.data()), text.size(), false));
  ASSERT_TRUE(b_chat.WaitMessages(1));
  EXPECT_EQ(b_chat.messages[0], (Message{{'h', 'e', 'l', 'l', 'o'}, false}));
}

TEST(SctpTransportTest, NegotiatedChannelsOpenWithoutTheOpenProtocol) {
  SctpPair pair;
  DataChannelInit init;
  init.negotiated = true;
  init.id = 7;
  ChannelProbe a(pair.a->CreateChannel("n", init));
  ChannelProbe b(pair.b->CreateChannel("n", init));
  EXPECT_EQ(pair.a->CreateChannel("again", init), nullptr);  // id in use
  DataChannelInit bad = init;
  bad.id = 5000;
  EXPECT_EQ(pair.a->CreateChannel("bad", bad), nullptr);
  DataChannelInit both;
  both.max_retransmits = 1;
  both.max_retransmit_time = 1;
  EXPECT_EQ(pair.a->CreateChannel("both", both), nullptr);
  pair.Start();
  ASSERT_TRUE(a.WaitState(DataChannelState::kOpen));
  ASSERT_TRUE(b.WaitState(DataChannelState::kOpen));
  const auto m = Pattern(64000, 9);
  ASSERT_TRUE(a.channel->Send(m.data(), m.size(), true));
  ASSERT_TRUE(b.WaitMessages(1));
  EXPECT_EQ(b.messages[0].bytes, m);
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(pair.waiter.mutex());
  EXPECT_TRUE(pair.remote[0].empty() && pair.remote[1].empty());
}

TEST(SctpTransportTest, RefusesMessagesOverTheRemoteMaximumAndKeepsTheChannelOpen) {
  SctpPair pair;
  ChannelProbe a(pair.a->CreateChannel("_reliable", {}));
  pair.Start(65536);
  ASSERT_TRUE(a.WaitState(DataChannelState::kOpen));
  EXPECT_EQ(pair.a->max_message_size(), 65536u);
  const auto big = Pattern(65537, 1);
  EXPECT_FALSE(a.channel->Send(big.data(), big.size(), true));
  EXPECT_EQ(a.channel->state(), DataChannelState::kOpen);
  EXPECT_EQ(a.channel->buffered_amount(), 0u);
  EXPECT_TRUE(a.channel->Send(big.data(), 65536, true));
}

// We take messages up to what we announce: a peer that ignores it (here one told there is no limit)
// has its longer messages dropped, whole or in pieces, and the channel carries the next ones.
TEST(SctpTransportTest, MessagesOverWhatWeAnnounceAreDroppedAndTheChannelGoesOn) {
  SctpPair pair;
  ChannelProbe a(pair.a->CreateChannel("_reliable", {}));
  pair.Start(0);
  ASSERT_TRUE(a.WaitState(DataChannelState::kOpen));
  auto b = pair.WaitRemote(1, "_reliable");
  ASSERT_TRUE(b);
  const size_t limit = SctpTransport::kDefaultMaxMessageSize;
  const auto largest = Pattern(limit, 1);
  const auto over = Pattern(limit + 1, 2);
  const auto small = Pattern(100, 3);
  for (const auto* m : {&over, &largest, &over, &small}) ASSERT_TRUE(a.channel->Send(m->data(), m->size(), true));
  // The channel is ordered: once the last message is in, every one before it has been taken or dropped.
  ASSERT_TRUE(b->WaitMessages(2));
  EXPECT_EQ(b->Messages(), (std::vector<Message>{{largest, true}, {small, true}}));
  EXPECT_EQ(b->channel->state(), DataChannelState::kOpen);
}

TEST(SctpTransportTest, MaximumMessageSizeFollowsTheRemoteDescription) {
  struct Case {
    size_t remote;
    size_t expected;
  } cases[] = {{0, SctpTransport::kSendBufferSize},  // "0": no limit of the peer's
               {65536, 65536},
               {262144, 262144},
               {size_t{1} << 30, SctpTransport::kSendBufferSize}};
  for (const Case& c : cases) {
    auto t = SctpTransport::Create(TestNetworkThread(), true, {});
    ASSERT_TRUE(t->Start(5000, 5000, c.remote));
    EXPECT_EQ(t->max_message_size(), c.expected) << c.remote;
    t->Close();
  }
}

TEST(SctpTransportTest, FullSendBufferRefusesAndEveryAcceptedByteIsReported) {
  SctpPair pair;
  ChannelProbe a(pair.a->CreateChannel("_reliable", {}));
  pair.Start();
  ASSERT_TRUE(a.WaitState(DataChannelState::kOpen));
  auto b = pair.WaitRemote(1, "_reliable");
  ASSERT_TRUE(b);
  const auto m = Pattern(64000, 5);
  uint64_t accepted = 0;
  size_t count = 0;
  bool refused = false;
  // 20 MB offered at once while the link delivers nothing: no acknowledgement frees SCTP's own
  // buffer, so our send buffer has to fill and the rest has to be refused, however fast the
  // transport's threads run.
  pair.link.Hold();
  for (int i = 0; i < 320; ++i) {
    if (a.channel->Send(m.data(), m.size(), true)) {
      accepted += m.size();
      ++count;
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  // Refused only once full: what was taken is at least the send buffer less one message.
  EXPECT_GE(accepted + m.size(), SctpTransport::kSendBufferSize);
  EXPECT_EQ(a.channel->state(), DataChannelState::kOpen);
  EXPECT_LE(a.channel->buffered_amount(), SctpTransport::kSendBufferSize);
  pair.link.Release();
  ASSERT_TRUE(a.WaitReported(accepted, 60s));
  ASSERT_TRUE(b->WaitMessages(count, 60s));
  std::lock_guard lock(a.waiter.mutex());
  EXPECT_EQ(a.reported_sent, accepted);
  EXPECT_EQ(a.channel->buffered_amount(), 0u);
}

TEST(SctpTransportTest, ClosingResetsTheStreamOnBothSides) {
  SctpPair pair;
  ChannelProbe a(pair.a->CreateChannel("_reliable", {}));
  ChannelProbe a_other(pair.a->CreateChannel("_lossy", {}));
  pair.Start();
  ASSERT_TRUE(a.WaitState(DataChannelState::kOpen));
  auto b = pair.WaitRemote(1, "_reliable");
  ASSERT_TRUE(b);
  const auto m = Pattern(64000, 2);
  ASSERT_TRUE(a.channel->Send(m.data(), m.size(), true));
  a.channel->Close();
  EXPECT_EQ(a.channel->state(), DataChannelState::kClosing);
  const uint8_t byte = 0;
  EXPECT_FALSE(a.channel->Send(&byte, 1, true));
  ASSERT_TRUE(a.WaitState(DataChannelState::kClosed));
  ASSERT_TRUE(b->WaitState(DataChannelState::kClosed));
  // The message queued before the close still arrived.
  ASSERT_TRUE(b->WaitMessages(1));
  EXPECT_EQ(a.ReportedStates(3), (std::vector<DataChannelState>{DataChannelState::kOpen, DataChannelState::kClosing,
                                                               DataChannelState::kClosed}));
  EXPECT_EQ(b->ReportedStates(2), (std::vector<DataChannelState>{DataChannelState::kClosing,
                                                                DataChannelState::kClosed}));
  // The stream id is free again.
  DataChannelInit reuse;
  reuse.negotiated = true;
  reuse.id = 0;
  EXPECT_NE(pair.a->CreateChannel("reuse", reuse), nullptr);

  // Closing the transport ends the other channel before Close returns.
  pair.a->Close();
  EXPECT_EQ(a_other.channel->state(), DataChannelState::kClosed);
  EXPECT_EQ(a_other.states.back(), DataChannelState::kClosed);
}

// Threads of the process whose name begins with "SCTP" (the stack's timer, receive and iterator threads).
int StackThreads() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("SCTP", 0) == 0) ++n;
  }
  return n;
}

// The stack runs while a transport uses it: closing the last one ends its threads, and the next
// transport starts it again and carries messages as the first did.
TEST(SctpTransportTest, TheStackEndsWithTheLastTransportAndStartsAgainForTheNext) {
  ASSERT_EQ(StackThreads(), 0);
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    {
      SctpPair pair;
      DataChannelInit init;
      init.negotiated = true;
      init.id = 3;
      ChannelProbe a(pair.a->CreateChannel("n", init));
      ChannelProbe b(pair.b->CreateChannel("n", init));
      pair.Start();
      ASSERT_TRUE(a.WaitState(DataChannelState::kOpen));
      const auto m = Pattern(1000, cycle);
      ASSERT_TRUE(a.channel->Send(m.data(), m.size(), true));
      ASSERT_TRUE(b.WaitMessages(1));
      EXPECT_EQ(b.messages[0].bytes, m);
      EXPECT_GT(StackThreads(), 0);
      pair.a->Close();
      EXPECT_GT(StackThreads(), 0);  // the other transport still uses it
    }
    EXPECT_EQ(StackThreads(), 0);
  }
}

}  // namespace
}  // namespace lumeric::transport
