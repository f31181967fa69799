/*
 * Checks a notifier, an async mutex and a read-write lock by parking coroutines on an io_context
 * and looking at which have finished. Most tests follow one rhythm: start tasks, call settle so
 * that they run until they park, act on the primitive from the test body, then settle again before
 * checking. Cancellation goes through a signal bound to a task's slot, and several tests emit it
 * just before a wake-up so that both reach the same task. One mutex test runs on several threads
 * instead, and the last test destroys the context while tasks are still parked.
 */
#include "runtime/mpsc.h"
#include "runtime/mutex.h"
#include "runtime/notify.h"
#include "runtime/rwlock.h"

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

TEST(Notify, NotifyOneStoresOnePermitThatSurvivesUntilTheNextWait) {
  asio::io_context io;
  Notify notify;
  notify.notify_one();
  notify.notify_one();  // still one permit
  settle(io);
  // The single stored permit goes to the wait started first, so the second stays parked until the
  // next notify_one.
  auto first = start(io, notify.wait());
  auto second = start(io, notify.wait());
  settle(io);
  EXPECT_TRUE(first->done);
  EXPECT_FALSE(second->done);
  notify.notify_one();
  settle(io);
  EXPECT_TRUE(second->done);
}

TEST(Notify, NotifyWaitersWakesEveryoneWaitingAndStoresNothing) {
  asio::io_context io;
  Notify notify;
  auto a = start(io, notify.wait());
  auto b = start(io, notify.wait());
  settle(io);
  notify.notify_waiters();
  settle(io);
  EXPECT_TRUE(a->done && b->done);
  // A permit left behind by notify_waiters would end this wait at once. It parks instead, and only
  // the notify_one below releases it.
  auto later = start(io, notify.wait());
  settle(io);
  EXPECT_FALSE(later->done);
  notify.notify_one();
  settle(io);
  EXPECT_TRUE(later->done);
}

TEST(Notify, InterestRegisteredBeforeTheCheckSeesANotifyWaitersThatCameBeforeTheWait) {
  asio::io_context io;
  Notify notify;
  // notified() registers at the moment it is called, so the notify_waiters on the next line counts
  // for it although nothing is awaiting yet. The plain wait() started afterwards comes too late
  // for that call and needs another one.
  auto notified = notify.notified();
  notify.notify_waiters();  // between the check and the wait
  auto registered = start(io, notified.wait());
  auto unregistered = start(io, notify.wait());
  settle(io);
  EXPECT_TRUE(registered->done);
  EXPECT_FALSE(unregistered->done);
  notify.notify_waiters();
  settle(io);
  EXPECT_TRUE(unregistered->done);
}

TEST(Notify, CancelledWaiterLeavesAndPassesOnANotifyOneItWasGiven) {
  asio::io_context io;
  Notify notify;
  asio::cancellation_signal sa, sb;
  auto a = start(io, notify.wait(), sa.slot());
  settle(io);
  cancel(sa);
  settle(io);
  EXPECT_TRUE(a->aborted());
  notify.notify_one();  // nobody waits any more: stored as the permit
  // b takes the stored permit without parking, which leaves nothing for c.
  auto b = start(io, notify.wait(), sb.slot());
  auto c = start(io, notify.wait());
  settle(io);
  EXPECT_TRUE(b->done && !b->error);
  EXPECT_FALSE(c->done);

  // b has finished, so the slot of its signal can be bound to d. c has been parked longer than d
  // and is therefore woken first.
  auto d = start(io, notify.wait(), sb.slot());
  settle(io);
  cancel(sb);           // lands after the wake-up below
  notify.notify_one();  // goes to c (first in line)
  notify.notify_one();  // goes to d, which is cancelled before it resumes and hands it on as a permit
  settle(io);
  EXPECT_TRUE(c->done);
  EXPECT_TRUE(d->aborted());
  // e finishing without a further notify shows that the wake-up given to the cancelled d was not
  // lost.
  auto e = start(io, notify.wait());
  settle(io);
  EXPECT_TRUE(e->done);
}

// The ids are kept inside the mutex, so the vector shows the order in which tasks got the lock.
// The mutex is held by reference and must outlive the task; the guard lets go when the coroutine
// body ends.
asio::awaitable<void> hold_and_record(Mutex<std::vector<int>>& mutex, int id) {
  auto guard = co_await mutex.lock();
  guard->push_back(id);
}

