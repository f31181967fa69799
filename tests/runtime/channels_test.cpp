/*
 * Exercises the one-shot, broadcast and watch channels, mostly on an io_context driven by hand:
 * start launches a receive or a wait, settle lets it get as far as it can, and the task's done,
 * value or aborted() is then read. A send comes back empty when accepted and returns the value
 * when refused, hence the EXPECT_FALSE around sends. Ends are dropped by moving them into a local
 * of a short block, so the wake-up this causes falls at a known step. One broadcast test runs the
 * context on four threads instead.
 */
#include "runtime/broadcast.h"
#include "runtime/oneshot.h"
#include "runtime/watch.h"

#include "sync_test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::runtime {
namespace {

namespace asio = boost::asio;
using testing::cancel;
using testing::settle;
using testing::start;

TEST(Oneshot, DeliversTheValueOrReportsADroppedSender) {
  asio::io_context io;
  auto [tx, rx] = oneshot::channel<std::string>();
  auto got = start(io, rx.recv());
  settle(io);
  EXPECT_FALSE(got->done);
  EXPECT_FALSE(tx.send("reply"));
  settle(io);
  // Two optionals: the outer one is filled when the task ends, the inner one is recv's result,
  // empty if the sender went without sending.
  EXPECT_EQ(got->value, std::optional<std::optional<std::string>>("reply"));
  EXPECT_TRUE(tx.is_closed());  // used up
  EXPECT_EQ(tx.send("again")->value, "again");

  auto [tx2, rx2] = oneshot::channel<std::string>();
  EXPECT_EQ(std::get<oneshot::TryRecvError>(rx2.try_recv()), oneshot::TryRecvError::Empty);
  auto dropped = start(io, rx2.recv());
  settle(io);
  { auto gone = std::move(tx2); }
  settle(io);
  ASSERT_TRUE(dropped->done);
  EXPECT_EQ(*dropped->value, std::nullopt);
  EXPECT_EQ(std::get<oneshot::TryRecvError>(rx2.try_recv()), oneshot::TryRecvError::Closed);
}

TEST(Oneshot, SenderSeesAndAwaitsTheReceiverGoing) {
  asio::io_context io;
  auto [tx, rx] = oneshot::channel<int>();
  EXPECT_FALSE(tx.is_closed());
  auto closed = start(io, tx.closed());
  settle(io);
  EXPECT_FALSE(closed->done);
  { auto gone = std::move(rx); }
  settle(io);
  EXPECT_TRUE(closed->done);
  EXPECT_TRUE(tx.is_closed());
  auto refused = tx.send(3);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value, 3);
}

TEST(Oneshot, CancelledReceiveKeepsTheValueForTheNextOne) {
  asio::io_context io;
  auto [tx, rx] = oneshot::channel<int>();
  asio::cancellation_signal signal;
  auto first = start(io, rx.recv(), signal.slot());
  settle(io);
  cancel(signal);  // lands after the send wakes it, before it resumes
  // No settle separates the cancel from the send, so the receive meets both when it next runs. It
  // ends aborted, and the 8 stays for a later try_recv.
  EXPECT_FALSE(tx.send(8));
  settle(io);
  EXPECT_TRUE(first->aborted());
  EXPECT_EQ(std::get<int>(rx.try_recv()), 8);
}

TEST(Broadcast, CapacityIsRoundedUpToAPowerOfTwoAndALaggingReceiverLearnsHowManyItMissed) {
  auto [tx, rx] = broadcast::channel<int>(3);  // keeps 4
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(tx.send(i));
  // Of 0 to 9 only the newest four, 6 to 9, are kept, so 10 - 4 = 6 were missed. The lag is
  // reported once and moves the receiver to the oldest kept value, 6.
  auto lag = std::get<broadcast::RecvError>(rx.try_recv());
  EXPECT_EQ(lag.kind, broadcast::RecvError::Kind::Lagged);
  EXPECT_EQ(lag.missed, 6u);
  EXPECT_EQ(lag.message(), "channel lagged by 6");
  for (int want : {6, 7, 8, 9}) EXPECT_EQ(std::get<int>(rx.try_recv()), want);
  EXPECT_EQ(std::get<broadcast::RecvError>(rx.try_recv()).kind, broadcast::RecvError::Kind::Empty);
  EXPECT_THROW(broadcast::channel<int>(0), std::invalid_argument);
}

