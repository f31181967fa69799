/*
 * Checks that the logging macros build a message only when the installed sink wants its level and
 * target, and that records arrive whole when many threads write. The sink is shared by all
 * threads; tests either hold a ScopedCapture or install one with set_sink and take it out again
 * with set_sink(nullptr).
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "runtime/log.h"
#include "runtime/log_capture.h"

namespace velmora::log {
namespace {

constexpr std::string_view kTarget = "velmora::room";

TEST(Log, WithoutSinkNothingIsEnabledAndMessagesAreNotBuilt) {
  set_sink(nullptr);
  int built = 0;
  // The counter shows whether the macro evaluated its message argument at all; an ordinary
  // function call would have raised it to 1.
  auto expensive = [&] { ++built; return std::string("x"); };
  VX_ERROR(kTarget, expensive());
  EXPECT_FALSE(enabled(Level::Error, kTarget));
  EXPECT_EQ(built, 0);
}

TEST(Log, RecordsBelowTheEnabledLevelAreNotFormatted) {
  ScopedCapture capture(Level::Info);
  int built = 0;
  auto message = [&](const char* text) { ++built; return std::string(text); };
  VX_DEBUG(kTarget, message("debug"));
  VX_TRACE(kTarget, message("trace"));
  EXPECT_EQ(built, 0);
  VX_INFO(kTarget, message("connecting: 127.0.0.1"));
  VX_WARN("velmora_api::signal_client", message("warn"));
  EXPECT_EQ(built, 2);

  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Info);
  EXPECT_EQ(records[0].target, kTarget);
  EXPECT_EQ(records[0].message, "connecting: 127.0.0.1");
  EXPECT_EQ(records[1].level, Level::Warn);
  EXPECT_EQ(records[1].target, "velmora_api::signal_client");
  EXPECT_EQ(capture.sink().matching(kTarget, "127.0.0.1").size(), 1u);
}

// A sink that only wants one target.
class TargetSink : public CapturingSink {
 public:
  // The level is ignored, so a Debug record for "wanted" passes while an Error record for another
  // target is dropped.
  bool enabled(Level, std::string_view target) const override { return target == "wanted"; }
};

TEST(Log, TheSinkDecidesPerTarget) {
  // The test keeps its own shared_ptr, so the records can still be read after the sink has been
  // removed.
  auto sink = std::make_shared<TargetSink>();
  set_sink(sink);
  VX_ERROR("unwanted", "a");
  VX_DEBUG("wanted", "b");
  set_sink(nullptr);
  auto records = sink->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "b");
}

TEST(Log, ConcurrentRecordsAreNeitherLostNorTorn) {
  ScopedCapture capture;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the thread is already running.
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        // A long message, so that a torn write would show as a mixed record.
        VX_INFO(kTarget, "thread " + std::to_string(t) + " record " + std::to_string(i) + ": " +
                             std::string(200, static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& th : threads) th.join();

  auto records = capture.sink().records();
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kPerThread));
  std::set<std::pair<int, int>> seen;
  for (const auto& r : records) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(r.message.c_str(), "thread %d record %d", &t, &i), 2) << r.message;
    // The text after ": " must be 200 copies of the thread's own letter, for example 'c' for
    // thread 2, so a piece of another record would show.
    const auto body = r.message.substr(r.message.find(": ") + 2);
    EXPECT_EQ(body, std::string(200, static_cast<char>('a' + t)));
    EXPECT_EQ(r.target, kTarget);
    seen.insert({t, i});
  }
  // The set drops duplicates. With 8 * 2000 = 16000 records, equal sizes mean that no pair of
  // thread and index came twice.
  EXPECT_EQ(seen.size(), records.size());
}

TEST(Log, ReplacingTheSinkWhileLoggingIsSafe) {
  // There is no expectation to check here: the test passes if the writer gets through 200 rounds
  // of a sink appearing and vanishing under it.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) VX_INFO(kTarget, "x");
  });
  for (int i = 0; i < 200; ++i) {
    set_sink(std::make_shared<CapturingSink>());
    set_sink(nullptr);
  }
  // The writer loops until it sees this flag, so it must be set before the join.
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace velmora::log
