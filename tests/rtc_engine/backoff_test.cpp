// The jittered back-off between recovery attempts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>

#include "rtc_engine/backoff.h"

namespace velmora::rtc_engine {
namespace {

using std::chrono::milliseconds;

TEST(ReconnectBackoff, BoundDoublesFrom300msUpTo7s) {
  const std::pair<std::uint32_t, long> cases[] = {{0, 300},  {1, 300},  {2, 600},   {3, 1200},
                                                  {4, 2400}, {5, 4800}, {6, 7000},  {10, 7000},
                                                  {54, 7000}, {55, 7000}, {64, 7000}, {UINT32_MAX, 7000}};
  for (auto [attempt, bound] : cases) EXPECT_EQ(reconnect_backoff_bound(attempt).count(), bound) << attempt;
}

TEST(ReconnectBackoff, DelayIsTheClockReadingModuloTheBoundPlusOne) {
  EXPECT_EQ(reconnect_backoff_at(1, 0), milliseconds(0));
  EXPECT_EQ(reconnect_backoff_at(1, 300), milliseconds(300));
  EXPECT_EQ(reconnect_backoff_at(1, 301), milliseconds(0));
  EXPECT_EQ(reconnect_backoff_at(6, 999'999'999), milliseconds(999'999'999 % 7001));
  EXPECT_EQ(reconnect_backoff_at(0, 12'345), reconnect_backoff_at(1, 12'345));
  // The same clock reading gives the same delay.
  EXPECT_EQ(reconnect_backoff_at(4, 777'777), reconnect_backoff_at(4, 777'777));
}

TEST(ReconnectBackoff, ManyDrawsStayWithinTheirBoundAndSpreadOverIt) {
  for (std::uint32_t attempt = 1; attempt <= kMaxReconnectAttempts; ++attempt) {
    const auto bound = reconnect_backoff_bound(attempt);
    std::set<long> seen;
    for (int i = 0; i < 20000; ++i) {
      const auto d = reconnect_backoff(attempt);
      ASSERT_GE(d.count(), 0);
      ASSERT_LE(d, bound) << "attempt " << attempt;
      seen.insert(d.count());
    }
    // The wall clock's nanoseconds move between calls, so the draws are not stuck on one value.
    EXPECT_GT(seen.size(), 10u) << "attempt " << attempt;
  }
  // Over the whole second every delay from 0 to the bound comes up.
  std::set<long> all;
  for (std::uint32_t ns = 0; ns < 1'000'000; ns += 7) all.insert(reconnect_backoff_at(2, ns).count());
  EXPECT_EQ(all.size(), 601u);
}

}  // namespace
}  // namespace velmora::rtc_engine
