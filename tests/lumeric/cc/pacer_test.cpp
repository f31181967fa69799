#include "lumeric/cc/pacer.h"

#include <gtest/gtest.h>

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

TEST_F(PacerTest, SpreadsPacketsAtThePacingRateInFiveMillisecondBursts) {
  pacer_->SetPacingRate(1'000'000);  // 125 bytes a millisecond
  pacer_->Enqueue(MakePackets(100, PacketType::kVideo, 1000));
  // The first burst is what 5 ms allow, not the whole frame.
  EXPECT_LE(sent_.size(), 2u);
  time_.RunFor(2s);
  ASSERT_EQ(sent_.size(), 100u);
  EXPECT_NEAR(static_cast<double>(BytesSentBefore(400'000)), 50'000, 1'500);
  EXPECT_NEAR(static_cast<double>(sent_.back().time_us - start_us_), 792'000, 6'000);
  // With the queue empty nothing stays scheduled.
  EXPECT_EQ(time_.pending(), 0u);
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
  // Sent at 0, 1 and 2 s; at 3 s the three left have waited too long.
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_NEAR(static_cast<double>(sent_.back().time_us - start_us_), 2'000'000, 6'000);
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
  // What the bound holds is kept (the first of it leaves at once); the six beyond are not.
  EXPECT_EQ(sent_.size(), 1u);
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