TEST(AsyncMutex, WaitersTakeItInArrivalOrderAndTheGuardReleasesOnScopeExit) {
  asio::io_context io;
  Mutex<std::vector<int>> mutex;
  // Holding the lock from the test body forces all three tasks to queue before any can record its
  // id.
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::vector<std::shared_ptr<testing::TaskEnd<void>>> tasks;
  for (int id = 1; id <= 3; ++id) tasks.push_back(start(io, hold_and_record(mutex, id)));
  settle(io);
  EXPECT_FALSE(mutex.try_lock());
  // Resetting the optional destroys the guard. Each task then releases the lock as it ends, which
  // lets the next one in, so a single settle finishes all three.
  held.reset();
  settle(io);
  for (auto& t : tasks) EXPECT_TRUE(t->done);
  auto after = mutex.try_lock();
  ASSERT_TRUE(after);
  EXPECT_EQ(**after, (std::vector<int>{1, 2, 3}));
}

TEST(AsyncMutex, CancelledWaiterNeitherGetsNorLosesTheLock) {
  asio::io_context io;
  Mutex<std::vector<int>> mutex;
  auto held = mutex.try_lock();
  asio::cancellation_signal s1, s2;
  auto parked = start(io, hold_and_record(mutex, 1), s1.slot());
  auto woken = start(io, hold_and_record(mutex, 2), s2.slot());
  auto last = start(io, hold_and_record(mutex, 3));
  settle(io);
  cancel(s1);  // while parked
  settle(io);
  cancel(s2);    // lands after the hand-over below, before the task resumes
  held.reset();  // hands the lock to task 2
  settle(io);
  EXPECT_TRUE(parked->aborted());
  EXPECT_TRUE(woken->aborted());
  EXPECT_TRUE(last->done && !last->error);
  auto after = mutex.try_lock();
  ASSERT_TRUE(after);
  // Only 3 was recorded: task 1 left the queue while parked, and task 2 passed the lock on without
  // reaching its push_back.
  EXPECT_EQ(**after, (std::vector<int>{3}));
}

TEST(AsyncMutex, ATaskThatIgnoresCancellationKeepsTheLockHandedToIt) {
  asio::io_context io;
  Mutex<std::vector<int>> mutex;
  auto held = mutex.try_lock();
  asio::cancellation_signal signal;
  auto task = start(io, [&]() -> asio::awaitable<void> {
    // With this off, a co_await no longer throws because the task has been cancelled, so lock()
    // can still return the guard that was handed over.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto guard = co_await mutex.lock();
    guard->push_back(1);
  }, signal.slot());
  settle(io);
  cancel(signal);  // lands after the hand-over below
  held.reset();
  settle(io);
  EXPECT_TRUE(task->done && !task->error);
  EXPECT_EQ(**mutex.try_lock(), (std::vector<int>{1}));
}

TEST(AsyncMutex, GuardsAPlainCounterAcrossThreads) {
  asio::io_context io;
  Mutex<long> counter(0);
  std::vector<std::future<void>> done;
  for (int t = 0; t < 8; ++t) {
    done.push_back(asio::co_spawn(io, [&counter]() -> asio::awaitable<void> {
      for (int i = 0; i < 2000; ++i) {
        auto guard = co_await counter.lock();
        // Read, yield, then write: if two tasks were ever inside together, both would read the
        // same value and an increment would be lost. The total of 8 * 2000 = 16000 therefore
        // proves exclusion across the yield.
        long seen = *guard;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // held across a yield
        *guard = seen + 1;
      }
    }, asio::use_future));
  }
  testing::run_threads(io, 4);
  // get() rethrows whatever ended a task, so a failure inside a coroutine is not swallowed. The
  // context has to run first, or this would block.
  for (auto& d : done) d.get();
  EXPECT_EQ(**counter.try_lock(), 8 * 2000);
}

// The entry goes to a log outside the lock, which tells when the reader got in without changing
// the guarded vector. The name is taken by value so that the coroutine owns it while parked.
asio::awaitable<void> read_and_record(RwLock<std::vector<std::string>>& lock, std::vector<std::string>& log,
                                      std::string name) {
  auto guard = co_await lock.read();
  log.push_back(name + " in");
}

asio::awaitable<void> write_and_record(RwLock<std::vector<std::string>>& lock, std::string name) {
  auto guard = co_await lock.write();
  guard->push_back(name);
}

