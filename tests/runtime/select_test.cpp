/*
 * Races coroutine branches through select and checks which one wins, what value or exception comes
 * back, and what becomes of the losers. The tests drive lambda coroutines with block_on, on a
 * paused runtime, a threaded one or both. Branches made with `after` hold a Probe guard in their
 * frame, so the probe's count tells whether a losing branch is still alive. On the paused clock an
 * hour-long loser costs no real time, and elapsed times can be compared exactly.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "runtime/mpsc.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "runtime_test_util.h"

namespace velmora::runtime {
namespace {

using testing::Probe;

Task<int> ready(int v) { co_return v; }

// The guard ends up in a local of the frame and the moved-from parameter no longer counts, so the
// probe drops by one when this frame is destroyed, whether it finished or was cancelled.
Task<int> after(Duration d, int v, Probe::Guard g) {
  auto keep = std::move(g);
  co_await sleep(d);
  co_return v;
}

TEST(Select, PicksAmongReadyBranchesFairly) {
  // The unary plus turns the lambda into a function pointer, the type paused_runtime decays to, so
  // that both fit in one initializer list.
  for (auto make : {testing::paused_runtime, +[] { return testing::threaded_runtime(2); }}) {
    auto rt = make();
    int first = rt->block_on([]() -> Task<int> {
      int n = 0;
      for (int i = 0; i < 10000; ++i) {
        auto r = co_await select(ready(0), ready(1));
        if (r.index() == 0) {
          ++n;
          EXPECT_EQ(r.get<0>(), 0);
        } else {
          EXPECT_EQ(r.get<1>(), 1);
        }
      }
      co_return n;
    }());
    // With even, independent picks the mean is 5000 and the standard deviation 50, so these bounds
    // lie ten deviations out and chance failures are negligible.
    EXPECT_GE(first, 4500);
    EXPECT_LE(first, 5500);
  }
}

// Two receives that are both ready: the winner takes its value, the loser's stays queued for the
// next receive, on either runtime.
TEST(Select, OfReceivesReadyAtOnceOnlyTheWinnerTakesItsValue) {
  for (auto make : {testing::paused_runtime, +[] { return testing::threaded_runtime(2); }}) {
    auto rt = make();
    rt->block_on([]() -> Task<void> {
      auto [tx_a, rx_a] = mpsc::unbounded_channel<int>();
      auto [tx_b, rx_b] = mpsc::unbounded_channel<int>();
      int lost = 0;
      for (int i = 0; i < 500; ++i) {
        tx_a.send(i);
        tx_b.send(-i);
        auto r = co_await select(rx_a.recv(), rx_b.recv());
        auto& left = r.index() == 0 ? rx_b : rx_a;
        auto queued = left.try_recv();
        if (!std::holds_alternative<int>(queued)) ++lost;
        // Empties the loser's channel so that the next round again starts with exactly one value
        // in each.
        while (std::holds_alternative<int>(left.try_recv())) {
        }
      }
      EXPECT_EQ(lost, 0) << "values taken by a losing receive";
    }());
  }
}

TEST(Select, FirstToEndWinsAndLosersAreReleasedBeforeItReturns) {
  Probe probe;
  auto rt = testing::paused_runtime();
  rt->block_on([](Probe probe) -> Task<void> {
    Instant start = Instant::now();
    auto r = co_await select(after(1h, 1, probe.guard()), after(150ms, 2, probe.guard()),
                             after(5s, 3, probe.guard()));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(r.get<1>(), 2);
    EXPECT_EQ(start.elapsed(), 150ms);
    // Read with no wait after select, so the losers' frames must already be gone when it returns.
    EXPECT_EQ(probe.count(), 0);
    // A branch of void: its value is monostate.
    auto v = co_await select(sleep(1s), after(2s, 9, probe.guard()));
    EXPECT_EQ(v.index(), 0u);
  }(probe));
}

TEST(Select, DisabledBranchesNeverRun) {
  auto rt = testing::paused_runtime();
  rt->block_on([]() -> Task<void> {
    Probe spare;
    bool ran = false;
    auto mark = [](bool& r) -> Task<int> {
      r = true;
      co_return 1;
    };
    auto r = co_await select(branch_if(false, mark(ran)), after(1s, 2, spare.guard()));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_FALSE(ran);
    // With every branch disabled nothing could ever finish, so select returns an empty result
    // instead of waiting.
    auto none = co_await select(branch_if(false, ready(1)), branch_if(false, ready(2)));
    EXPECT_TRUE(none.none());
    EXPECT_EQ(none.index(), (Selected<int, int>::npos));
  }());
}

TEST(Select, ExceptionOfTheWinnerIsRethrown) {
  auto rt = testing::paused_runtime();
  rt->block_on([]() -> Task<void> {
    Probe spare;
    auto fails = []() -> Task<int> {
      co_await sleep(1ms);
      throw std::runtime_error("branch failed");
    };
    EXPECT_THROW(co_await select(fails(), after(1s, 1, spare.guard())), std::runtime_error);
  }());
}

TEST(Select, AbortingTheTaskInSelectCancelsEveryBranch) {
  Probe probe;
  auto rt = testing::threaded_runtime(2);
  rt->block_on([](Probe probe) -> Task<void> {
    // The probe is a parameter because parameters are copied into the coroutine's frame; a capture
    // would die with the lambda object at the end of this statement, while the task runs on.
    auto h = spawn([](Probe probe) -> Task<void> {
      co_await select(after(1h, 1, probe.guard()), after(2h, 2, probe.guard()));
    }(probe));
    while (probe.count() < 2) co_await sleep(1ms);
    // The guards are made inside the spawned task's body, so a count of 2 shows that it has
    // reached its select.
    h.abort();
    auto r = co_await h.join();
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(probe.count(), 0);
  }(probe));
}

}  // namespace
}  // namespace velmora::runtime