TEST(Broadcast, EveryReceiverGetsEachValueAndClosedComesAfterTheLastSenderAndTheKeptValues) {
  asio::io_context io;
  auto [tx, rx] = broadcast::channel<int>(4);
  auto late = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  auto a = start(io, rx.recv());
  settle(io);
  EXPECT_FALSE(a->done);
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(tx.send(2));
  settle(io);
  EXPECT_EQ(std::get<int>(*a->value), 1);
  auto resubscribed = late.resubscribe();  // starts after 1 and 2
  { auto last = std::move(tx); }
  EXPECT_EQ(std::get<int>(late.try_recv()), 1);
  EXPECT_EQ(std::get<int>(late.try_recv()), 2);
  EXPECT_EQ(std::get<broadcast::RecvError>(late.try_recv()).kind, broadcast::RecvError::Kind::Closed);
  // Two receives wait on the same receiver and are served in the order started: a already took 1,
  // so b gets 2 and c finds the channel closed.
  auto b = start(io, rx.recv());
  auto c = start(io, rx.recv());
  settle(io);
  EXPECT_EQ(std::get<int>(*b->value), 2);
  EXPECT_EQ(std::get<broadcast::RecvError>(*c->value).kind, broadcast::RecvError::Kind::Closed);
  EXPECT_EQ(std::get<broadcast::RecvError>(resubscribed.try_recv()).kind, broadcast::RecvError::Kind::Closed);
}

TEST(Broadcast, SendWithoutReceiversFailsAndTheSenderCanWaitForTheLastReceiverToGo) {
  asio::io_context io;
  auto [tx, rx] = broadcast::channel<int>(1);
  auto second = tx.subscribe();
  auto none_left = start(io, tx.closed());
  settle(io);
  { auto gone = std::move(rx); }
  settle(io);
  EXPECT_FALSE(none_left->done);
  { auto gone = std::move(second); }
  settle(io);
  EXPECT_TRUE(none_left->done);
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto refused = tx.send(5);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value, 5);
  EXPECT_EQ(refused->message(), "channel closed");
}

TEST(Broadcast, AValueIsReleasedOnceEveryReceiverReadItOrWent) {
  auto [tx, rx] = broadcast::channel<std::shared_ptr<int>>(4);
  auto rx2 = std::make_optional(tx.subscribe());
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watched = value;
  // Moving the pointer in leaves the channel with the only strong reference, so watched expires
  // exactly when the channel lets the value go.
  EXPECT_FALSE(tx.send(std::move(value)));
  auto late = tx.subscribe();  // came after the send: not waited for
  EXPECT_EQ(*std::get<0>(rx.try_recv()), 1);
  EXPECT_FALSE(watched.expired());
  // rx has read the value, so rx2 alone holds it back; its destruction counts like a read. late
  // never read it either, yet does not keep it alive.
  rx2.reset();  // never read it
  EXPECT_TRUE(watched.expired());
}

TEST(Broadcast, CancelledReceiveLosesNothing) {
  asio::io_context io;
  auto [tx, rx] = broadcast::channel<int>(2);
  asio::cancellation_signal signal;
  auto first = start(io, rx.recv(), signal.slot());
  settle(io);
  cancel(signal);
  EXPECT_FALSE(tx.send(4));
  settle(io);
  EXPECT_TRUE(first->aborted());
  EXPECT_EQ(std::get<int>(rx.try_recv()), 4);
}

