#include "lumeric/base/thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace lumeric {
namespace {

std::unique_ptr<Thread> Started(const char* name, bool socket_server = false) {
  auto t = socket_server ? Thread::CreateWithSocketServer() : Thread::Create();
  EXPECT_TRUE(t->SetName(name));
  EXPECT_TRUE(t->Start());
  return t;
}

TEST(ThreadTest, BlockingCallRunsOnTheThreadAndReturnsItsValue) {
  auto t = Started("worker_thread");
  EXPECT_FALSE(t->IsCurrent());
  EXPECT_FALSE(t->SetName("late"));  // names are fixed once running
  EXPECT_EQ(t->name(), "worker_thread");
  bool on_thread = false;
  int value = t->BlockingCall([&] {
    on_thread = t->IsCurrent() && TaskQueueBase::Current() == t.get();
    // A nested blocking call on the same thread runs at once instead of deadlocking.
    return t->BlockingCall([] { return 41; }) + 1;
  });
  EXPECT_TRUE(on_thread);
  EXPECT_EQ(value, 42);
}

TEST(ThreadTest, TasksRunInPostingOrderAndDelayedOnesByDueTime) {
  // The network thread waits in its socket server's main context instead: the same order holds.
  for (const bool socket_server : {false, true}) {
  SCOPED_TRACE(socket_server ? "network thread" : "plain thread");
  auto t = Started("signaling_thread", socket_server);
  std::mutex m;
  std::vector<int> order;
  auto record = [&](int i) {
    std::lock_guard lock(m);
    order.push_back(i);
  };
  std::promise<void> done;
  t->PostDelayedTask([&] { record(4); done.set_value(); }, std::chrono::milliseconds(30));
  t->PostDelayedTask([&] { record(3); }, std::chrono::milliseconds(10));
  for (int i = 0; i < 3; ++i) t->PostTask([&, i] { record(i); });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  }
}

TEST(ThreadTest, NetworkThreadRunsTheSourcesOfItsMainContextBetweenTasks) {
  auto t = Started("network_thread", true);
  auto* context = static_cast<GMainContext*>(t->socketserver()->main_context());
  struct Seen {
    Thread* thread;
    std::promise<bool> on_thread;
  } seen{t.get(), {}};
  // A timer of the kind libnice attaches (from the network thread, as the agents do), fired on the
  // thread that runs the tasks.
  t->BlockingCall([&] {
    GSource* timer = g_timeout_source_new(5);
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          auto* s = static_cast<Seen*>(data);
          s->on_thread.set_value(s->thread->IsCurrent());
          return G_SOURCE_REMOVE;
        },
        &seen, nullptr);
    g_source_attach(timer, context);
    g_source_unref(timer);
  });
  auto fired = seen.on_thread.get_future();
  ASSERT_EQ(fired.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(fired.get());
  EXPECT_EQ(t->BlockingCall([] { return 5; }), 5);
  t->Stop();
}

#ifndef NDEBUG
TEST(ThreadDeathTest, RunOnCheckStopsACallFromAnotherThread) {
  auto t = Started("network_thread", true);
  t->BlockingCall([&] { LUM_DCHECK_RUN_ON(t.get()); });  // passes on the thread
  EXPECT_DEATH(LUM_DCHECK_RUN_ON(t.get()), "not called on the thread of t.get\\(\\)");
}
#endif

TEST(ThreadTest, StopDropsPendingTasksAndLaterPostsAreIgnored) {
  auto t = Started("network_thread");
  std::atomic<int> runs{0};
  t->PostDelayedTask([&] { ++runs; }, std::chrono::seconds(30));
  t->Stop();
  t->PostTask([&] { ++runs; });
  EXPECT_EQ(runs.load(), 0);
  // A stopped thread runs blocking calls in the caller: nobody else touches its objects then.
  EXPECT_EQ(t->BlockingCall([] { return 7; }), 7);
}

TEST(TaskQueueTest, DeletingAQueueStopsItsTasks) {
  auto factory = CreateDefaultTaskQueueFactory();
  auto queue = factory->CreateTaskQueue("SyntheticAudioDevice", TaskQueuePriority::kNormal);
  std::atomic<int> runs{0};
  std::promise<void> started;
  queue->PostTask([&] { started.set_value(); });
  started.get_future().wait();
  queue->PostDelayedTask([&] { ++runs; }, std::chrono::milliseconds(50));
  queue.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(runs.load(), 0);
}

TEST(RepeatingTaskTest, RunsAtOnceThenAfterTheReturnedDelayUntilStopped) {
  auto t = Started("queue");
  std::atomic<int> runs{0};
  std::promise<void> third;
  RepeatingTaskHandle handle;
  t->BlockingCall([&] {
    handle = RepeatingTaskHandle::Start(t.get(), [&] {
      if (++runs == 3) third.set_value();
      return std::chrono::microseconds(1000);
    });
  });
  ASSERT_EQ(third.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  t->BlockingCall([&] { handle.Stop(); });
  int after_stop = runs.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(runs.load(), after_stop);
  EXPECT_FALSE(handle.Running());
}

}  // namespace
}  // namespace lumeric
