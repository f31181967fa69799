#include "lumeric/cc/pacer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lumeric/base/logging.h"
#include "simulated_network.h"

namespace lumeric::testing {
namespace {

struct Sent {
  int64_t time_us;
  PacketType type;
  uint16_t sequence_number;
  size_t size;
};

class PacerTest : public ::testing::Test {
 protected:
  SimulatedTime time_;
  std::vector<Sent> sent_;
  std::unique_ptr<Pacer> pacer_ = std::make_unique<Pacer>(&time_, &time_, [this](PacketToSend p) {
    sent_.push_back({time_.TimeInMicroseconds(), p.type, p.sequence_number, p.bytes.size()});
  });
  int64_t start_us_ = time_.TimeInMicroseconds();

  size_t BytesSentBefore(int64_t offset_us) const {
    size_t bytes = 0;
    for (const auto& s : sent_) {
      if (s.time_us - start_us_ < offset_us) bytes += s.size;
    }
    return bytes;
  }
};

// The most bytes sent within any span between two sends, above what the rate allows for that span.
double LargestExcessOverTheRate(const std::vector<Sent>& sent, int64_t bps) {
  double largest = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    double bytes = 0;
    for (size_t j = i; j < sent.size(); ++j) {
      bytes += static_cast<double>(sent[j].size);
      largest = std::max(largest, bytes - bps / 8.0 * static_cast<double>(sent[j].time_us - sent[i].time_us) / 1e6);
    }
  }
  return largest;
}

TEST_F(PacerTest, WhatFindsThePacerIdleLeavesAtOnceUpToTheBudget) {
  struct Case {
    const char* name;
    int64_t bps;
    PacketType type;
    size_t count, size;
    size_t at_once;
  };
  const Case cases[] = {
      // A 16 kB frame at 6.5 Mbit/s (a 2.6 Mbit/s target) is 20 ms on the wire: all of it.
      {"a frame within the budget", 6'500'000, PacketType::kVideo, 14, 1150, 14},
      // 40 ms at 1 Mbit/s are 5000 bytes: five packets, the fifth starting under the budget.
      {"a key frame over the budget", 1'000'000, PacketType::kVideo, 100, 1000, 5},
      {"retransmissions", 1'000'000, PacketType::kRetransmission, 10, 1000, 5},
      {"audio", 1'000'000, PacketType::kAudio, 10, 1000, 5},
      // 40 ms at 100 Mbit/s would be 500 kB: held to what a socket takes.
      {"at a high rate, at most kMaxBurstBytes", 100'000'000, PacketType::kVideo, 100, 1000,
       Pacer::kMaxBurstBytes / 1000},
      // Padding fills no more than one tick allows (625 bytes at 1 Mbit/s).
      {"padding", 1'000'000, PacketType::kPadding, 10, 1000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    pacer_ = std::make_unique<Pacer>(&time_, &time_, [this](PacketToSend p) {
      sent_.push_back({time_.TimeInMicroseconds(), p.type, p.sequence_number, p.bytes.size()});
    });
    pacer_->SetPacingRate(c.bps);
    pacer_->Enqueue(MakePackets(c.count, c.type, c.size));
    EXPECT_EQ(sent_.size(), c.at_once);
    time_.RunFor(2s);
    EXPECT_EQ(sent_.size(), c.count);
  }
}

TEST_F(PacerTest, WhatExceedsTheBudgetIsPacedAndNoSpanCarriesMoreThanTheRateAndTheBudget) {
  pacer_->SetPacingRate(1'000'000);  // 125 bytes a millisecond, a budget of 5000 bytes
  pacer_->Enqueue(MakePackets(100, PacketType::kVideo, 1000));
  time_.RunFor(2s);
  ASSERT_EQ(sent_.size(), 100u);
  // After the first 5000 bytes the rest follows at the rate: the 100 kB take 760 ms, not 800.
  EXPECT_NEAR(static_cast<double>(BytesSentBefore(400'000)), 55'000, 1'500);
  EXPECT_NEAR(static_cast<double>(sent_.back().time_us - start_us_), 755'000, 6'000);
  EXPECT_LE(LargestExcessOverTheRate(sent_, 1'000'000), 5'000 + 1'000);
  // With the queue empty nothing stays scheduled.
  EXPECT_EQ(time_.pending(), 0u);

  // Frames larger than the rate carries (20.4 kB every 20 ms at 6.5 Mbit/s, 16.25 kB a frame
  // interval) keep the queue full: over 3 s the wire carries the rate, and no span more than the
  // rate and one budget (32.5 kB) besides.
  sent_.clear();
  pacer_->SetPacingRate(6'500'000);
  const int64_t from_us = time_.TimeInMicroseconds();
  for (int frame = 0; frame < 150; ++frame) {
    pacer_->Enqueue(MakePackets(17, PacketType::kVideo, 1200));
    time_.RunFor(20ms);
  }
  double bytes = 0;
  for (const auto& s : sent_) bytes += static_cast<double>(s.size);
  const double seconds = static_cast<double>(time_.TimeInMicroseconds() - from_us) / 1e6;
  EXPECT_NEAR(bytes / seconds * 8, 6'500'000, 6'500'000 * 0.02);
  EXPECT_LE(LargestExcessOverTheRate(sent_, 6'500'000), 32'500 + 1'200);
}

// A frame that finds the pacer still owing for the last one gets only what is left of the budget.
TEST_F(PacerTest, AFrameBehindABurstWaitsForTheDebtToDrain) {
  pacer_->SetPacingRate(6'500'000);  // 812.5 bytes a millisecond, a budget of 32.5 kB
  pacer_->Enqueue(MakePackets(27, PacketType::kVideo, 1200));  // 32.4 kB: all at once
  ASSERT_EQ(sent_.size(), 27u);
  time_.RunFor(10ms);  // 8.1 kB of the debt drained
  pacer_->Enqueue(MakePackets(27, PacketType::kVideo, 1200));
  EXPECT_EQ(sent_.size(), 27u + 7u);
  time_.RunFor(100ms);
  ASSERT_EQ(sent_.size(), 54u);
  EXPECT_NEAR(static_cast<double>(sent_.back().time_us - start_us_), 40'000, 5'000);
}

TEST_F(PacerTest, RetransmissionsFirstThenAudioThenVideoInArrivalOrder) {
  pacer_->SetPacingRate(100'000);
  pacer_->Enqueue(MakePackets(1, PacketType::kVideo));  // leaves at once and uses the budget
  std::vector<PacketToSend> batch;
  for (auto type : {PacketType::kVideo, PacketType::kPadding, PacketType::kVideo, PacketType::kAudio,
                    PacketType::kRetransmission, PacketType::kVideo, PacketType::kAudio}) {
    auto p = MakePackets(1, type);
    batch.push_back(std::move(p[0]));
  }
  const uint16_t first = batch[0].sequence_number;
  pacer_->Enqueue(std::move(batch));
  time_.RunFor(2s);
  std::vector<std::pair<PacketType, int>> order;
  for (size_t i = 1; i < sent_.size(); ++i) order.emplace_back(sent_[i].type, sent_[i].sequence_number - first);
  const std::vector<std::pair<PacketType, int>> expected = {
      {PacketType::kRetransmission, 4}, {PacketType::kAudio, 3}, {PacketType::kAudio, 6},
      {PacketType::kVideo, 0},          {PacketType::kVideo, 2}, {PacketType::kVideo, 5},
      {PacketType::kPadding, 1}};
  EXPECT_EQ(order, expected);
}

class WarningSink : public LogSink {
 public:
  void OnLogMessage(const std::string& message) override { lines.push_back(message); }
  std::vector<std::string> lines;
};

TEST_F(PacerTest, DropsWhatWaitedMoreThanTwoSecondsWithAWarning) {
  WarningSink sink;
  LogMessage::AddLogToStream(&sink, LS_WARNING);
  pacer_->SetPacingRate(8'000);  // one 1000-byte packet a second
  pacer_->Enqueue(MakePackets(6, PacketType::kVideo, 1000));
  time_.RunFor(5s);
  LogMessage::RemoveLogToStream(&sink);
  // Sent at 0, 0.965 and 1.965 s (the first ticks with the debt under the 40-byte budget); by the
  // next chance the three left have waited too long.
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_NEAR(static_cast<double>(sent_.back().time_us - start_us_), 1'965'000, 6'000);
  EXPECT_EQ(pacer_->queued_packets(), 0u);
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_NE(sink.lines[0].find("pacer dropped packets queued longer than 2 s: 3"), std::string::npos);
}

TEST_F(PacerTest, RefusesPacketsBeyondItsBoundWithAWarning) {
  WarningSink sink;
  LogMessage::AddLogToStream(&sink, LS_WARNING);
  pacer_->SetPacingRate(8'000);
  pacer_->Enqueue(MakePackets(Pacer::kMaxQueuedPackets + 6, PacketType::kVideo, 20));
  LogMessage::RemoveLogToStream(&sink);
  // What the bound holds is kept (the first two, 40 bytes of budget, leave at once); the six beyond
  // are not.
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_.size() + pacer_->queued_packets(), Pacer::kMaxQueuedPackets);
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_NE(sink.lines[0].find("pacer queue full, packets dropped: 6"), std::string::npos);
}

TEST_F(PacerTest, NothingRunsAfterStopOrDestructionWithATickStillPosted) {
  pacer_->SetPacingRate(100'000);
  pacer_->Enqueue(MakePackets(20, PacketType::kVideo, 1000));
  const size_t before = sent_.size();
  ASSERT_GT(time_.pending(), 0u);
  pacer_->Stop();
  pacer_->Enqueue(MakePackets(1, PacketType::kRetransmission));
  time_.RunFor(1s);
  EXPECT_EQ(sent_.size(), before);

  pacer_ = std::make_unique<Pacer>(&time_, &time_, [this](PacketToSend) { sent_.push_back({}); });
  pacer_->Enqueue(MakePackets(20, PacketType::kVideo, 1000));
  ASSERT_GT(time_.pending(), 0u);
  const size_t second = sent_.size();
  pacer_.reset();
  time_.RunFor(1s);  // the posted tick finds the pacer gone
  EXPECT_EQ(sent_.size(), second);
}

}  // namespace
}  // namespace lumeric::testing