TEST(Broadcast, SendersOnManyThreadsReachEveryReceiverInPerSenderOrder) {
  constexpr int kEach = 5000;
  asio::io_context io;
  // 65536 places exceed the 2 * 5000 = 10000 values sent, so no receiver can lag, and the only
  // error the loop accepts is Closed.
  auto [tx, rx] = broadcast::channel<std::pair<int, int>>(1 << 16);
  auto rx2 = tx.subscribe();
  std::vector<std::future<int>> counts;
  for (auto* r : {&rx, &rx2}) {
    counts.push_back(asio::co_spawn(io, [r]() -> asio::awaitable<int> {
      int next[2] = {0, 0};
      int total = 0;
      for (;;) {
        auto m = co_await r->recv();
        if (auto* e = std::get_if<broadcast::RecvError>(&m)) {
          EXPECT_EQ(e->kind, broadcast::RecvError::Kind::Closed);
          co_return total;
        }
        auto [sender, i] = std::get<0>(m);
        // Each receiver counts for itself: a sender's values must come as 0, 1, 2 and so on with
        // no gap or repeat, while the two senders may interleave freely.
        EXPECT_EQ(i, next[sender]);
        next[sender] = i + 1;
        ++total;
      }
    }, asio::use_future));
  }
  for (int s = 0; s < 2; ++s) {
    // Each coroutine owns a copy of the sender. The channel closes, and the receive loops end,
    // only after both copies and the original have gone; keeping the original would leave the
    // receivers waiting for ever.
    asio::co_spawn(io, [tx = tx, s]() -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        tx.send({s, i});
        // Gives up the thread at i = 0, 256, 512 and so on, letting the receivers and the other
        // sender mix in.
        if (i % 256 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
    }, asio::detached);
  }
  { auto last = std::move(tx); }
  testing::run_threads(io, 4);
  for (auto& c : counts) EXPECT_EQ(c.get(), 2 * kEach);
}

TEST(Watch, ReceiversSeeTheLatestValueAndWaitForChanges) {
  asio::io_context io;
  auto [tx, rx] = watch::channel<std::string>("first");
  EXPECT_EQ(rx.borrow(), "first");
  EXPECT_FALSE(rx.has_changed());
  auto changed = start(io, rx.changed());
  settle(io);
  EXPECT_FALSE(changed->done);
  EXPECT_FALSE(tx.send("second"));
  // This lands before the parked task runs again, so both changes fold into a single wake-up and
  // the receiver finds just "third".
  EXPECT_EQ(tx.send_replace("third"), "second");
  settle(io);
  EXPECT_EQ(changed->value, std::optional<bool>(true));
  EXPECT_EQ(rx.borrow(), "third");
  EXPECT_FALSE(rx.has_changed());  // changed() marked the newest as seen

  tx.send_modify([](std::string& s) { s += "!"; });
  EXPECT_TRUE(rx.has_changed());
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), "third!");
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST(Watch, DroppedSenderEndsTheWaitOnceTheLastValueIsSeen) {
  asio::io_context io;
  auto [tx, rx] = watch::channel<int>(0);
  tx.send_replace(1);
  // A new subscriber takes the current 1 as seen, so its changed() parks, whereas rx has yet to
  // see 1 and will be told of it first.
  auto waiting = std::make_optional(tx.subscribe());
  waiting->borrow_and_update();
  auto parked = start(io, waiting->changed());
  settle(io);
  { auto gone = std::move(tx); }
  settle(io);
  EXPECT_EQ(parked->value, std::optional<bool>(false));
  auto unseen = start(io, rx.changed());  // 1 was never seen: reported first
  settle(io);
  EXPECT_EQ(unseen->value, std::optional<bool>(true));
  auto after = start(io, rx.changed());
  settle(io);
  EXPECT_EQ(after->value, std::optional<bool>(false));
  EXPECT_EQ(rx.borrow(), 1);
}

TEST(Watch, SendWithoutReceiversIsRefusedAndTheSenderCanWaitForThemToGo) {
  asio::io_context io;
  auto [tx, rx] = watch::channel<int>(0);
  auto gone = start(io, tx.closed());
  settle(io);
  EXPECT_FALSE(gone->done);
  { auto last = std::move(rx); }
  settle(io);
  EXPECT_TRUE(gone->done);
  EXPECT_TRUE(tx.is_closed());
  auto refused = tx.send(4);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value, 4);
  // The refused 4 was not stored: the channel still holds the initial 0, which send_replace then
  // returns as it puts in 5.
  EXPECT_EQ(tx.borrow(), 0);
  EXPECT_EQ(tx.send_replace(5), 0);  // stored regardless
  EXPECT_EQ(tx.borrow(), 5);
}

TEST(Watch, CancelledChangeWaitLeaves) {
  asio::io_context io;
  auto [tx, rx] = watch::channel<int>(0);
  asio::cancellation_signal signal;
  auto parked = start(io, rx.changed(), signal.slot());
  settle(io);
  cancel(signal);
  settle(io);
  EXPECT_TRUE(parked->aborted());
  // The accepted send shows that giving up the wait did not remove the receiver, and the change is
  // still there for it to notice.
  EXPECT_FALSE(tx.send(1));
  EXPECT_TRUE(rx.has_changed());
}

}  // namespace
}  // namespace velmora::runtime
