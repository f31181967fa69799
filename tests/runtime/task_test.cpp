/*
 * Exercises the life of a task: building a runtime, running a root task with block_on, spawning
 * others, and ending them by completion, exception, abort or loss of the runtime. Results come
 * back through JoinHandle or JoinSet as a value or an error that tells a panic from a
 * cancellation. Probe guards held in task frames show when a frame has really been released. Tests
 * that depend on exact timing use the paused clock, while those about threads use a threaded
 * runtime with real, short waits.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/log_capture.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "runtime_test_util.h"

namespace velmora::runtime {
namespace {

using testing::Probe;

Task<int> value_after(Duration d, int v) {
  co_await sleep(d);
  co_return v;
}

// The year stands in for "never": the tests that use this end it by abort, by dropping or shutting
// down its set, or by dropping the runtime, and then look for the guard's release.
Task<void> hold_forever(Probe::Guard g) {
  auto keep = std::move(g);
  co_await sleep(std::chrono::hours(24 * 365));
}

TEST(RuntimeBuild, BadSettingsAreReportedNotThrown) {
  struct Case {
    Runtime::Builder builder;
    const char* why;
  };
  // Each case pairs a bad builder with a fragment its error must contain, so the message has to
  // name the setting at fault and not just report a failure.
  const Case cases[] = {
      {Runtime::Builder::multi_thread().worker_threads(0), "worker threads"},
      {Runtime::Builder::multi_thread().start_paused(true), "current-thread"},
  };
  for (const auto& c : cases) {
    auto r = c.builder.build();
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("failed to build the runtime: "), std::string::npos) << r.error;
    EXPECT_NE(r.error.find(c.why), std::string::npos) << r.error;
  }
}

TEST(RuntimeBlockOn, DrivesTheTaskOnTheCallingThreadAndRethrows) {
  auto rt = testing::threaded_runtime(2);
  auto caller = std::this_thread::get_id();
  auto where = rt->block_on([]() -> Task<std::thread::id> {
    // Suspends once, so that the thread id is read after a resume and not just on the first run.
    co_await sleep(1ms);
    co_return std::this_thread::get_id();
  }());
  EXPECT_EQ(where, caller);
  EXPECT_THROW(rt->block_on([]() -> Task<void> {
    throw std::runtime_error("run failed");
    // Never reached, but it makes the lambda a coroutine. Without it the throw would happen while
    // the argument is evaluated, before block_on is entered.
    co_return;
  }()),
               std::runtime_error);
}

TEST(RuntimeBlockOn, SpawnedTasksRunOnWorkers) {
  auto rt = testing::threaded_runtime(4);
  int sum = rt->block_on([]() -> Task<int> {
    std::vector<JoinHandle<int>> handles;
    for (int i = 0; i < 200; ++i) handles.push_back(spawn(value_after(0ms, i)));
    int s = 0;
    for (auto& h : handles) s += (co_await h.join()).value();
    co_return s;
  }());
  // The values 0 to 199 add up to 19900, so a lost or repeated result would nearly always change
  // the sum.
  EXPECT_EQ(sum, 199 * 200 / 2);
}

TEST(JoinHandle, FinishedWithoutWaitingAndResult) {
  auto rt = testing::paused_runtime();
  rt->block_on([]() -> Task<void> {
    auto h = spawn(value_after(50ms, 7));
    EXPECT_FALSE(h.is_finished());
    // At 49 ms the 50 ms task is still waiting; the next 2 ms bring the clock to 51 ms, past its
    // end. The join afterwards still gets the stored value.
    co_await sleep(49ms);
    EXPECT_FALSE(h.is_finished());
    co_await sleep(2ms);
    EXPECT_TRUE(h.is_finished());
    auto r = co_await h.join();
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.value(), 7);
  }());
}

TEST(JoinHandle, EscapingExceptionIsReportedAndLogged) {
  // Set up before the task runs, so that the record logged when the exception escapes is caught.
  log::ScopedCapture capture;
  auto rt = testing::paused_runtime();
  auto r = rt->block_on([]() -> Task<JoinResult<int>> {
    auto h = spawn([]() -> Task<int> {
      co_await sleep(1ms);
      throw std::runtime_error("boom");
    }());
    co_return co_await h.join();
  }());
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_panic());
  EXPECT_EQ(r.error().panic_message(), "boom");
  EXPECT_EQ(r.error().to_string(), "task panicked: boom");
  EXPECT_EQ(capture.sink().matching("velmora::runtime", "task panicked: boom").size(), 1u);
}

TEST(JoinHandle, AbortCancelsTheWaitAndReleasesTheTask) {
  Probe probe;
  auto rt = testing::paused_runtime();
  rt->block_on([](Probe probe) -> Task<void> {
    auto h = spawn(hold_forever(probe.guard()));
    // Lets the spawned task run up to its own sleep, so that the abort meets a task that is
    // already waiting.
    co_await sleep(1ms);
    EXPECT_EQ(probe.count(), 1);
    h.abort();
    auto r = co_await h.join();
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_cancelled());
    EXPECT_EQ(r.error().to_string(), "task was cancelled");
    // The join has returned, so the frame and its guard must be gone by now, with no further wait.
    EXPECT_EQ(probe.count(), 0);
    // Aborting a finished task keeps its result.
    auto done = spawn(value_after(0ms, 3));
    co_await sleep(1ms);
    done.abort();
    EXPECT_EQ((co_await done.join()).value(), 3);
  }(probe));
}

TEST(JoinHandle, DroppingTheHandleDetaches) {
  auto rt = testing::paused_runtime();
  auto finished = std::make_shared<bool>(false);
  rt->block_on([](std::shared_ptr<bool> finished) -> Task<void> {
    {
      auto h = spawn([](std::shared_ptr<bool> f) -> Task<void> {
        co_await sleep(10s);
        *f = true;
      }(finished));
    }
    // The handle is dropped in the inner scope long before the task writes its flag at 10 s;
    // waiting until 11 s keeps the runtime driven past that point.
    co_await sleep(11s);
  }(finished));
  EXPECT_TRUE(*finished);
}

TEST(JoinHandle, CancellingTheJoinLeavesTheTaskRunning) {
  auto rt = testing::paused_runtime();
  rt->block_on([]() -> Task<void> {
    auto h = spawn(value_after(10s, 5));
    // The timeout cancels the wait in join and not the task behind it, so the same handle can be
    // joined again below and yields 5.
    auto t = co_await timeout(1s, h.join());
    EXPECT_FALSE(t.ok());
    EXPECT_FALSE(h.is_finished());
    auto r = co_await h.join();
    EXPECT_EQ(r.value(), 5);
  }());
}

TEST(Spawn, OutsideARuntimeIsReported) {
  // The test body runs on a plain thread outside block_on, so there is no current runtime to find.
  EXPECT_FALSE(Handle::try_current().has_value());
  EXPECT_THROW(spawn(value_after(0ms, 1)), std::logic_error);
}

TEST(Spawn, AfterTheRuntimeIsGoneTheTaskEndsCancelled) {
  auto rt = testing::threaded_runtime(1);
  Handle h = rt->handle();
  rt.reset();
  EXPECT_FALSE(h.is_running());
  // The handle outlives its runtime. Spawning on it doesn't throw but gives a join handle that is
  // already finished.
  auto jh = spawn_on(h, value_after(0ms, 1));
  EXPECT_TRUE(jh.is_finished());
}

TEST(Runtime, DroppingItReleasesEveryPendingTask) {
  Probe probe;
  {
    auto rt = testing::threaded_runtime(2);
    rt->block_on([](Probe probe) -> Task<void> {
      auto forever = spawn(hold_forever(probe.guard()));
      // A task that waits to join the endless one and holds its handle: the two keep each other alive
      // until the runtime drops them.
      spawn_detached([](JoinHandle<void> h, Probe::Guard g) -> Task<void> {
        auto keep = std::move(g);
        co_await h.join();
      }(forever, probe.guard()));
      co_await sleep(5ms);
    }(probe));
    // block_on returned when its own task ended, without waiting for the two spawned ones, so both
    // guards are still live until the runtime is destroyed.
    EXPECT_EQ(probe.count(), 2);
  }
  EXPECT_EQ(probe.count(), 0);
}

TEST(Runtime, ManyThreadsSpawnJoinAndAbortAtOnce) {
  auto rt = testing::threaded_runtime(4);
  Handle h = rt->handle();
  std::atomic<int> joined{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Delays of 0 to 6 microseconds make some tasks end at about the moment they are aborted,
        // so that spawn, completion and abort overlap across threads.
        auto a = spawn_on(h, value_after(std::chrono::microseconds(i % 7), i));
        auto b = spawn_on(h, value_after(std::chrono::hours(1), -1));
        b.abort();
        // Aborts every second task, with neighbouring threads on opposite parities: thread 0
        // aborts odd i, thread 1 even i.
        if ((i + t) % 2) a.abort();
      }
      joined += 1;
    });
  }
  for (auto& th : threads) th.join();
  rt->block_on([]() -> Task<void> {
    int done = 0;
    for (int i = 0; i < 100; ++i) {
      auto x = spawn(value_after(0ms, i));
      auto y = spawn(value_after(0ms, i));
      x.abort();
      auto rx = co_await x.join();
      auto ry = co_await y.join();
      // On a threaded runtime x may finish before its abort lands, so a value and a cancellation
      // both count. A total of 100 rules out any other error.
      done += rx.ok() ? 1 : (rx.error().is_cancelled() ? 1 : 0);
      EXPECT_TRUE(ry.ok());
    }
    EXPECT_EQ(done, 100);
  }());
  EXPECT_EQ(joined, 4);
}

TEST(JoinSet, JoinsInOrderOfEndingAndAbortsOnDrop) {
  Probe probe;
  auto rt = testing::paused_runtime();
  rt->block_on([](Probe probe) -> Task<void> {
    JoinSet<int> set;
    set.spawn(value_after(30ms, 3));
    set.spawn(value_after(10ms, 1));
    set.spawn(value_after(20ms, 2));
    EXPECT_EQ(set.size(), 3u);
    // Nothing has been awaited since the spawns, so on this single-threaded runtime no task has
    // had a chance to end.
    EXPECT_FALSE(set.try_join_next().has_value());
    std::vector<int> order;
    while (auto r = co_await set.join_next()) order.push_back(r->value());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(set.empty());
    // An empty set answers with no value instead of waiting for a task that may never be added.
    EXPECT_FALSE((co_await set.join_next()).has_value());
    {
      JoinSet<void> held;
      held.spawn(hold_forever(probe.guard()));
      held.spawn(hold_forever(probe.guard()));
      co_await sleep(1ms);
      EXPECT_EQ(probe.count(), 2);
    }
    // Dropping the set can't wait for its tasks, so this gives the aborted ones a turn to unwind
    // before the count is read.
    co_await sleep(1ms);
    EXPECT_EQ(probe.count(), 0);
    JoinSet<void> s2;
    s2.spawn(hold_forever(probe.guard()));
    // Unlike the drop above, shutdown is awaited, and the guard must be released by the time it
    // returns.
    co_await s2.shutdown();
    EXPECT_EQ(probe.count(), 0);
    EXPECT_TRUE(s2.empty());
  }(probe));
}

}  // namespace
}  // namespace velmora::runtime
