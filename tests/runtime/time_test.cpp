/*
 * Checks the time layer: saturating Instant arithmetic, the wall clock, sleeps on real and paused
 * clocks, timeouts and intervals. On a paused runtime virtual time jumps to the next timer when
 * the tasks are idle, so exact equality is tested there, while the real clock is held only to
 * lower bounds. The interval tests replay a late consumer and compare the tick times with the
 * expected grid.
 */
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include <vector>

#include "runtime/task.h"
#include "runtime/time.h"
#include "runtime/notify.h"
#include "runtime_test_util.h"

namespace velmora::runtime {
namespace {

using testing::Probe;

TEST(Instant, DifferencesAndSumsSaturate) {
  Instant a = Instant::now();
  Instant b = a + 5ms;
  EXPECT_EQ(b.duration_since(a), 5ms);
  EXPECT_EQ(a.duration_since(b), Duration::zero());
  EXPECT_EQ(a - b, Duration::zero());
  EXPECT_GT(a + Duration::max(), b);
  // a and b are 5 ms apart, yet both sums are clamped to the same upper limit, so they compare
  // equal instead of wrapping round.
  EXPECT_EQ(a + Duration::max(), b + Duration::max());
  EXPECT_LT(a - Duration::max(), a);
  EXPECT_EQ((a - Duration::max()) - Duration::max(), a - Duration::max() - Duration::max());
}

TEST(WallClock, MillisecondsAndMicrosecondsAgree) {
  auto ms = wall_clock_ms();
  auto us = wall_clock_us();
  EXPECT_GT(ms, 1'600'000'000'000);  // after 2020
  // The milliseconds are read first, so they can't exceed the later microsecond reading unless the
  // clock is set back between the two. The next check leaves up to a second for a delay between
  // the calls.
  EXPECT_LE(ms, us / 1000);
  EXPECT_LT(us / 1000 - ms, 1000);
}

TEST(PausedClock, LongSleepsTakeNoRealTime) {
  auto rt = testing::paused_runtime();
  auto real_start = std::chrono::steady_clock::now();
  rt->block_on([]() -> Task<void> {
    EXPECT_TRUE(is_paused());
    for (Duration d : {Duration(50ms), Duration(150ms), Duration(5s), Duration(10s), Duration(12s), Duration(15s)}) {
      Instant start = Instant::now();
      co_await sleep(d);
      EXPECT_EQ(start.elapsed(), d);
    }
  }());
  // The sleeps add up to 42.2 s of virtual time; the steady clock, which pausing doesn't affect,
  // must show less than 2 s.
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(2));
}

TEST(PausedClock, AdvanceFiresDueTimersOnly) {
  auto rt = testing::paused_runtime();
  rt->block_on([]() -> Task<void> {
    auto h = spawn([]() -> Task<void> { co_await sleep(10s); }());
    // Stops 1 ms short of the 10 s timer, so the task must still be waiting; the next advance
    // reaches the deadline exactly.
    co_await advance(9999ms);
    EXPECT_FALSE(h.is_finished());
    co_await advance(1ms);
    EXPECT_TRUE(h.is_finished());
  }());
}

TEST(PausedClock, PauseOnlyOnACurrentThreadRuntime) {
  auto rt = testing::threaded_runtime(1);
  rt->block_on([]() -> Task<void> {
    EXPECT_THROW(pause(), std::logic_error);
    EXPECT_FALSE(is_paused());
    co_return;
  }());
  auto ct = testing::build(Runtime::Builder::current_thread());
  ct->block_on([]() -> Task<void> {
    EXPECT_FALSE(is_paused());
    // Pausing also works from inside a running current-thread runtime, and the hour below then
    // passes in virtual time.
    pause();
    Instant t = Instant::now();
    co_await sleep(1h);
    EXPECT_EQ(t.elapsed(), 1h);
  }());
}

TEST(RealClock, SleepWaitsAtLeastItsDuration) {
  auto rt = testing::threaded_runtime(2);
  rt->block_on([]() -> Task<void> {
    auto start = Instant::now();
    co_await sleep(20ms);
    // A real sleep may overrun through scheduling, so there is no upper bound to check.
    EXPECT_GE(start.elapsed(), 20ms);
    auto h = spawn([]() -> Task<Duration> {
      auto s = Instant::now();
      co_await sleep_until(s + 10ms);
      co_return s.elapsed();
    }());
    EXPECT_GE((co_await h.join()).value(), 10ms);
  }());
}

// An operation that never completes unless cancelled.
Task<int> hung(Probe::Guard g) {
  auto keep = std::move(g);
  // Local to this frame, so no other code can notify it and the wait ends only by cancellation.
  Notify never;
  co_await never.wait();
  co_return 0;
}

TEST(Timeout, AbandonsAHungOperation) {
  Probe probe;
  auto rt = testing::paused_runtime();
  rt->block_on([](Probe probe) -> Task<void> {
    Instant start = Instant::now();
    auto r = co_await timeout(12s, hung(probe.guard()));
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "deadline has elapsed");
    EXPECT_EQ(start.elapsed(), 12s);
    EXPECT_EQ(probe.count(), 0);  // the inner operation was unwound
  }(probe));
}

