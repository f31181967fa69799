#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "lumeric/cc/delay_based_bwe.h"
#include "lumeric/cc/loss_based_bwe.h"
#include "lumeric/cc/trendline_estimator.h"

namespace lumeric {
namespace {

// Groups of three packets sent 10 ms apart; each group's one-way delay grows by `growth_ms` over
// the previous one (plus a little jitter that means nothing).
struct DelayFeed {
  InterArrival inter_arrival;
  TrendlineEstimator trendline;
  int64_t send_us = 0;
  double delay_ms = 50;
  int group = 0;

  BandwidthUsage Run(int groups, double growth_ms) {
    for (int g = 0; g < groups; ++g, ++group) {
      delay_ms = std::max(20.0, delay_ms + growth_ms);
      const double jitter_ms = (group % 3 - 1) * 0.3;
      for (int p = 0; p < 3; ++p) {
        const int64_t send = send_us + p * 1000;
        const auto arrival = static_cast<int64_t>(send + (delay_ms + jitter_ms) * 1000);
        if (auto d = inter_arrival.OnPacket(send, arrival, 1200)) trendline.Update(*d);
      }
      send_us += 10'000;
    }
    return trendline.state();
  }
};

TEST(TrendlineEstimatorTest, TellsQueueingFromDrainingFromSteady) {
  struct Case {
    const char* name;
    double growth_ms;
    BandwidthUsage expected;
  } cases[] = {
      {"steady delay with jitter", 0.0, BandwidthUsage::kNormal},
      {"delay growing 2 ms a group", 2.0, BandwidthUsage::kOverusing},
      {"delay shrinking 2 ms a group", -2.0, BandwidthUsage::kUnderusing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DelayFeed feed;
    feed.delay_ms = 200;
    EXPECT_EQ(feed.Run(60, 0.0), BandwidthUsage::kNormal);
    EXPECT_EQ(feed.Run(30, c.growth_ms), c.expected);
  }
}

TEST(TrendlineEstimatorTest, PacketsSentWithinFiveMillisecondsFormOneGroup) {
  InterArrival ia;
  int deltas = 0;
  // Ten groups of four packets 1 ms apart, groups 20 ms apart: nine deltas between them.
  for (int g = 0; g < 10; ++g) {
    for (int p = 0; p < 4; ++p) {
      const int64_t send = g * 20'000 + p * 1000;
      if (auto d = ia.OnPacket(send, send + 30'000, 1000)) {
        ++deltas;
        EXPECT_DOUBLE_EQ(d->send_delta_ms, 20.0);
        EXPECT_DOUBLE_EQ(d->arrival_delta_ms, 20.0);
      }
    }
  }
  EXPECT_EQ(deltas, 8);  // the tenth group is not complete until a packet of an eleventh comes
}

TEST(AimdRateControlTest, DecreasesToWhatArrivedAndIncreasesEightPercentASecondFarFromIt) {
  AimdRateControl aimd;
  aimd.SetBounds({});
  aimd.SetEstimate(1'000'000, 0);
  int64_t now = 0;
  for (int i = 0; i < 10; ++i) aimd.Update(BandwidthUsage::kNormal, std::nullopt, now += 100'000);
  EXPECT_NEAR(aimd.estimate(), 1'080'000, 10'000);

  EXPECT_EQ(aimd.Update(BandwidthUsage::kOverusing, 900'000, now += 100'000), 765'000);
  // Still overusing a few milliseconds later: the next cut waits for a round trip.
  EXPECT_EQ(aimd.Update(BandwidthUsage::kOverusing, 800'000, now += 5'000), 765'000);
  EXPECT_EQ(aimd.Update(BandwidthUsage::kUnderusing, 800'000, now += 100'000), 765'000);

  // Near the capacity seen at the cut, growth is additive: about half a packet (here three
  // packets make a 30 fps frame, some 8.5 kbit each) per response time (100 ms round trip +
  // 100 ms), far below the 61 kbit/s a second that 8 % would be.
  aimd.Update(BandwidthUsage::kNormal, 800'000, now += 100'000);
  const int64_t before = aimd.estimate();
  for (int i = 0; i < 10; ++i) aimd.Update(BandwidthUsage::kNormal, 800'000, now += 100'000);
  EXPECT_NEAR(aimd.estimate() - before, 21'500, 1'500);
}

TEST(AimdRateControlTest, HoldsAtWhatTheLinkCarriedAtTheCutForAWhileThenProbesPastIt) {
  AimdRateControl aimd;
  aimd.SetBounds({});
  aimd.SetEstimate(1'000'000, 0);
  int64_t now = 1'000'000;
  aimd.Update(BandwidthUsage::kOverusing, 900'000, now);  // the link carried 900 kbit/s
  auto run = [&](int seconds) {
    for (int i = 0; i < seconds * 10; ++i) aimd.Update(BandwidthUsage::kNormal, 880'000, now += 100'000);
    return aimd.estimate();
  };
  EXPECT_EQ(run(15), 900'000);
  EXPECT_EQ(run(4), 900'000);  // 19 s after the cut
  EXPECT_GT(run(2), 900'000);  // probing
}

TEST(AimdRateControlTest, DoesNotRunAheadOfWhatIsSentNorPastTheCap) {
  AimdRateControl aimd;
  aimd.SetBounds({});
  aimd.SetEstimate(1'000'000, 0);
  int64_t now = 0;
  // An encoder that sends only 200 kbit/s: the estimate neither grows nor falls.
  for (int i = 0; i < 50; ++i) aimd.Update(BandwidthUsage::kNormal, 200'000, now += 100'000);
  EXPECT_EQ(aimd.estimate(), 1'000'000);

  aimd.SetBounds({.max_bps = 1'050'000});
  for (int i = 0; i < 50; ++i) aimd.Update(BandwidthUsage::kNormal, 1'000'000, now += 100'000);
  EXPECT_EQ(aimd.estimate(), 1'050'000);
  aimd.SetBounds({.max_bps = 500'000});
  EXPECT_EQ(aimd.estimate(), 500'000);
}

TEST(AckedBitrateEstimatorTest, FollowsTheAcknowledgedBytesWhateverTheReceiversClockOrigin) {
  // The feedback's reference time is signed: arrival times may well be negative.
  for (int64_t origin : {int64_t{0}, int64_t{-400'000'000'000}}) {
    SCOPED_TRACE(origin);
    AckedBitrateEstimator acked;
    int64_t t = origin;
    for (int i = 0; i < 50; ++i) acked.OnPacket(t += 10'000, 1000);  // 800 kbit/s for 0.5 s
    EXPECT_FALSE(acked.bitrate_bps());
    acked.OnPacket(t += 10'000, 1000);
    ASSERT_TRUE(acked.bitrate_bps());
    EXPECT_NEAR(*acked.bitrate_bps(), 800'000, 20'000);
    for (int i = 0; i < 300; ++i) acked.OnPacket(t += 10'000, 500);  // then 400 kbit/s for 3 s
    EXPECT_NEAR(*acked.bitrate_bps(), 400'000, 20'000);
  }
}

// A 1 Mbit/s link with 20 ms of delay, its queue, and feedback of what arrived every 50 ms.
struct LinkFeed {
  DelayBasedBwe bwe;
  int64_t now_us = 1'000'000;
  int64_t busy_until_us = 0;
  int64_t sequence = 0;
  std::vector<PacketResult> in_flight;
  int64_t lowest_estimate = INT64_MAX;
  bool overused = false;

  void Send(size_t packets) {
    for (size_t i = 0; i < packets; ++i) {
      busy_until_us = std::max(busy_until_us, now_us) + 1200 * 8;  // 1200 bytes at 1 Mbit/s
      in_flight.push_back({.sequence_number = ++sequence, .send_time_us = now_us, .size = 1200,
                           .received = true, .arrival_time_us = busy_until_us + 20'000});
    }
  }
  // A frame of `packets` every `interval` for `duration`.
  void Run(std::chrono::microseconds duration, size_t packets, std::chrono::microseconds interval) {
    const int64_t end = now_us + duration.count();
    int64_t next_frame = now_us;
    for (; now_us < end; now_us += 5'000) {
      if (packets > 0 && now_us >= next_frame) {
        Send(packets);
        next_frame += interval.count();
      }
      if (now_us % 50'000 != 0) continue;
      std::vector<PacketResult> arrived;
      while (!in_flight.empty() && in_flight.front().arrival_time_us <= now_us) {
        arrived.push_back(in_flight.front());
        in_flight.erase(in_flight.begin());
      }
      if (arrived.empty()) continue;
      lowest_estimate = std::min(lowest_estimate, bwe.OnFeedback(arrived, now_us));
      overused = overused || bwe.usage() == BandwidthUsage::kOverusing;
    }
  }
};

TEST(DelayBasedBweTest, ASenderThatPausesKeepsItsAcknowledgedRateAndACutStaysNearTheLink) {
  using namespace std::chrono_literals;
  LinkFeed link;
  link.bwe.SetBounds({});
  link.bwe.SetEstimate(900'000, link.now_us);
  link.Run(3s, 3, 40ms);     // 720 kbit/s: no queue
  link.Run(100ms, 2, 5ms);   // a 48 kB key frame paced at 3.84 Mbit/s: 380 ms of queue
  link.Run(1s, 0, 1s);       // then nothing at all
  ASSERT_TRUE(link.bwe.acked_bitrate_bps());
  EXPECT_GT(*link.bwe.acked_bitrate_bps(), 800'000);
  // The next frame queues the same way and the estimate is cut, to 0.85 of what the link carried,
  // not of the little that arrived since the pause.
  link.overused = false;
  link.lowest_estimate = INT64_MAX;
  link.Run(100ms, 2, 5ms);
  link.Run(400ms, 0, 1s);
  EXPECT_TRUE(link.overused);
  EXPECT_GE(link.lowest_estimate, 700'000);
}

TEST(LossBasedBweTest, DecreasesAboveTenPercentHoldsBetweenAndGrowsBelowTwo) {
  struct Case {
    double fraction;
    int64_t ceiling;
    int64_t expected;
  } cases[] = {
      {0.20, 5'000'000, 900'000},    // cut by half the loss
      {0.11, 5'000'000, 945'000},
      {0.10, 5'000'000, 1'000'000},  // 2..10 %: hold
      {0.05, 5'000'000, 1'000'000},
      {0.02, 5'000'000, 1'000'000},
      {0.01, 5'000'000, 1'081'000},  // one second of 8 % growth (and 1 kbit/s)
      {0.00, 1'020'000, 1'020'000},  // growth stops at the delay-based estimate
      {0.00, 800'000, 1'000'000},    // which does not pull it down
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fraction);
    LossBasedBwe loss;
    loss.SetBounds({});
    loss.SetEstimate(1'000'000, 0);
    EXPECT_EQ(loss.OnLossReport(c.fraction, c.ceiling, 1'000'000), c.expected);
  }
}

TEST(LossBasedBweTest, CutsAtMostOncePerRoundTripAndThreeHundredMilliseconds) {
  LossBasedBwe loss;
  loss.SetBounds({});
  loss.SetRtt(100);
  loss.SetEstimate(1'000'000, 0);
  EXPECT_EQ(loss.OnLossReport(0.2, 0, 1'000'000), 900'000);
  EXPECT_EQ(loss.OnLossReport(0.2, 0, 1'350'000), 900'000);
  EXPECT_EQ(loss.OnLossReport(0.2, 0, 1'400'000), 810'000);
  loss.SetBounds({.min_bps = 850'000});
  EXPECT_EQ(loss.OnLossReport(0.5, 0, 3'000'000), 850'000);
}

}  // namespace
}  // namespace lumeric
