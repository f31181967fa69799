// Every wait of the channels and locks, cancelled while parked, ends with operation_aborted and leaves
// the primitive as it was (no waiter left behind: the address sanitizer build reports any leak).
#include "runtime/broadcast.h"
#include "runtime/mpsc.h"
#include "runtime/mutex.h"
#include "runtime/notify.h"
#include "runtime/oneshot.h"
#include "runtime/rwlock.h"
#include "runtime/watch.h"

#include "runtime/task.h"
#include "runtime/time.h"

#include "runtime_test_util.h"
#include "sync_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace velmora::runtime {
namespace {

namespace asio = boost::asio;

// A primitive in a state where `wait` parks, and a check that the primitive works normally afterwards.
struct ParkedWait {
  std::function<asio::awaitable<void>()> wait;
  std::function<void()> check_after;
  std::shared_ptr<void> keep;  // the primitive and its other ends
};

// make builds a new primitive at each call, because both tests that walk the table change what
// they get: a check sends a value or releases a lock.
struct Case {
  std::string name;
  std::function<ParkedWait()> make;
};

// Puts a value behind a shared_ptr so that the closures capturing it can be copied, which
// std::function demands, even where the value itself can only be moved.
template <class T>
std::shared_ptr<T> share(T value) {
  return std::make_shared<T>(std::move(value));
}

// In the channel cases ch owns both ends, so nothing but the cancellation can end the wait; were
// the other end dropped, the wait would finish by itself instead of staying parked.
const Case kCases[] = {
    {"mpsc receive",
     [] {
       auto ch = share(mpsc::unbounded_channel<int>());
       return ParkedWait{[ch]() -> asio::awaitable<void> { co_await ch->second.recv(); },
                         [ch] {
                           // send hands back a value it could not deliver, so false means
                           // accepted. Getting 1 out shows that the cancelled receive neither took
                           // it nor closed the queue.
                           EXPECT_FALSE(ch->first.send(1));
                           EXPECT_EQ(std::get<int>(ch->second.try_recv()), 1);
                         },
                         ch};
     }},
    {"bounded send",
     [] {
       auto ch = share(mpsc::channel<int>(1));
       // Fills the only place, so the send(1) below has to park.
       EXPECT_FALSE(ch->first.try_send(0));
       return ParkedWait{[ch]() -> asio::awaitable<void> { co_await ch->first.send(1); },
                         [ch] {
                           // Taking 0 frees the place. Were the cancelled 1 queued or its place
                           // still reserved, the next try_send would be refused.
                           EXPECT_EQ(std::get<int>(ch->second.try_recv()), 0);
                           EXPECT_FALSE(ch->first.try_send(2));  // the cancelled send left no claim
                         },
                         ch};
     }},
    {"one-shot receive",
     [] {
       auto ch = share(oneshot::channel<int>());
       return ParkedWait{[ch]() -> asio::awaitable<void> { co_await ch->second.recv(); },
                         [ch] {
                           EXPECT_FALSE(ch->first.send(3));
                           EXPECT_EQ(std::get<int>(ch->second.try_recv()), 3);
                         },
                         ch};
     }},
    {"one-shot closed",
     [] {
       auto ch = share(oneshot::channel<int>());
       return ParkedWait{[ch]() -> asio::awaitable<void> { co_await ch->first.closed(); },
                         [ch] { EXPECT_FALSE(ch->first.is_closed()); }, ch};
     }},
    {"broadcast receive",
     [] {
       auto ch = share(broadcast::channel<int>(2));
       return ParkedWait{[ch]() -> asio::awaitable<void> { co_await ch->second.recv(); },
                         [ch] {
                           EXPECT_FALSE(ch->first.send(4));
                           EXPECT_EQ(std::get<int>(ch->second.try_recv()), 4);
                         },
                         ch};
     }},
    {"broadcast no receivers",
     [] {
       auto ch = share(broadcast::channel<int>(2));
       return ParkedWait{[ch]() -> asio::awaitable<void> { co_await ch->first.closed(); },
                         [ch] { EXPECT_EQ(ch->first.receiver_count(), 1u); }, ch};
     }},
    {"watch changed",
     [] {
       auto ch = share(watch::channel<int>(0));
       return ParkedWait{[ch]() -> asio::awaitable<void> { co_await ch->second.changed(); },
                         [ch] {
                           EXPECT_FALSE(ch->first.send(5));
                           EXPECT_TRUE(ch->second.has_changed());
                         },
                         ch};
     }},
    {"watch no receivers",
     [] {
       auto ch = share(watch::channel<int>(0));
       return ParkedWait{[ch]() -> asio::awaitable<void> { co_await ch->first.closed(); },
                         [ch] { EXPECT_FALSE(ch->first.is_closed()); }, ch};
     }},
    {"notify wait",
     [] {
       auto n = std::make_shared<Notify>();
       return ParkedWait{[n]() -> asio::awaitable<void> { co_await n->wait(); },
                         [] {},  // what a cancelled waiter leaves behind: see the Notify tests
                         n};
     }},
    {"registered notify wait",
     [] {
       auto n = std::make_shared<Notify>();
       // The object notified() returns is a temporary of the co_await expression, so it stays
       // alive while the wait is parked.
       return ParkedWait{[n]() -> asio::awaitable<void> { co_await n->notified().wait(); },
                         [] {}, n};
     }},
    {"mutex lock",
     [] {
       auto m = std::make_shared<Mutex<int>>(0);
       // Only the check's closure keeps this guard once make returns: the lock stays taken through
       // the cancelled wait until held is reset.
       auto held = share(m->try_lock());
       return ParkedWait{[m]() -> asio::awaitable<void> { co_await m->lock(); },
                         [m, held] {
                           held->reset();
                           EXPECT_TRUE(m->try_lock());
                         },
                         m};
     }},
    {"read lock behind a writer",
     [] {
       auto l = std::make_shared<RwLock<int>>(0);
       auto held = share(l->try_write());
       return ParkedWait{[l]() -> asio::awaitable<void> { co_await l->read(); },
                         [l, held] {
                           held->reset();
                           EXPECT_TRUE(l->try_write());
                         },
                         l};
     }},
    {"write lock behind a reader",
     [] {
       auto l = std::make_shared<RwLock<int>>(0);
       auto held = share(l->try_read());
       return ParkedWait{[l]() -> asio::awaitable<void> { co_await l->write(); },
                         [l, held] {
                           // The first reader is still in, so a second one gets through only if
                           // the cancelled writer has left the queue. Its guard is a temporary,
                           // gone at the end of the statement, which leaves held as the last
                           // reader before try_write.
                           EXPECT_TRUE(l->try_read());  // no writer waits any more
                           held->reset();
                           EXPECT_TRUE(l->try_write());
                         },
                         l};
     }},
};

TEST(Cancellation, EveryParkedWaitEndsAbortedAndLeavesThePrimitiveAsItWas) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto parked = c.make();
    asio::cancellation_signal signal;
    auto task = testing::start(io, parked.wait, signal.slot());
    testing::settle(io);
    // Proves the wait really parked; had it finished by itself, the cancellation below would test
    // nothing.
    ASSERT_FALSE(task->done);
    testing::cancel(signal);
    testing::settle(io);
    ASSERT_TRUE(task->done);
    EXPECT_TRUE(task->aborted());
    parked.check_after();
  }
}

