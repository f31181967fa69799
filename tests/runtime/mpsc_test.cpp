/*
 * Checks the unbounded and bounded channels: delivery order, how a channel ends, what a refused
 * send gives back, and what cancellation does to parked sends and receives. Sends return an
 * optional error, so a false result means the value was accepted. Single-threaded tests start
 * tasks, settle the context and then inspect them, while two stress tests run it on four threads
 * and count what arrives. Moving a sender or receiver into a short inner scope is how the tests
 * drop it at a chosen point.
 */
#include "runtime/mpsc.h"

#include "sync_test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace velmora::runtime {
namespace {

namespace asio = boost::asio;
using testing::cancel;
using testing::settle;
using testing::start;

asio::awaitable<std::optional<int>> receive(mpsc::Receiver<int>& rx) { co_return co_await rx.recv(); }

TEST(UnboundedChannel, DeliversInOrderThenEndsWhenLastSenderGoesAndQueueIsDrained) {
  asio::io_context io;
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  auto tx2 = std::make_optional(tx);
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(tx2->send(2));
  { auto moved = std::move(tx); }
  EXPECT_FALSE(tx2->is_closed());
  EXPECT_FALSE(tx2->send(3));
  // This was the last sender, but 1, 2 and 3 are still queued. The receiver gets them first, and
  // only its fourth recv() reports the end.
  tx2.reset();

  std::vector<std::optional<int>> got;
  start(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) got.push_back(co_await rx.recv());
  });
  settle(io);
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, 3, std::nullopt}));
  EXPECT_EQ(std::get<mpsc::TryRecvError>(rx.try_recv()), mpsc::TryRecvError::Disconnected);
}

TEST(UnboundedChannel, TryRecvTellsEmptyFromClosedAndSendToDroppedReceiverGivesValueBack) {
  auto [tx, rx] = mpsc::unbounded_channel<std::string>();
  EXPECT_EQ(std::get<mpsc::TryRecvError>(rx.try_recv()), mpsc::TryRecvError::Empty);
  EXPECT_FALSE(tx.send("a"));
  EXPECT_EQ(std::get<std::string>(rx.try_recv()), "a");
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // The refused value comes back inside the error, so the caller can keep it or send it elsewhere.
  auto refused = tx.send("kept");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value, "kept");
  EXPECT_EQ(refused->message(), "channel closed");
}

TEST(UnboundedChannel, WeakSenderDoesNotKeepItOpenButUpgradesWhileAStrongOneLives) {
  asio::io_context io;
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  auto weak = tx.downgrade();
  auto upgraded = weak.upgrade();
  ASSERT_TRUE(upgraded);
  { auto first = std::move(tx); }
  EXPECT_FALSE(upgraded->send(7));  // the upgraded sender alone keeps it open
  auto pending = start(io, receive(rx));
  settle(io);
  // The outer optional tells that the task finished with a value; the inner one is what recv()
  // returned, where nullopt would mean the end of the channel.
  EXPECT_EQ(pending->value, std::optional<std::optional<int>>(7));

  auto waiting = start(io, receive(rx));
  settle(io);
  EXPECT_FALSE(waiting->done);
  upgraded.reset();  // only the weak sender is left: the parked receive ends
  settle(io);
  ASSERT_TRUE(waiting->done);
  EXPECT_EQ(*waiting->value, std::nullopt);
  // Once the last strong sender has gone, a weak one cannot bring the channel back.
  EXPECT_FALSE(weak.upgrade());
}

TEST(UnboundedChannel, CancelledReceiveReleasesItsPlaceAndLosesNoMessage) {
  asio::io_context io;
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  // Both rounds use the same channel. The 9 sent in the second round is not taken by the cancelled
  // receive, so it must still be there, ahead of the 10, after the loop.
  for (bool woken_first : {false, true}) {
    SCOPED_TRACE(woken_first ? "woken, then cancelled before resuming" : "cancelled while parked");
    asio::cancellation_signal signal;
    auto parked = start(io, receive(rx), signal.slot());
    settle(io);
    // The cancellation reaches the task through its executor, so when it is emitted before the send it
    // still lands after the wake-up and before the woken receive resumes.
    cancel(signal);
    if (woken_first) {
      EXPECT_FALSE(tx.send(9));
    }
    settle(io);
    ASSERT_TRUE(parked->done);
    EXPECT_TRUE(parked->aborted());
  }
  EXPECT_FALSE(tx.send(10));
  auto next = start(io, receive(rx));
  settle(io);
  EXPECT_EQ(next->value, std::optional<std::optional<int>>(9));
  EXPECT_EQ(std::get<int>(rx.try_recv()), 10);
}

