#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "rtc_engine/data_send_queues.h"
#include "rtc_engine/dc_sender.h"
#include "runtime/log_capture.h"
#include "runtime/runtime.h"
#include "runtime/time.h"
#include "runtime/watch.h"

namespace velmora::rtc_engine {
namespace {

using namespace std::chrono_literals;

struct Sent {
  DataPacketKind kind;
  size_t size;
  uint8_t first;
};

struct FakeChannels {
  std::vector<Sent> sent;
  bool accept = true;
  DataSendQueues::SendFn fn() {
    return [this](DataPacketKind kind, std::span<const uint8_t> data) {
      if (!accept) return false;
      sent.push_back({kind, data.size(), data.empty() ? uint8_t(0) : data[0]});
      return true;
    };
  }
};

SendEntry entry(size_t size, uint32_t seq, std::optional<DataReply> reply = std::nullopt) {
  return SendEntry{std::move(reply), std::vector<uint8_t>(size, static_cast<uint8_t>(seq)), seq};
}

TEST(DataSendQueues, SendsWhileAtOrBelowTheThresholdAndDrainsOnReports) {
  FakeChannels ch;
  DataSendQueues q(ch.fn());
  for (uint32_t s = 1; s <= 3; ++s) q.push(DataPacketKind::Reliable, entry(6, s), 10);
  // 0 -> 6 -> 12: the check is made before each send, so the second send passes the threshold.
  EXPECT_EQ(ch.sent.size(), 2u);
  EXPECT_EQ(q.buffered_amount(DataPacketKind::Reliable), 12u);
  EXPECT_EQ(q.queued(DataPacketKind::Reliable), 1u);
  q.buffered_amount_change(DataPacketKind::Reliable, 6, 10);
  EXPECT_EQ(ch.sent.size(), 3u);
  EXPECT_EQ(q.buffered_amount(DataPacketKind::Reliable), 12u);
  // Lossy has its own counter and queue, and is not kept for a replay.
  q.push(DataPacketKind::Lossy, entry(6, 0), 10);
  EXPECT_EQ(ch.sent.back().kind, DataPacketKind::Lossy);
  // The report of 6 bytes sent trimmed the replay buffer to the newest 6 bytes.
  EXPECT_EQ(q.retry_buffer().entries().size(), 1u);
  EXPECT_EQ(q.retry_buffer().entries().front().sequence, 3u);
}

TEST(DataSendQueues, ARefusedSendFailsItsReplyAndDoesNotHoldTheQueue) {
  FakeChannels ch;
  DataSendQueues q(ch.fn());
  ch.accept = false;
  auto [tx, rx] = runtime::oneshot::channel<EngineResult<void>>();
  q.push(DataPacketKind::Reliable, entry(3 << 20, 1, std::move(tx)), 2 << 20);
  auto got = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<EngineResult<void>>(got));
  EXPECT_EQ(std::get<0>(got).error().to_string(), "internal error: failed to send data packet: Send");
  EXPECT_EQ(q.buffered_amount(DataPacketKind::Reliable), 0u);
  EXPECT_EQ(q.retry_buffer().entries().size(), 1u);  // kept for a replay all the same
  ch.accept = true;
  q.push(DataPacketKind::Reliable, entry(10, 2), 2 << 20);
  EXPECT_EQ(ch.sent.size(), 1u);
}

TEST(DataSendQueues, TwoMebibytesQueuedApplyBackPressureWithoutLoss) {
  FakeChannels ch;
  DataSendQueues q(ch.fn());
  const uint64_t threshold = 2 << 20;
  for (uint32_t s = 1; s <= 64; ++s) q.push(DataPacketKind::Reliable, entry(64000, s), threshold);
  // 33 packets pass 2 MiB (the 33rd is sent at 2,048,000 <= 2,097,152); the rest wait.
  EXPECT_EQ(ch.sent.size(), 33u);
  EXPECT_EQ(q.queued(DataPacketKind::Reliable), 31u);
  while (q.queued(DataPacketKind::Reliable) > 0) q.buffered_amount_change(DataPacketKind::Reliable, 64000, threshold);
  ASSERT_EQ(ch.sent.size(), 64u);
  for (size_t i = 0; i < ch.sent.size(); ++i) EXPECT_EQ(ch.sent[i].first, static_cast<uint8_t>(i + 1));
}

TEST(DataSendQueues, UnexpectedReportAndRetryBufferTrim) {
  FakeChannels ch;
  DataSendQueues q(ch.fn());
  log::ScopedCapture capture;
  for (uint32_t s = 1; s <= 4; ++s) q.push(DataPacketKind::Reliable, entry(10, s), 1000);
  q.buffered_amount_change(DataPacketKind::Reliable, 25, 1000);
  EXPECT_EQ(q.retry_buffer().total_bytes(), 20u);  // the oldest two dropped
  EXPECT_EQ(q.retry_buffer().entries().front().sequence, 3u);
  q.buffered_amount_change(DataPacketKind::Lossy, 5, 1000);
  EXPECT_EQ(capture.sink()
                .matching("velmora::rtc_engine::rtc_session",
                          "unexpected buffer size detected: lossy_buffered_amount=0, sent=5")
                .size(),
            1u);
}

TEST(DataSendQueues, RetryReplaysWhatTheServiceMissed) {
  struct Case {
    std::vector<uint32_t> buffered;
    uint32_t last;
    std::vector<uint32_t> resent;
    const char* warning;
  };
  const Case cases[] = {
      {{3, 4, 5, 6, 7, 8, 9}, 5, {6, 7, 8, 9}, nullptr},
      {{8, 9}, 5, {8, 9}, "Wrong packet sequence while retrying: 8 > 6, 2 packets missing"},
      {{1, 2}, 2, {}, nullptr},
      {{}, 0, {}, nullptr},
  };
  for (const auto& c : cases) {
    FakeChannels ch;
    DataSendQueues q(ch.fn());
    for (auto s : c.buffered) q.push(DataPacketKind::Reliable, entry(4, s), 1 << 20);
    log::ScopedCapture capture;
    auto again = q.retry_from(c.last);
    std::vector<uint32_t> seqs;
    for (auto& e : again) {
      EXPECT_FALSE(e.reply.has_value());
      seqs.push_back(e.sequence);
    }
    EXPECT_EQ(seqs, c.resent);
    EXPECT_EQ(q.retry_buffer().total_bytes(), 0u);
    EXPECT_EQ(capture.sink().matching("velmora::rtc_engine::rtc_session", "Wrong packet sequence").size(),
              c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_EQ(capture.sink().records().back().message, c.warning);
    }
    // Sent again, they return to the buffer with their old numbers.
    for (auto& e : again) q.push(DataPacketKind::Reliable, std::move(e), 1 << 20);
    EXPECT_EQ(q.retry_buffer().entries().size(), c.resent.size());
  }
}

// A data channel that records what it was given and lets the test report bytes as sent.
struct FakePort {
  std::vector<size_t> sent;
  bool accept = true;
  std::function<void(uint64_t)> report;
  DataChannelPort port() {
    DataChannelPort p;
    p.label = "_data_track";
    p.send = [this](std::span<const uint8_t> d) {
      if (!accept) return false;
      sent.push_back(d.size());
      return true;
    };
    p.on_buffered_amount_change = [this](std::function<void(uint64_t)> cb) { report = std::move(cb); };
    return p;
  }
};

Frame frame(std::initializer_list<size_t> sizes) {
  Frame f;
  for (auto s : sizes) f.emplace_back(s, uint8_t(1));
  return f;
}

std::unique_ptr<runtime::Runtime> paused_send_runtime() {
  auto r = runtime::Runtime::Builder::current_thread().start_paused(true).build();
  return std::move(r.runtime);
}

TEST(DataChannelSender, NewerFramesEvictTheWaitingOneWhileAFrameIsPending) {
  auto rt = paused_send_runtime();
  rt->block_on([]() -> runtime::Task<void> {
    FakePort port;
    auto [close_tx, close_rx] = runtime::watch::channel<bool>(false);
    auto [sender, queue] = DataChannelSender::create({port.port(), close_rx, 8192});
    auto task = runtime::spawn(DataChannelSender::send_task(std::move(sender)));
    co_await runtime::sleep(1ms);
    EXPECT_FALSE(DataChannelSender::push(*queue, frame({}))) << "an empty frame is ignored";
    DataChannelSender::push(*queue, frame({8192, 100}));  // 8192 sent (<= threshold before), then 100 waits
    co_await runtime::sleep(1ms);
    EXPECT_EQ(port.sent, (std::vector<size_t>{8192, 100}));  // exactly at the threshold: one more goes
    EXPECT_FALSE(DataChannelSender::push(*queue, frame({1})));
    EXPECT_TRUE(DataChannelSender::push(*queue, frame({2})));
    EXPECT_TRUE(DataChannelSender::push(*queue, frame({3})));
    co_await runtime::sleep(1ms);
    EXPECT_EQ(port.sent.size(), 2u);
    port.report(8292);
    co_await runtime::sleep(1ms);
    EXPECT_EQ(port.sent, (std::vector<size_t>{8192, 100, 3}));
    log::ScopedCapture capture;
    DataChannelSender::push(*queue, frame({1000, 1000}));
    co_await runtime::sleep(1ms);
    port.report(5000);  // more than tracked
    co_await runtime::sleep(1ms);
    close_tx.send(true);
    co_await task.join();
    EXPECT_EQ(capture.sink().matching("velmora::rtc_engine::dc_sender", "Unexpected buffer amount").size(), 1u);
  }());
}

TEST(DataChannelSender, RefusedSendsDoNotStallTheFrameSource) {
  auto rt = paused_send_runtime();
  rt->block_on([]() -> runtime::Task<void> {
    FakePort port;
    port.accept = false;
    auto [close_tx, close_rx] = runtime::watch::channel<bool>(false);
    auto [sender, queue] = DataChannelSender::create({port.port(), close_rx, 8192});
    auto task = runtime::spawn(DataChannelSender::send_task(std::move(sender)));
    log::ScopedCapture capture;
    for (int i = 0; i < 3; ++i) {
      DataChannelSender::push(*queue, frame({9000, 9000}));
      co_await runtime::sleep(1ms);
    }
    EXPECT_EQ(capture.sink().matching("velmora::rtc_engine::dc_sender", "Failed to send data: ").size(), 6u);
    port.accept = true;
    DataChannelSender::push(*queue, frame({10}));
    co_await runtime::sleep(1ms);
    EXPECT_EQ(port.sent, (std::vector<size_t>{10}));
    close_tx.send(true);
    co_await task.join();
  }());
}

// Reports of sent bytes and a new frame that come in the same moment, reports first or frame first:
// none is lost, so every frame goes out and nothing stays tracked once all is reported. (The sender
// wakes for the first report; the second report and the frame are then both there when it waits
// again.)
TEST(DataChannelSender, AFrameAndReportsArrivingTogetherAreAllTaken) {
  for (const bool reports_first : {true, false}) {
    SCOPED_TRACE(reports_first ? "reports first" : "frame first");
    auto rt = paused_send_runtime();
    rt->block_on([reports_first]() -> runtime::Task<void> {
      FakePort port;
      auto [close_tx, close_rx] = runtime::watch::channel<bool>(false);
      auto [sender, queue] = DataChannelSender::create({port.port(), close_rx, 8192});
      auto task = runtime::spawn(DataChannelSender::send_task(std::move(sender)));
      co_await runtime::sleep(1ms);
      // Each round: the frame before is in flight (8000 bytes, at most the threshold, so the sender
      // waits for a frame and for reports at once) when its two reports and the next frame arrive.
      DataChannelSender::push(*queue, frame({4000, 4000}));
      co_await runtime::sleep(1ms);
      const auto reports = [&] {
        port.report(4000);
        port.report(4000);
      };
      for (int round = 0; round < 4; ++round) {
        if (reports_first) reports();
        EXPECT_FALSE(DataChannelSender::push(*queue, frame({4000, 4000})));
        if (!reports_first) reports();
        co_await runtime::sleep(1ms);
        EXPECT_EQ(port.sent.size(), static_cast<size_t>(2 * round + 4)) << "round " << round;
      }
      // Everything reported, nothing is tracked: a frame of exactly the threshold and one byte more
      // goes out whole.
      reports();
      co_await runtime::sleep(1ms);
      DataChannelSender::push(*queue, frame({8192, 1}));
      co_await runtime::sleep(1ms);
      EXPECT_EQ(port.sent.size(), 12u);
      EXPECT_EQ(port.sent.back(), 1u);
      close_tx.send(true);
      co_await task.join();
    }());
  }
}

TEST(DataChannelSender, CloseReportsTheBytesLeftInTheQueue) {
  auto rt = paused_send_runtime();
  rt->block_on([]() -> runtime::Task<void> {
    FakePort port;
    auto [close_tx, close_rx] = runtime::watch::channel<bool>(false);
    auto [sender, queue] = DataChannelSender::create({port.port(), close_rx, 8192});
    auto task = runtime::spawn(DataChannelSender::send_task(std::move(sender)));
    DataChannelSender::push(*queue, frame({9000}));
    co_await runtime::sleep(1ms);
    DataChannelSender::push(*queue, frame({1000, 1000}));
    log::ScopedCapture capture;
    close_tx.send(true);
    co_await task.join();
    EXPECT_EQ(capture.sink().matching("velmora::rtc_engine::dc_sender", "2000 byte(s) remain in queue").size(), 1u);
    EXPECT_EQ(capture.sink()
                  .matching("velmora::rtc_engine::dc_sender", "Send task ended for data channel '_data_track'")
                  .size(),
              1u);
  }());
}

}  // namespace
}  // namespace velmora::rtc_engine
