/*
 * Exercises data channels end to end over fake transports, with the test itself playing the
 * network. A channel made on a peer connection is matched to the FakeDataChannel in that peer's
 * log, and the test then calls Open, Receive or Drain on the fake and checks what the public
 * channel reports. The fake runs its callbacks on the test's own thread while the observer has to
 * hear them on the signaling thread, so the tests call Flush after playing such events and before
 * checking the outcome.
 */
#include <gtest/gtest.h>

#include "pc_test_support.h"

namespace lumeric::testing {
namespace {

// Keeps a raw channel pointer, so the channel has to outlive it. off_thread is only ever set, so
// one callback on a wrong thread stays visible until the test's end.
class ChannelObserver : public DataChannelObserver {
 public:
  ChannelObserver(DataChannelInterface* channel, Thread* signaling) : channel_(channel), signaling_(signaling) {}
  void OnStateChange() override {
    // The callback carries no state, so this records what the channel reports at delivery time.
    states.push_back(channel_->state());
    off_thread |= !signaling_->IsCurrent();
  }
  void OnMessage(const DataBuffer& b) override {
    messages.emplace_back(std::string(b.data.begin(), b.data.end()), b.binary);
    off_thread |= !signaling_->IsCurrent();
  }
  void OnBufferedAmountChange(uint64_t sent) override { sent_total += sent; }
  std::vector<DataChannelInterface::DataState> states;
  std::vector<std::pair<std::string, bool>> messages;
  uint64_t sent_total = 0;
  bool off_thread = false;

 private:
  DataChannelInterface* channel_;
  Thread* signaling_;
};

TEST(DataChannelTest, ChannelsOpenWithTheAssociationAndCarryMessages) {
  Threads threads;
  Peer a(threads), b(threads);
  auto made = a.pc->CreateDataChannelOrError("_reliable", nullptr);
  ASSERT_TRUE(made.ok());
  auto ch = made.value();
  ChannelObserver obs(ch.get(), threads.signaling.get());
  ch->RegisterObserver(&obs);
  EXPECT_EQ(ch->state(), DataChannelInterface::kConnecting);
  EXPECT_EQ(ch->id(), -1);
  EXPECT_FALSE(ch->Send(DataBuffer("early")));  // not open yet
  Negotiate(a, b);
  ASSERT_EQ(a.log->channels.size(), 1u);
  // The log shares ownership of the object the transport handed out, so driving it here drives the
  // channel behind ch.
  auto fake = a.log->channels[0];
  EXPECT_EQ(fake->label(), "_reliable");
  EXPECT_TRUE(fake->ordered());
  fake->Open(1);
  threads.Flush();
  EXPECT_EQ(ch->state(), DataChannelInterface::kOpen);
  EXPECT_EQ(ch->id(), 1);
  std::vector<uint8_t> big(64000, 7);
  EXPECT_TRUE(ch->Send(DataBuffer(big, true)));
  EXPECT_TRUE(ch->Send(DataBuffer("")));
  ASSERT_EQ(fake->sent.size(), 2u);
  EXPECT_EQ(fake->sent[0].first.size(), 64000u);
  EXPECT_TRUE(fake->sent[0].second);
  EXPECT_FALSE(fake->sent[1].second);
  // The empty text message counts as sent but adds no bytes: 64000 + 0.
  EXPECT_EQ(ch->buffered_amount(), 64000u);
  fake->Drain();
  fake->Receive("hello", false);
  fake->Receive("", true);
  threads.Flush();
  EXPECT_EQ(obs.sent_total, 64000u);
  EXPECT_EQ(obs.messages, (std::vector<std::pair<std::string, bool>>{{"hello", false}, {"", true}}));
  // A full buffer refuses the message and keeps the channel open.
  fake->capacity = 10;
  // The buffer was drained above, so 0 + 19 bytes is weighed against the capacity of 10.
  EXPECT_FALSE(ch->Send(DataBuffer("more than ten bytes")));
  EXPECT_EQ(ch->state(), DataChannelInterface::kOpen);
  ch->Close();
  threads.Flush();
  // The fake's Close reports kClosing and then kClosed, so both must arrive, in that order and
  // once each.
  EXPECT_EQ(obs.states, (std::vector<DataChannelInterface::DataState>{
                            DataChannelInterface::kOpen, DataChannelInterface::kClosing, DataChannelInterface::kClosed}));
  EXPECT_FALSE(obs.off_thread);
  // The observer lives on the stack and is destroyed before ch, so it is detached first.
  ch->UnregisterObserver();
}

TEST(DataChannelTest, RemoteChannelsArriveWithTheirOptionsAndEarlyMessages) {
  Threads threads;
  Peer a(threads), b(threads);
  ASSERT_TRUE(a.pc->CreateDataChannelOrError("_reliable", nullptr).ok());
  Negotiate(a, b);
  transport::DataChannelInit init;
  init.ordered = false;
  // Zero retransmits is a set limit, distinct from an empty optional, and must come through as 0.
  init.max_retransmits = 0;
  auto fake = std::make_shared<FakeDataChannel>("_lossy", init);
  // No callbacks are installed yet, so opening only sets the id and state; the peer has to read
  // them when the channel arrives.
  fake->Open(3);
  b.log->observer.on_data_channel(fake);
  threads.Flush();
  ASSERT_EQ(b.observer.remote_channels.size(), 1u);
  auto ch = b.observer.remote_channels[0];
  EXPECT_EQ(ch->label(), "_lossy");
  EXPECT_FALSE(ch->ordered());
  EXPECT_EQ(ch->maxRetransmits(), 0);
  EXPECT_EQ(ch->state(), DataChannelInterface::kOpen);
  fake->Receive("before the observer", true);
  threads.Flush();
  ChannelObserver obs(ch.get(), threads.signaling.get());
  ch->RegisterObserver(&obs);
  // There is no Flush after registering: the held message must be delivered before
  // RegisterObserver returns.
  EXPECT_EQ(obs.messages.size(), 1u);
  ch->UnregisterObserver();
}

TEST(DataChannelTest, RefusesInvalidInit) {
  Threads threads;
  Peer a(threads);
  DataChannelInit both;
  both.maxRetransmits = 1;
  both.maxRetransmitTime = 100;
  // A retransmit count and a retransmit time exclude each other.
  EXPECT_EQ(a.pc->CreateDataChannelOrError("x", &both).error().type(), RTCErrorType::INVALID_PARAMETER);
  DataChannelInit negotiated;
  negotiated.negotiated = true;
  // A negotiated channel needs an explicit id, and here it is still the default.
  EXPECT_EQ(a.pc->CreateDataChannelOrError("x", &negotiated).error().type(), RTCErrorType::INVALID_RANGE);
  negotiated.id = 4;
  auto ok = a.pc->CreateDataChannelOrError("x", &negotiated);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value()->id(), 4);
  EXPECT_FALSE(a.pc->CreateDataChannelOrError("y", &negotiated).ok());  // id in use
}

}  // namespace
}  // namespace lumeric::testing
