#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "rtc_engine/reliable_sequence.h"
#include "rtc_engine/utils/debouncer.h"
#include "rtc_engine/utils/ttl_map.h"
#include "runtime/log_capture.h"
#include "runtime/runtime.h"
#include "runtime/time.h"

namespace velmora::rtc_engine {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<runtime::Runtime> paused_runtime() {
  auto r = runtime::Runtime::Builder::current_thread().start_paused(true).build();
  EXPECT_TRUE(r.ok()) << r.error;
  return std::move(r.runtime);
}

struct FakeClock {
  std::shared_ptr<int64_t> now = std::make_shared<int64_t>(1'000'000'000);
  utils::WallClock fn() const {
    return [n = now] { return *n; };
  }
  void advance(std::chrono::nanoseconds d) { *now += d.count() / 100; }
};

TEST(TtlMap, EntriesExpireAndSweepAfterHalfTheTtl) {
  FakeClock clock;
  utils::TtlMap<int> map(30s, clock.fn());
  map.insert("a", 1);
  clock.advance(20s);
  map.insert("b", 2);
  EXPECT_EQ(map.get("a"), 1);
  clock.advance(11s);  // "a" is 31 s old
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.get("a"), std::nullopt);  // removed when read
  EXPECT_EQ(map.size(), 1u);
  map.insert("b", 3);  // rewriting restarts the entry's life
  clock.advance(29s);
  EXPECT_EQ(map.get("b"), 3);
  map.insert("c", 4);  // more than 15 s since the last sweep: sweeps, nothing expired yet
  EXPECT_EQ(map.size(), 2u);
  clock.advance(2s);  // "b" is now past its time
  map.remove_expired();
  std::vector<std::string> keys;
  map.for_each([&](const std::string& k, int) { keys.push_back(k); });
  EXPECT_EQ(keys, std::vector<std::string>{"c"});
}

TEST(TtlMap, ClockGoingBackStoresNothing) {
  FakeClock clock;
  utils::TtlMap<int> map(30s, clock.fn());
  log::ScopedCapture capture;
  clock.advance(-1s);
  map.insert("a", 1);
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(capture.sink().matching("velmora::utils::ttl_map", "System clock anomaly detected").size(), 1u);
}

TEST(ReliableSequence, DuplicatesAndOutOfOrderAreDroppedPerSender) {
  FakeClock clock;
  ReliableReceiveSequences seqs(clock.fn());
  auto packet = [](std::string sid, uint32_t seq) {
    velmora_protocol::DataPacket p;
    p.participant_sid = std::move(sid);
    p.sequence = seq;
    return p;
  };
  log::ScopedCapture capture;
  std::vector<uint32_t> passed;
  for (uint32_t s : {1u, 2u, 2u, 4u, 3u})
    if (check_reliable_sequence(seqs, packet("PA_a", s)) == SequenceCheck::New) passed.push_back(s);
  EXPECT_EQ(passed, (std::vector<uint32_t>{1, 2, 4}));
  EXPECT_EQ(capture.sink().matching("velmora::rtc_engine::rtc_session",
                                    "Ignoring duplicate/out-of-order reliable data message").size(), 2u);
  EXPECT_EQ(check_reliable_sequence(seqs, packet("PA_b", 1)), SequenceCheck::New);   // senders are apart
  EXPECT_EQ(check_reliable_sequence(seqs, packet("PA_a", 0)), SequenceCheck::New);   // never checked
  EXPECT_EQ(check_reliable_sequence(seqs, packet("", 1)), SequenceCheck::New);       // never checked
  EXPECT_EQ(check_reliable_sequence(seqs, packet("PA_a", 4)), SequenceCheck::Duplicate);
  clock.advance(31s);
  EXPECT_EQ(check_reliable_sequence(seqs, packet("PA_a", 4)), SequenceCheck::New);  // the entry expired
}

TEST(Debouncer, ThreeCallsFiftyMsApartGiveOneJob150MsAfterTheLast) {
  auto rt = paused_runtime();
  rt->block_on([]() -> runtime::Task<void> {
    auto runs = std::make_shared<std::vector<runtime::Instant>>();
    const auto start = runtime::Instant::now();
    utils::Debouncer d(150ms, [runs]() -> runtime::Task<void> {
      runs->push_back(runtime::Instant::now());
      co_return;
    });
    for (int i = 0; i < 2; ++i) {
      co_await runtime::sleep(50ms);
      EXPECT_TRUE(d.call());
    }
    co_await runtime::sleep(149ms);
    EXPECT_TRUE(runs->empty());
    co_await runtime::sleep(1ms);
    co_await runtime::sleep(1ms);
    EXPECT_EQ(runs->size(), 1u);
    if (runs->size() == 1) {
      EXPECT_EQ((*runs)[0] - start, runtime::Duration(250ms));
    }
    EXPECT_FALSE(d.call());  // the task has ended; a new debouncer is needed
    co_await runtime::sleep(1s);
    EXPECT_EQ(runs->size(), 1u);
  }());
}

// A request made while the job runs must not be taken as folded into it: the job may already be
// past the state the request changed (an offer made before a track was removed).
TEST(Debouncer, ACallWhileTheJobRunsIsRefused) {
  auto rt = paused_runtime();
  rt->block_on([]() -> runtime::Task<void> {
    auto started = std::make_shared<int>(0);
    utils::Debouncer d(150ms, [started]() -> runtime::Task<void> {
      ++*started;
      co_await runtime::sleep(100ms);
    });
    co_await runtime::sleep(200ms);
    EXPECT_EQ(*started, 1);
    EXPECT_FALSE(d.call());  // the job is still running: the caller needs a new debouncer
    co_await runtime::sleep(1s);
    EXPECT_EQ(*started, 1);
  }());
}

TEST(Debouncer, DroppedBeforeTheQuietPeriodEndsRunsNothing) {
  auto rt = paused_runtime();
  rt->block_on([]() -> runtime::Task<void> {
    auto runs = std::make_shared<int>(0);
    {
      utils::Debouncer d(150ms, [runs]() -> runtime::Task<void> {
        ++*runs;
        co_return;
      });
      co_await runtime::sleep(100ms);
    }
    co_await runtime::sleep(1s);
    EXPECT_EQ(*runs, 0);
  }());
}

}  // namespace
}  // namespace velmora::rtc_engine