TEST(AsyncRwLock, AWaitingWriterBlocksNewReaders) {
  asio::io_context io;
  RwLock<std::vector<std::string>> lock;
  std::vector<std::string> log;
  auto first_reader = lock.try_read();
  ASSERT_TRUE(first_reader);
  EXPECT_TRUE(lock.try_read());  // readers share while no writer waits
  auto writer = start(io, write_and_record(lock, "writer"));
  settle(io);
  EXPECT_FALSE(writer->done);
  // Only a reader holds the lock, yet another is refused because a writer is queued. Otherwise a
  // steady flow of readers could keep the writer out for ever.
  EXPECT_FALSE(lock.try_read());
  auto reader = start(io, read_and_record(lock, log, "late reader"));
  settle(io);
  EXPECT_FALSE(reader->done);
  first_reader.reset();
  settle(io);
  EXPECT_TRUE(writer->done);
  EXPECT_TRUE(reader->done);
  auto read = lock.try_read();
  ASSERT_TRUE(read);
  EXPECT_EQ(**read, (std::vector<std::string>{"writer"}));  // the writer went before the late reader
  EXPECT_EQ(log, (std::vector<std::string>{"late reader in"}));
  // The guard in read is still alive here, so a writer cannot enter.
  EXPECT_FALSE(lock.try_write());
}

TEST(AsyncRwLock, ReadersQueuedBehindACancelledWriterEnterTogether) {
  asio::io_context io;
  RwLock<std::vector<std::string>> lock;
  std::vector<std::string> log;
  auto holder = lock.try_read();
  asio::cancellation_signal signal;
  auto writer = start(io, write_and_record(lock, "writer"), signal.slot());
  // The guards live outside the coroutines, so both read locks stay held after the tasks have
  // finished and can be released one at a time below.
  RwLockReadGuard<std::vector<std::string>> kept_a, kept_b;
  auto a = start(io, [&]() -> asio::awaitable<void> { kept_a = co_await lock.read(); });
  auto b = start(io, [&]() -> asio::awaitable<void> { kept_b = co_await lock.read(); });
  settle(io);
  EXPECT_FALSE(a->done || b->done);
  // The holder is still reading, so once the writer leaves the queue nothing stands between the
  // two readers and the lock.
  cancel(signal);
  settle(io);
  EXPECT_TRUE(writer->aborted());
  EXPECT_TRUE(a->done && b->done);
  EXPECT_TRUE(kept_a && kept_b);
  EXPECT_TRUE(kept_a->empty());
  holder.reset();
  kept_a.unlock();
  // kept_b still reads; the writer has to wait for the last reader, not just the first to leave.
  EXPECT_FALSE(lock.try_write());
  kept_b.unlock();
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, WriterReleaseLetsTheNextWriterInBeforeReadersBehindIt) {
  asio::io_context io;
  RwLock<std::vector<std::string>> lock;
  std::vector<std::string> log;
  auto held = lock.try_write();
  ASSERT_TRUE(held);
  // The queue behind the held write lock becomes w1, r, w2. One release is enough for all three,
  // since each guard admits the next when its task ends.
  auto w1 = start(io, write_and_record(lock, "w1"));
  auto r = start(io, read_and_record(lock, log, "r"));
  auto w2 = start(io, write_and_record(lock, "w2"));
  settle(io);
  EXPECT_FALSE(lock.try_read());
  held.reset();
  settle(io);
  EXPECT_TRUE(w1->done && r->done && w2->done);
  EXPECT_EQ(**lock.try_read(), (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(log, (std::vector<std::string>{"r in"}));
}

}  // namespace
}  // namespace velmora::runtime

namespace velmora::runtime {
namespace {

// A parked task is owned by what it waits on, and here owns it in turn; shutting the context down
// breaks the cycle: the task is destroyed unrun and releases what it held.
TEST(Parking, ShuttingTheContextDownDropsParkedTasksAndWhatTheyHold) {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  // Declared outside the inner scope because the tasks' guards and waits refer to these mutexes
  // while the context is being destroyed.
  Mutex<int> held(0);
  auto blocker = std::make_shared<Mutex<int>>(0);
  auto blocking_guard = blocker->try_lock();
  {
    asio::io_context io;
    // Moving the receiver into the lambda ties its life to the task. Nothing is sent while tx is
    // open, so the task parks in recv() with the guard in hand.
    asio::co_spawn(io, [rx = std::move(rx), &held, blocker]() mutable -> asio::awaitable<void> {
      auto guard = co_await held.lock();
      co_await rx.recv();
    }, asio::detached);
    asio::co_spawn(io, [blocker]() -> asio::awaitable<void> { co_await blocker->lock(); }, asio::detached);
    settle(io);
    EXPECT_FALSE(held.try_lock());
  }
  EXPECT_TRUE(tx.is_closed());     // the receiver went with its task
  EXPECT_TRUE(held.try_lock());    // and so did the guard
  EXPECT_TRUE(tx.send(1));         // refused, and nothing to wake
  blocking_guard.reset();          // the waiter it would hand over to is gone
  EXPECT_TRUE(blocker->try_lock());
}

}  // namespace
}  // namespace velmora::runtime