TEST(UnboundedChannel, ManyProducersOnManyThreadsKeepPerSenderOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 20000;
  asio::io_context io;
  auto [tx, rx] = mpsc::unbounded_channel<std::pair<int, int>>();
  for (int p = 0; p < kProducers; ++p) {
    // Each producer owns a copy of the sender. With the original dropped after the loop, the
    // channel ends when the last producer finishes.
    asio::co_spawn(io, [tx = tx, p]() -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        tx.send({p, i});
        // A send on an unbounded channel does not wait, so without this yield a producer would run
        // through all its values in one go. It yields at i = 0, 512, 1024 and so on up to 19968,
        // 40 times in all.
        if (i % 512 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }, asio::detached);
  }
  { auto last = std::move(tx); }
  auto done = asio::co_spawn(io, [&rx = rx]() -> asio::awaitable<int> {
    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (auto m = co_await rx.recv()) {
      // next holds the number expected from each producer. Producers may interleave freely, but a
      // lost, repeated or reordered value of one of them breaks this match.
      EXPECT_EQ(m->second, next[m->first]);
      next[m->first] = m->second + 1;
      ++total;
    }
    co_return total;
  }, asio::use_future);
  testing::run_threads(io, 4);
  EXPECT_EQ(done.get(), kProducers * kEach);
}

TEST(BoundedChannel, TrySendTellsFullFromClosedAtTheGivenCapacity) {
  auto [tx, rx] = mpsc::channel<int>(3);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(tx.try_send(i));
  auto full = tx.try_send(3);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->kind, mpsc::TrySendErrorKind::Full);
  EXPECT_EQ(full->message(), "no available capacity");
  EXPECT_EQ(full->value, 3);
  EXPECT_EQ(std::get<int>(rx.try_recv()), 0);
  // Taking out 0 made room for one more, so 3 now fits and the queue holds 1, 2, 3.
  EXPECT_FALSE(tx.try_send(3));
  rx.close();
  // The queue is full again as well as closed, and it is the closing that gets reported.
  auto closed = tx.try_send(4);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->kind, mpsc::TrySendErrorKind::Closed);
  EXPECT_EQ(closed->message(), "channel closed");
  for (int want : {1, 2, 3}) EXPECT_EQ(std::get<int>(rx.try_recv()), want);  // queued ones still drain
  EXPECT_EQ(std::get<mpsc::TryRecvError>(rx.try_recv()), mpsc::TryRecvError::Disconnected);
  // A bounded channel needs room for at least one value; zero is rejected when it is created.
  EXPECT_THROW(mpsc::channel<int>(0), std::invalid_argument);
}

TEST(BoundedChannel, WeakSenderDoesNotKeepItOpen) {
  auto [tx, rx] = mpsc::channel<int>(2);
  mpsc::WeakSender<int> weak = tx.downgrade();
  ASSERT_TRUE(weak.upgrade());
  // The upgraded sender is a temporary that dies with this statement, so tx is again the only
  // strong one.
  EXPECT_FALSE(weak.upgrade()->try_send(1));
  { auto last = std::move(tx); }
  EXPECT_FALSE(weak.upgrade());
  EXPECT_EQ(rx.len(), 1u);
  EXPECT_EQ(std::get<int>(rx.try_recv()), 1);
  EXPECT_EQ(std::get<mpsc::TryRecvError>(rx.try_recv()), mpsc::TryRecvError::Disconnected);
}

// Turns the optional error into true for a delivered value. The sender is taken by reference and
// must outlive the task.
asio::awaitable<bool> send_waiting(const mpsc::Sender<int>& tx, int v) {
  co_return !(co_await tx.send(v));
}

TEST(BoundedChannel, WaitingSendsGoInArrivalOrderAsRoomFrees) {
  asio::io_context io;
  auto [tx, rx] = mpsc::channel<int>(1);
  EXPECT_FALSE(tx.try_send(0));
  auto a = start(io, send_waiting(tx, 1));
  auto b = start(io, send_waiting(tx, 2));
  settle(io);
  EXPECT_FALSE(a->done || b->done);
  EXPECT_EQ(tx.try_send(9)->kind, mpsc::TrySendErrorKind::Full);  // a waiting sender is ahead
  // The freed slot goes to a, the longest waiting, so b stays parked until a's value has been
  // taken too.
  EXPECT_EQ(std::get<int>(rx.try_recv()), 0);
  settle(io);
  EXPECT_TRUE(a->done);
  EXPECT_FALSE(b->done);
  EXPECT_EQ(std::get<int>(rx.try_recv()), 1);
  settle(io);
  EXPECT_TRUE(b->done);
  EXPECT_EQ(std::get<int>(rx.try_recv()), 2);
}