// The same waits in tasks of the runtime: aborting the task, or a time limit running out, releases the
// task and what it holds.
TEST(Cancellation, AbortingARuntimeTaskParkedOnAnyPrimitiveReleasesIt) {
  using namespace std::chrono_literals;
  auto rt = testing::paused_runtime();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::Probe probe;
    auto parked = c.make();
    rt->block_on([](ParkedWait& parked, testing::Probe& probe) -> Task<void> {
      // The function and the guard are parameters taken by value, so they live in the task's
      // frame: the function outlasts the coroutine made from it, and the guard goes when the frame
      // is destroyed.
      auto task = spawn([](std::function<asio::awaitable<void>()> wait, testing::Probe::Guard) -> Task<void> {
        co_await wait();
      }(parked.wait, probe.guard()));
      co_await sleep(1ms);
      EXPECT_FALSE(task.is_finished());
      task.abort();
      auto end = co_await task.join();
      EXPECT_TRUE(!end.ok() && end.error().is_cancelled());
      // The handle is still in scope here, so a count of 0 means that ending the task, not
      // dropping its handle, freed the frame.
      EXPECT_EQ(probe.count(), 0);
    }(parked, probe));
    parked.check_after();
  }
}

TEST(Cancellation, AReceiveAbandonedByATimeLimitLosesNoMessage) {
  using namespace std::chrono_literals;
  auto rt = testing::paused_runtime();
  rt->block_on([]() -> Task<void> {
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    auto first = co_await timeout(50ms, rx.recv());
    EXPECT_FALSE(first.ok());
    EXPECT_FALSE(tx.send(1));
    // If the abandoned receive had stayed registered and taken the 1, this one would run out its
    // 50 ms as well. ok() speaks for the time limit; the value inside is recv's own optional.
    auto second = co_await timeout(50ms, rx.recv());
    EXPECT_TRUE(second.ok());
    EXPECT_EQ(second.ok() ? second.value() : std::nullopt, std::optional<int>(1));
  }());
}

TEST(Cancellation, DroppingTheRuntimeReleasesTasksParkedOnEachOther) {
  testing::Probe probe;
  {
    auto rt = testing::threaded_runtime(2);
    rt->block_on([](testing::Probe& probe) -> Task<void> {
      // Each task holds the sender the other one waits on: nothing but the runtime can end them.
      auto [tx_a, rx_a] = mpsc::unbounded_channel<int>();
      auto [tx_b, rx_b] = mpsc::unbounded_channel<int>();
      // The unnamed parameters are not used but belong to the frame, so the sender and the guard
      // live as long as the task. The lambda captures nothing, which lets the tasks go on after
      // waiter itself is gone.
      auto waiter = [](mpsc::Receiver<int> rx, mpsc::UnboundedSender<int>, testing::Probe::Guard) -> Task<void> {
        co_await rx.recv();
      };
      spawn_detached(waiter(std::move(rx_a), std::move(tx_b), probe.guard()));
      spawn_detached(waiter(std::move(rx_b), std::move(tx_a), probe.guard()));
      co_await sleep(std::chrono::milliseconds(5));
      // The guards are made with the coroutines, so 2 shows that neither task has ended, whether
      // or not both have started.
      EXPECT_EQ(probe.count(), 2);
    }(probe));
  }
  EXPECT_EQ(probe.count(), 0);
}

}  // namespace
}  // namespace velmora::runtime
