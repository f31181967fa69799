#include "lumeric/cc/send_side_congestion_controller.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "lumeric/cc/congestion_controller_factory.h"
#include "lumeric/rtp/rtp_packet.h"
#include "simulated_network.h"

namespace lumeric::testing {
namespace {

constexpr int kAbsSendTimeId = 4;

struct Wire {
  std::vector<uint8_t> bytes;
  SentPacketInfo info;
};

class ControllerTest : public ::testing::Test {
 protected:
  SimulatedTime time_;
  std::vector<Wire> wire_;
  std::vector<TargetRate> told_;
  std::unique_ptr<SendSideCongestionController> controller_ = CreateSendSideCongestionController(
      &time_, &time_, [this](std::vector<uint8_t> bytes, const SentPacketInfo& info) {
        wire_.push_back({std::move(bytes), info});
        return true;
      });
  void SetUp() override {
    controller_->SetTargetObserver([this](const TargetRate& r) { told_.push_back(r); });
  }
};

TEST_F(ControllerTest, WritesTransportSequenceNumbersAsTheyLeaveAndReportsThemUnwrapped) {
  controller_->SetBitrates(1'000'000'000, 0, 0);  // pacing far above what the test sends
  auto packets = MakePackets(3, PacketType::kVideo, 200);
  packets[1].abs_send_time_ext_id = kAbsSendTimeId;  // not in the packet: left alone
  packets[2].transport_sequence_ext_id = -1;         // asked for no number
  auto with_time = MakePackets(1, PacketType::kVideo, 200);
  {
    RtpPacketBuilder b(RtpHeader{.sequence_number = 77, .ssrc = 5});
    b.AddExtension(3, TransportSequenceNumber(0));
    b.AddExtension(kAbsSendTimeId, AbsSendTime(0));
    with_time[0].bytes = b.Build(std::vector<uint8_t>(100, 1));
    with_time[0].abs_send_time_ext_id = kAbsSendTimeId;
    with_time[0].sequence_number = 77;
  }
  packets.push_back(std::move(with_time[0]));
  controller_->EnqueuePackets(std::move(packets));
  ASSERT_EQ(wire_.size(), 4u);
  const int64_t expected[] = {1, 2, -1, 3};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto parsed = ParseRtpPacket(wire_[i].bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(wire_[i].info.transport_sequence_number, expected[i]);
    EXPECT_EQ(wire_[i].info.send_time_us, time_.TimeInMicroseconds());
    EXPECT_EQ(wire_[i].info.size, wire_[i].bytes.size());
    EXPECT_EQ(wire_[i].info.sequence_number, parsed->header.sequence_number);
    const auto written = TransportSequenceNumber(static_cast<uint16_t>(std::max<int64_t>(expected[i], 0)));
    EXPECT_EQ(parsed->Find(3)->value, written);
  }
  EXPECT_EQ(ParseRtpPacket(wire_[3].bytes)->Find(kAbsSendTimeId)->value,
            AbsSendTime(time_.TimeInMicroseconds()));

  // Past 65535 the wire carries the low 16 bits; the sender is told the whole number.
  for (int batch = 0; batch < 15; ++batch) {  // 15 x 4369 = 65535, within the queue's bound
    controller_->EnqueuePackets(MakePackets(4369, PacketType::kVideo, 20));
    time_.RunFor(10ms);
  }
  ASSERT_EQ(wire_.size(), 4u + 65535u);
  EXPECT_EQ(wire_.back().info.transport_sequence_number, 65538);
  EXPECT_EQ(ParseRtpPacket(wire_.back().bytes)->Find(3)->value, TransportSequenceNumber(2));
}

TEST_F(ControllerTest, SetBitratesTellsTheClampedTargetAtOnceAndKeepsWhatWasLearnt) {
  struct Step {
    int64_t start, min, max, expected;
    bool learn_after = false;  // then a receiver report with 25 % loss
  } steps[] = {
      {5'000'000, 30'000, 3'000'000, 3'000'000},     // start above the cap
      {5'000'000, 30'000, 0, 5'000'000},             // nothing learnt yet: the start still seeds
      {10'000, 50'000, 0, 50'000},                   // below the floor
      {2'000'000, 30'000, 0, 2'000'000, true},       // learnt: cut by 12.5 % to 1.75 Mbit/s
      {3'000'000, 30'000, 0, 1'750'000},             // a start value no longer counts
      {3'000'000, 30'000, 1'000'000, 1'000'000},     // the cap lowered at run time
      {3'000'000, 30'000, 0, 1'000'000},             // and lifted again: the estimate stays
  };
  for (const auto& s : steps) {
    controller_->SetBitrates(s.start, s.min, s.max);
    ASSERT_FALSE(told_.empty());
    EXPECT_EQ(told_.back().target_bps, s.expected) << s.start << " " << s.max;
    EXPECT_EQ(controller_->current_target().target_bps, s.expected);
    if (s.learn_after) controller_->OnReportBlocks({ReportBlock{.fraction_lost = 64}}, 0);
  }
  EXPECT_EQ(told_.size(), std::size(steps) + 1);
}

TEST_F(ControllerTest, ReceiverReportsAboveTenPercentLossCutTheTarget) {
  controller_->SetBitrates(1'000'000, 30'000, 0);
  controller_->OnReportBlocks({ReportBlock{.source_ssrc = 1, .fraction_lost = 3},
                               ReportBlock{.source_ssrc = 2, .fraction_lost = 0}},
                              40);
  EXPECT_EQ(controller_->current_target().target_bps, 1'000'000);
  EXPECT_EQ(controller_->current_target().rtt_ms, 40);
  time_.RunFor(1s);
  controller_->OnReportBlocks({ReportBlock{.source_ssrc = 1, .fraction_lost = 64}}, 0);
  EXPECT_EQ(controller_->current_target().target_bps, 875'000);
  EXPECT_DOUBLE_EQ(controller_->current_target().fraction_lost, 0.25);
  EXPECT_EQ(controller_->current_target().rtt_ms, 40);  // 0: not measured, the last one stays
  EXPECT_EQ(told_.back().target_bps, 875'000);
}

// The loss of a report is over the media the blocks speak of, each block weighted by the packets
// its SSRC sent since its previous block: 5 % random loss on a busy layer and one lost packet of
// four on a thin one is about 5 %, not the thin layer's 25 % (which would cut the target every
// second); the busy layer's heavy loss still cuts it.
TEST_F(ControllerTest, ReportedLossIsWeightedByThePacketsOfEachStream) {
  controller_->SetBitrates(900'000, 30'000, 1'000'000);
  auto target = [&] { return controller_->current_target().target_bps; };
  uint32_t busy = 1000, thin = 50;
  auto report = [&](uint8_t busy_lost, uint8_t thin_lost) {
    busy += 400;
    thin += 4;
    controller_->OnReportBlocks({ReportBlock{.source_ssrc = 1, .fraction_lost = busy_lost, .extended_highest_sequence = busy},
                                 ReportBlock{.source_ssrc = 2, .fraction_lost = thin_lost, .extended_highest_sequence = thin}},
                                60);
  };
  report(0, 0);  // the first blocks of each SSRC: no span yet
  for (int second = 0; second < 10; ++second) {
    time_.RunFor(1s);
    report(13, 64);
    EXPECT_GE(target(), 900'000) << "second " << second;
    EXPECT_NEAR(controller_->current_target().fraction_lost, (13.0 * 400 + 64.0 * 4) / (256.0 * 404), 1e-9);
  }
  time_.RunFor(1s);
  report(64, 0);
  EXPECT_LT(target(), 900'000);
}

// A receiver that reports its estimate (REMB) and no transport-wide feedback: in the first 2 s the
// target takes the estimate at once; later it grows with loss-free receiver reports (8 % a second)
// up to the estimate and never past it, and a lower estimate cuts it at once.
TEST_F(ControllerTest, WithoutTransportFeedbackTheTargetFollowsTheReceiversEstimate) {
  controller_->SetBitrates(300'000, 30'000, 0);
  auto target = [&] { return controller_->current_target().target_bps; };
  controller_->OnReportBlocks({ReportBlock{.source_ssrc = 1, .fraction_lost = 0}}, 30);
  EXPECT_EQ(target(), 300'000);  // receiver reports alone do not lift the start value
  controller_->OnReceiverEstimate(800'000);
  EXPECT_EQ(target(), 800'000);
  EXPECT_EQ(told_.back().target_bps, 800'000);

  time_.RunFor(3s);
  controller_->OnReceiverEstimate(2'000'000);
  EXPECT_EQ(target(), 800'000);  // past the start phase: no jump
  std::vector<int64_t> seen;
  for (int second = 0; second < 20; ++second) {
    time_.RunFor(1s);
    controller_->OnReportBlocks({ReportBlock{.source_ssrc = 1, .fraction_lost = 0}}, 30);
    seen.push_back(target());
  }
  EXPECT_GT(seen[4], 1'000'000);  // about 1.18 Mbit/s after 5 s
  EXPECT_LT(seen[4], 1'300'000);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);
  EXPECT_EQ(seen.back(), 2'000'000);

  controller_->OnReceiverEstimate(600'000);
  EXPECT_EQ(target(), 600'000);
  EXPECT_EQ(told_.back().target_bps, 600'000);
  // An estimate below the floor leaves the floor.
  controller_->OnReceiverEstimate(1'000);
  EXPECT_EQ(target(), 30'000);
}

// A receiver that sends receiver reports only (no transport-wide feedback, no estimate of its own):
// nothing measures delay, so the start value is no ceiling; loss-free reports lift the target 8 % a
// second up to the maximum, and loss still cuts it.
TEST_F(ControllerTest, WithReceiverReportsOnlyTheTargetGrowsPastTheStartValueToTheMaximum) {
  controller_->SetBitrates(1'000'000, 30'000, 3'000'000);
  auto target = [&] { return controller_->current_target().target_bps; };
  std::vector<int64_t> seen;
  for (int second = 0; second < 20; ++second) {
    time_.RunFor(1s);
    controller_->OnReportBlocks({ReportBlock{.source_ssrc = 1, .fraction_lost = 0}}, 2);
    seen.push_back(target());
  }
  EXPECT_GT(seen[4], 1'400'000);  // about 1.47 Mbit/s after 5 s
  EXPECT_LT(seen[4], 1'600'000);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i], seen[i - 1]);
  EXPECT_EQ(seen.back(), 3'000'000);
  EXPECT_EQ(told_.back().target_bps, 3'000'000);

  time_.RunFor(1s);
  controller_->OnReportBlocks({ReportBlock{.source_ssrc = 1, .fraction_lost = 64}}, 2);
  EXPECT_EQ(target(), 2'625'000);
}

TEST_F(ControllerTest, StopEndsSendsAndReportsAndDestructionLeavesPostedTasksHarmless) {
  controller_->SetBitrates(100'000, 30'000, 0);
  controller_->EnqueuePackets(MakePackets(30, PacketType::kVideo));
  ASSERT_GT(time_.pending(), 0u);
  const size_t sent = wire_.size(), told = told_.size();
  controller_->Stop();
  controller_->EnqueuePackets(MakePackets(1, PacketType::kRetransmission));
  controller_->SetBitrates(200'000, 30'000, 0);
  controller_->OnReportBlocks({ReportBlock{.fraction_lost = 200}}, 10);
  time_.RunFor(1s);
  EXPECT_EQ(wire_.size(), sent);
  EXPECT_EQ(told_.size(), told);

  controller_->EnqueuePackets(MakePackets(30, PacketType::kVideo));
  controller_.reset();
  time_.RunFor(1s);
  EXPECT_EQ(wire_.size(), sent);
}

TEST(ControllerOnAThreadTest, PacesOnTheNetworkThreadAndStopsThere) {
  auto network = Thread::Create();
  ASSERT_TRUE(network->Start());
  std::promise<void> all_sent;
  int sent = 0;
  bool on_network = true;
  auto controller = network->BlockingCall([&] {
    return SendSideCongestionController::Create(network.get(), [&](std::vector<uint8_t>, const SentPacketInfo&) {
      on_network = on_network && network->IsCurrent();
      if (++sent == 40) all_sent.set_value();
      return true;
    });
  });
  network->BlockingCall([&] {
    controller->SetBitrates(1'000'000, 30'000, 0);  // 40 packets of 1200 bytes: some 150 ms
    controller->EnqueuePackets(MakePackets(40, PacketType::kVideo));
  });
  ASSERT_EQ(all_sent.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(on_network);
  const int at_stop = network->BlockingCall([&] {
    controller->EnqueuePackets(MakePackets(40, PacketType::kVideo));
    controller->Stop();
    controller.reset();
    return sent;
  });
  EXPECT_LT(at_stop, 80);
  // Ticks posted before the reset have their turn and find nothing to do.
  std::promise<void> later;
  network->PostDelayedTask([&] { later.set_value(); }, 20ms);
  ASSERT_EQ(later.get_future().wait_for(10s), std::future_status::ready);
  network->Stop();
  EXPECT_EQ(sent, at_stop);
}

struct Scenario {
  const char* name;
  PathConfig path;
  int64_t start, max;
  std::chrono::seconds run, settled_from;
  int64_t low, high;  // where the target stays once settled
  int64_t mean_below = 0;
  std::chrono::milliseconds max_queueing{0};
  int frames_per_second = 30;
};

TEST(SimulatedLinkTest, TheTargetFollowsTheLink) {
  const Scenario scenarios[] = {
      {"a clean link: rising from the start", {}, 300'000, 0, 10s, 9s, 550'000, 800'000},
      {"a clean link: never above the cap", {}, 300'000, 1'500'000, 40s, 25s, 1'500'000, 1'500'000},
      {"behind 1 Mbit/s, starting above",
       {.capacity_bps = 1'000'000}, 2'000'000, 0, 40s, 10s, 700'000, 1'100'000, 1'000'000, 200ms},
      {"behind 1 Mbit/s, starting below",
       {.capacity_bps = 1'000'000}, 300'000, 0, 50s, 25s, 700'000, 1'100'000, 1'000'000, 200ms},
      // Each frame leaves the pacer in one burst: one packet group a frame, ten a second.
      {"behind 1 Mbit/s, 10 frames a second, starting above",
       {.capacity_bps = 1'000'000}, 2'000'000, 0, 40s, 10s, 700'000, 1'100'000, 1'000'000, 200ms, 10},
      {"behind 1 Mbit/s, 10 frames a second, starting below",
       {.capacity_bps = 1'000'000}, 300'000, 0, 50s, 25s, 700'000, 1'100'000, 1'000'000, 200ms, 10},
      {"10 % loss: backing off", {.loss = 0.10}, 1'000'000, 0, 20s, 15s, 100'000, 700'000},
      {"5 % loss: holding", {.loss = 0.05}, 1'000'000, 0, 20s, 5s, 700'000, 1'500'000},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    SimulatedCall call(s.path, s.frames_per_second);
    call.controller().SetBitrates(s.start, 30'000, s.max);
    call.RunFor(s.run);
    const auto range = call.TargetRange(s.settled_from);
    EXPECT_GE(range.low, s.low);
    EXPECT_LE(range.high, s.high);
    if (s.mean_below > 0) {
      EXPECT_LT(range.mean, s.mean_below);
    }
    if (s.max_queueing.count() > 0) {
      EXPECT_LT(call.path().max_queueing_us(s.run - s.settled_from), s.max_queueing.count() * 1000);
    }
    // The senders hear of changes that matter, not of every feedback.
    for (size_t i = 1; i < call.notified().size(); ++i) {
      const int64_t before = call.notified()[i - 1], now = call.notified()[i];
      EXPECT_TRUE(std::llabs(now - before) >= before * 3 / 100 || now == s.max || now == 30'000)
          << before << " -> " << now;
    }
  }
}

// With transport-wide feedback the receiver's estimate is an upper bound: the delay-based estimate
// of a clean link would rise past it (to 550-800 kbit/s in 10 s), the target stays under it, and
// follows the link again once the receiver lifts it.
TEST(SimulatedLinkTest, TheReceiversEstimateBoundsTheTarget) {
  SimulatedCall call({});
  call.controller().SetBitrates(300'000, 30'000, 0);
  call.controller().OnReceiverEstimate(450'000);
  call.RunFor(10s);
  EXPECT_LE(call.TargetRange(0s).high, 450'000);
  EXPECT_EQ(call.target(), 450'000);
  call.controller().OnReceiverEstimate(5'000'000);
  call.RunFor(10s);
  EXPECT_GT(call.target(), 600'000);
  call.controller().OnReceiverEstimate(200'000);
  EXPECT_EQ(call.target(), 200'000);
}

TEST(SimulatedLinkTest, FeedbackLossesShowInTheTarget) {
  SimulatedCall call({.loss = 0.10});
  call.controller().SetBitrates(1'000'000, 30'000, 0);
  call.RunFor(10s);
  EXPECT_NEAR(call.controller().current_target().fraction_lost, 0.10, 0.06);
}

}  // namespace
}  // namespace lumeric::testing