TEST(BoundedChannel, CancelledWaitingSendHandsItsPlaceOn) {
  asio::io_context io;
  auto [tx, rx] = mpsc::channel<int>(1);
  EXPECT_FALSE(tx.try_send(0));
  asio::cancellation_signal sa, sb;
  auto a = start(io, send_waiting(tx, 1), sa.slot());
  auto b = start(io, send_waiting(tx, 2), sb.slot());
  auto c = start(io, send_waiting(tx, 3));
  settle(io);
  cancel(sa);  // parked: leaves the queue
  settle(io);
  EXPECT_TRUE(a->aborted());
  cancel(sb);  // lands after the wake-up below, before b resumes: b hands its slot to c
  EXPECT_EQ(std::get<int>(rx.try_recv()), 0);  // reserves the slot for b and wakes it
  settle(io);
  EXPECT_TRUE(b->aborted());
  ASSERT_TRUE(c->done);
  // Neither 1 nor 2 ever entered the channel. The next result is Empty rather than Disconnected
  // because tx is still alive.
  EXPECT_EQ(std::get<int>(rx.try_recv()), 3);
  EXPECT_EQ(std::get<mpsc::TryRecvError>(rx.try_recv()), mpsc::TryRecvError::Empty);
}

TEST(BoundedChannel, DroppingTheReceiverReturnsTheValueOfAWaitingSend) {
  asio::io_context io;
  auto [tx, rx] = mpsc::channel<int>(1);
  EXPECT_FALSE(tx.try_send(0));
  std::optional<mpsc::SendError<int>> refused;
  // The send is parked with its value when the receiver goes. It must resume with that value as an
  // error, not stay parked on a channel nobody reads.
  auto a = start(io, [&]() -> asio::awaitable<void> { refused = co_await tx.send(41); });
  settle(io);
  { auto gone = std::move(rx); }
  settle(io);
  ASSERT_TRUE(a->done);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value, 41);
}

// Senders race each send against a short timer, as a select or a timeout would; the timer's win cancels
// the send. Wakes and cancellations cross between threads all the time, yet every value is either
// delivered once (the send won) or not at all (it was cancelled and is sent again).
TEST(BoundedChannel, SendsRacingTimersAcrossThreadsDeliverEachValueExactlyOnce) {
  using namespace asio::experimental::awaitable_operators;
  constexpr int kProducers = 4;
  constexpr int kEach = 1500;
  asio::io_context io;
  auto [tx, rx] = mpsc::channel<std::pair<int, int>>(2);
  std::atomic<int> cancelled{0};
  for (int p = 0; p < kProducers; ++p) {
    // The send and the timer run as two branches of one operation, so each producer gets a strand
    // to keep them from running on two threads at once.
    asio::co_spawn(asio::make_strand(io), [tx = tx, p, &cancelled]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // i moves on only when the send has won, so a cancelled value is tried again under the same
      // number.
      for (int i = 0; i < kEach;) {
        // Waits range from 0 to 19 microseconds and differ between producers: for p = 1 and i = 3
        // it is 22 % 20 = 2.
        timer.expires_after(std::chrono::microseconds((i * 7 + p) % 20));
        auto r = co_await (tx.send({p, i}) || timer.async_wait(asio::use_awaitable));
        // Index 0 means that the send finished first, and its result must then carry no error.
        // Otherwise the timer won and the send was cancelled.
        if (r.index() == 0) {
          EXPECT_FALSE(std::get<0>(r));
          ++i;
        } else {
          ++cancelled;
        }
      }
    }, asio::detached);
  }
  { auto last = std::move(tx); }
  // Every 1000 values, while many are still to come, the receiver stops until a timer has won since,
  // up to 5 s: with nothing taken from the full channel, the senders' timers must win, however fast
  // the receiver is otherwise.
  auto received = asio::co_spawn(asio::make_strand(io), [&rx = rx, &cancelled]() -> asio::awaitable<int> {
    std::vector<int> next(kProducers, 0);
    int total = 0;
    asio::steady_timer hold(co_await asio::this_coro::executor);
    for (;;) {
      // The total is 6000, so the pauses come at 0, 1000, 2000, 3000 and 4000. At 5000 the second
      // test fails, since the senders may soon run out and no timer would be left to win.
      if (total % 1000 == 0 && total + 1000 < kProducers * kEach) {
        const int before = cancelled.load();
        // The count is compared with the one read just before, so only a timer that wins during
        // this pause ends it. The limit of 5000 waits of 1 ms keeps the test from hanging.
        for (int waited = 0; cancelled.load() == before && waited < 5000; ++waited) {
          hold.expires_after(std::chrono::milliseconds(1));
          co_await hold.async_wait(asio::use_awaitable);
        }
      }
      auto m = co_await rx.recv();
      if (!m) break;
      // A value delivered by a send that was also reported as cancelled would be sent again and
      // show up here as a repeat.
      EXPECT_EQ(m->second, next[m->first]) << "sender " << m->first;
      next[m->first] = m->second + 1;
      ++total;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // senders wait
    }
    co_return total;
  }, asio::use_future);
  testing::run_threads(io, 4);
  EXPECT_EQ(received.get(), kProducers * kEach);
  // Without a single timer win the cancelling path would not have been exercised, and the right
  // total would prove little.
  EXPECT_GT(cancelled.load(), 0);
}

}  // namespace
}  // namespace velmora::runtime
