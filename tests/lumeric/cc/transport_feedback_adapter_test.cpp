#include "lumeric/cc/transport_feedback_adapter.h"

#include <gtest/gtest.h>

namespace lumeric {
namespace {

TransportFeedback Feedback(int64_t reference_us, std::vector<std::pair<uint16_t, int64_t>> packets) {
  // Each pair: sequence number and arrival delta in µs, or -1 for not received.
  TransportFeedback fb;
  fb.reference_time_us = reference_us;
  fb.base_sequence = packets.empty() ? 0 : packets.front().first;
  for (auto [seq, delta] : packets) {
    fb.packets.push_back({.sequence_number = seq, .received = delta >= 0, .arrival_delta_us = std::max<int64_t>(delta, 0)});
  }
  return fb;
}

TEST(TransportFeedbackAdapterTest, MatchesSixteenBitNumbersAcrossTheWrap) {
  TransportFeedbackAdapter adapter;
  // Unwrapped numbers 65534..65537 go out as 65534, 65535, 0, 1.
  for (int64_t seq = 65534; seq <= 65537; ++seq) adapter.OnPacketSent(seq, seq * 10, 100 + seq % 7);
  EXPECT_EQ(adapter.Unwrap(1), 65537);
  EXPECT_EQ(adapter.Unwrap(65535), 65535);

  const auto results = adapter.OnFeedback(Feedback(64'000, {{65534, 500}, {65535, 1000}, {0, -1}, {1, 250}}));
  ASSERT_EQ(results.size(), 4u);
  const int64_t expected_arrivals[] = {64'500, 65'500, 0, 65'750};
  for (size_t i = 0; i < 4; ++i) {
    const int64_t seq = 65534 + static_cast<int64_t>(i);
    EXPECT_EQ(results[i].sequence_number, seq);
    EXPECT_EQ(results[i].send_time_us, seq * 10);
    EXPECT_EQ(results[i].size, static_cast<size_t>(100 + seq % 7));
    EXPECT_EQ(results[i].received, i != 2);
    if (results[i].received) {
      EXPECT_EQ(results[i].arrival_time_us, expected_arrivals[i]);
    }
  }
}

TEST(TransportFeedbackAdapterTest, ReportsEachPacketOnceAndALateArrivalAsRecovered) {
  TransportFeedbackAdapter adapter;
  for (int64_t seq = 1; seq <= 3; ++seq) adapter.OnPacketSent(seq, seq, 1000);

  auto first = adapter.OnFeedback(Feedback(0, {{1, 100}, {2, -1}, {3, 100}}));
  ASSERT_EQ(first.size(), 3u);
  EXPECT_FALSE(first[1].received);

  // The same packets again, number 2 now received; 9 was never sent (or is long forgotten).
  auto second = adapter.OnFeedback(Feedback(0, {{1, 100}, {2, 300}, {3, 100}, {9, 100}}));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].sequence_number, 2);
  EXPECT_TRUE(second[0].received);
  EXPECT_TRUE(second[0].recovered);

  // Lost again after having arrived says nothing new.
  EXPECT_TRUE(adapter.OnFeedback(Feedback(0, {{2, -1}})).empty());
}

TEST(TransportFeedbackAdapterTest, ArrivalTimesRunOnWhenTheReferenceTimeWraps) {
  TransportFeedbackAdapter adapter;
  adapter.OnPacketSent(1, 0, 100);
  adapter.OnPacketSent(2, 1000, 100);
  // The 24-bit reference time (64 ms units, read as signed) goes from its highest value to its
  // lowest: 64 ms later, not 12 days earlier.
  const int64_t highest = ((int64_t{1} << 23) - 1) * 64'000;
  const int64_t lowest = -(int64_t{1} << 23) * 64'000;
  const auto a = adapter.OnFeedback(Feedback(highest, {{1, 0}}));
  const auto b = adapter.OnFeedback(Feedback(lowest, {{2, 0}}));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].arrival_time_us - a[0].arrival_time_us, 64'000);
}

}  // namespace
}  // namespace lumeric
