#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/event_loop.h"
#include "runtime/log_capture.h"
#include "runtime/mpsc.h"
#include "runtime/notify.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "runtime_test_util.h"

namespace velmora::runtime {
namespace {

constexpr std::string_view kLoopTarget = "velmora::runtime::event_loop_test";
constexpr SlowHandler kSlow{kLoopTarget, "test_event is taking too much time: "};

Task<void> runs_for(Duration d) { co_await sleep(d); }
Task<void> throws_after(Duration d) {
  co_await sleep(d);
  throw std::runtime_error("boom");
}

// The slow line comes once, at 10 s, however long the handler runs after that; its text is made only
// for that line. The wait always lasts as long as the handler.
TEST(RunWatched, WritesTheSlowLineOnceAndMakesItsTextOnlyForIt) {
  struct Case {
    Duration runs;
    log::Level sink_level;
    std::size_t lines;
    int texts_made;
  };
  for (const Case c : {Case{25s, log::Level::Trace, 1, 1}, Case{9s, log::Level::Trace, 0, 0},
                       Case{11s, log::Level::Error, 1, 1}, Case{25s, log::Level::Warn, 1, 1}}) {
    auto rt = testing::paused_runtime();
    rt->block_on([c]() -> Task<void> {
      log::ScopedCapture capture(c.sink_level);
      int texts_made = 0;
      const auto start = Instant::now();
      auto watched = run_watched(runs_for(c.runs), kSlow, [&] {
        ++texts_made;
        return std::string("Leave(..)");
      });
      co_await std::move(watched);
      EXPECT_EQ(Instant::now() - start, c.runs);
      EXPECT_EQ(capture.sink().matching(kLoopTarget, "test_event is taking too much time: Leave(..)").size(), c.lines);
      EXPECT_EQ(capture.sink().records().size(), c.lines);
      EXPECT_EQ(texts_made, c.texts_made);
    }());
  }
  // No sink, no line and no text.
  auto rt = testing::paused_runtime();
  rt->block_on([]() -> Task<void> {
    int texts_made = 0;
    auto watched = run_watched(runs_for(25s), kSlow, [&] {
      ++texts_made;
      return std::string();
    });
    co_await std::move(watched);
    EXPECT_EQ(texts_made, 0);
  }());
}

TEST(RunWatched, AHandlerThatThrowsEndsTheWaitAndIsFatalOnlyWhenAskedFor) {
  auto rt = testing::paused_runtime();
  rt->block_on([]() -> Task<void> {
    log::ScopedCapture capture;
    const auto start = Instant::now();
    auto ignoring = run_watched(throws_after(1s), kSlow, [] { return std::string(); });
    co_await std::move(ignoring);
    EXPECT_EQ(Instant::now() - start, 1s);
    std::string fatal;
    try {
      auto watched = run_watched(throws_after(1s), kSlow, [] { return std::string(); }, HandlerEnd::PanicIsFatal);
      co_await std::move(watched);
    } catch (const std::logic_error& e) {
      fatal = e.what();
    }
    EXPECT_EQ(fatal, "Tasks should not panic: boom");
    EXPECT_TRUE(capture.sink().matching(kLoopTarget, "too much time").empty());
  }());
}

// A loop over a channel of numbers: each event is described (only when the line could be written)
// and handled in a task of its own, one after another; a negative one is handled inline.
struct Loop {
  Loop() : Loop(mpsc::unbounded_channel<int>()) {}
  explicit Loop(std::pair<mpsc::UnboundedSender<int>, mpsc::UnboundedReceiver<int>> channel)
      : tx(std::move(channel.first)), rx(std::move(channel.second)) {}

  std::optional<mpsc::UnboundedSender<int>> tx;
  mpsc::UnboundedReceiver<int> rx;
  Notify close;
  std::vector<std::string> handled;
  int described = 0;
  static Task<void> handle(Loop& loop, int event) {
    co_await sleep(std::chrono::seconds(event));
    loop.handled.push_back(std::to_string(event));
  }
  Task<void> run() {
    return event_loop(
        rx, [this] { return close.wait(); }, kSlow,
        [this](const int& event) {
          ++described;
          return "Event(" + std::to_string(event) + ")";
        },
        [this](int event) -> std::optional<Task<void>> {
          if (event < 0) {
            handled.push_back("inline " + std::to_string(event));
            return std::nullopt;
          }
          return handle(*this, event);
        });
  }
};

TEST(EventLoop, HandlesEventsInTurnUntilClosedAndWaitsForTheCloseAfterTheChannelEnds) {
  auto rt = testing::paused_runtime();
  rt->block_on([]() -> Task<void> {
    log::ScopedCapture capture(log::Level::Error);
    Loop loop;
    for (int event : {1, -2, 12, 3}) loop.tx->send(event);
    loop.tx.reset();  // the channel ends: the loop waits for the close alone
    auto running = spawn(loop.run());
    co_await sleep(60s);
    EXPECT_FALSE(running.is_finished());
    EXPECT_EQ(loop.handled, (std::vector<std::string>{"1", "inline -2", "12", "3"}));
    EXPECT_EQ(loop.described, 4);
    EXPECT_EQ(capture.sink().matching(kLoopTarget, "test_event is taking too much time: Event(12)").size(), 1u);
    EXPECT_EQ(capture.sink().records().size(), 1u);
    loop.close.notify_one();
    auto ended = co_await timeout(1s, running.join());
    EXPECT_TRUE(ended.ok());
  }());
  // Without a sink listening, no event is described.
  rt->block_on([]() -> Task<void> {
    Loop loop;
    loop.tx->send(12);
    auto running = spawn(loop.run());
    co_await sleep(20s);
    loop.close.notify_one();
    auto ended = co_await timeout(1s, running.join());
    EXPECT_TRUE(ended.ok());
    EXPECT_EQ(loop.handled, (std::vector<std::string>{"12"}));
    EXPECT_EQ(loop.described, 0);
  }());
}

// The close may end in the branch that loses the select to an event (here a wait that cannot be
// cancelled, and a close that is said only once): the loop handles that event and then ends, rather
// than waiting for a second close.
TEST(EventLoop, ACloseThatEndsBesideAnEventStillEndsTheLoop) {
  auto rt = testing::paused_runtime();
  rt->block_on([]() -> Task<void> {
    Loop loop;
    Notify close_once;
    int closes_made = 0;
    auto uncancellable_close = [&]() -> Task<void> {
      ++closes_made;
      co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
      co_await close_once.wait();
    };
    auto run = [&]() -> Task<void> {
      auto looping = event_loop(
          loop.rx, uncancellable_close, kSlow, [](const int&) { return std::string(); },
          [&](int event) { return Loop::handle(loop, event); });
      co_await std::move(looping);
    };
    auto running = spawn(run());
    co_await sleep(1s);  // the loop waits for both
    loop.tx->send(0);     // the event wins the round...
    co_await sleep(1s);
    close_once.notify_one();  // ...and the close ends while losing it
    auto ended = co_await timeout(5s, running.join());
    EXPECT_TRUE(ended.ok()) << "the loop waited for a second close";
    EXPECT_EQ(loop.handled, (std::vector<std::string>{"0"}));
    EXPECT_EQ(closes_made, 1);
    if (!ended.ok()) running.abort();
  }());
}

}  // namespace
}  // namespace velmora::runtime