TEST(Timeout, ValueInTimeAndReadyAtTheDeadline) {
  auto rt = testing::paused_runtime();
  rt->block_on([]() -> Task<void> {
    auto quick = co_await timeout(1s, []() -> Task<int> {
      // Ends 1 ms before the limit, so the value must win over the deadline.
      co_await sleep(999ms);
      co_return 4;
    }());
    EXPECT_TRUE(quick.ok());
    EXPECT_EQ(quick.value(), 4);
    // Ready at once with a limit already over: the task is looked at first.
    auto ready = co_await timeout(0ms, []() -> Task<int> { co_return 5; }());
    EXPECT_TRUE(ready.ok());
    EXPECT_EQ(ready.value(), 5);
    auto v = co_await timeout(1s, []() -> Task<void> { co_return; }());
    EXPECT_TRUE(v.ok());
    // An exception from the task passes through.
    bool thrown = false;
    try {
      co_await timeout(1s, []() -> Task<void> {
        throw std::runtime_error("inner");
        co_return;
      }());
    } catch (const std::runtime_error&) {
      thrown = true;
    }
    EXPECT_TRUE(thrown);
  }());
}

// Ticks at t = 0, then the task is busy for 130 ms, then it collects four more ticks.
std::vector<Duration> ticks_after_a_late_start(MissedTickBehavior behavior) {
  auto rt = testing::paused_runtime();
  return rt->block_on([](MissedTickBehavior behavior) -> Task<std::vector<Duration>> {
    Instant start = Instant::now();
    // The grid is 0, 50, 100, 150, 200 ms and so on. After the busy stretch the clock stands at
    // 130 ms, with the ticks for 50 and 100 overdue.
    Interval iv(50ms, behavior);
    std::vector<Duration> out;
    Instant first = co_await iv.tick();
    out.push_back(first - start);
    co_await sleep(130ms);
    for (int i = 0; i < 4; ++i) {
      co_await iv.tick();
      // Records when the tick was delivered, not the instant it returns, so that late ticks show
      // up as late.
      out.push_back(Instant::now() - start);
    }
    co_return out;
  }(behavior));
}

TEST(Interval, SkipMovesToTheNextGridPointBurstCatchesUp) {
  using D = std::vector<Duration>;
  // Burst delivers both overdue ticks at 130 ms, then goes on with 150 and 200.
  EXPECT_EQ(ticks_after_a_late_start(MissedTickBehavior::Burst), (D{0ms, 130ms, 130ms, 150ms, 200ms}));
  // Skip delivers a single late tick at 130 ms, drops the other overdue one and rejoins the grid
  // at 150.
  EXPECT_EQ(ticks_after_a_late_start(MissedTickBehavior::Skip), (D{0ms, 130ms, 150ms, 200ms, 250ms}));
}

TEST(Interval, TickIsCancellationSafeAndResetMovesTheGrid) {
  auto rt = testing::paused_runtime();
  rt->block_on([]() -> Task<void> {
    Instant start = Instant::now();
    Interval iv(100ms);
    co_await iv.tick();
    // Gives up at 40 ms while the tick due at 100 ms is pending. The abandoned wait must not use
    // that tick up, so the next call still returns 100 ms.
    auto missed = co_await timeout(40ms, iv.tick());
    EXPECT_FALSE(missed.ok());
    Instant t = co_await iv.tick();
    EXPECT_EQ(t - start, 100ms);
    co_await sleep(30ms);
    // The clock is at 130 ms here, and reset starts a full period from now: the next tick is due
    // at 230 ms and not at 200.
    iv.reset();
    t = co_await iv.tick();
    EXPECT_EQ(t - start, 230ms);
  }());
}

}  // namespace
}  // namespace velmora::runtime
