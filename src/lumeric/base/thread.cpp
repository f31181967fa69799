#include "lumeric/base/thread.h"

#include <glib.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace lumeric {
namespace {
thread_local TaskQueueBase* current_queue = nullptr;

// Tasks of one dispatch of the main context, so that sockets and timers get their turn between
// long runs of posted tasks.
constexpr size_t kTasksPerDispatch = 64;

// Takes the task at `it` out of `tasks` and runs it with `lock` released. What the task holds goes
// before the lock is taken again.
template <class Tasks>
void RunTaskUnlocked(std::unique_lock<std::mutex>& lock, Tasks& tasks, typename Tasks::iterator it) {
  auto task = std::move(it->second);
  tasks.erase(it);
  lock.unlock();
  task();
  task = nullptr;
  lock.lock();
}
}  // namespace

TaskQueueBase* TaskQueueBase::Current() { return current_queue; }
void TaskQueueBase::SetCurrent(TaskQueueBase* queue) { current_queue = queue; }

void RunOnCheckFailed(const char* file, int line, const char* queue) {
  std::fprintf(stderr, "%s:%d: not called on the thread of %s\n", file, line, queue);
  std::fflush(stderr);
  std::abort();
}

SocketServer::SocketServer() : context_(g_main_context_new()) {}
SocketServer::~SocketServer() { g_main_context_unref(static_cast<GMainContext*>(context_)); }

// The task queue as a source of the main context: ready when a task is due, its timeout the wait
// for the first delayed task.
struct Thread::LoopSource {
  GSource base;
  Thread* thread;

  static gboolean Prepare(GSource* source, gint* timeout_ms) {
    const int64_t us = reinterpret_cast<LoopSource*>(source)->thread->MicrosUntilNextTask();
    *timeout_ms = us < 0 ? -1 : static_cast<gint>((us + 999) / 1000);
    return us == 0;
  }
  static gboolean Check(GSource* source) {
    return reinterpret_cast<LoopSource*>(source)->thread->MicrosUntilNextTask() == 0;
  }
  static gboolean Dispatch(GSource* source, GSourceFunc, gpointer) {
    reinterpret_cast<LoopSource*>(source)->thread->RunDueTasks(kTasksPerDispatch);
    return G_SOURCE_CONTINUE;
  }
};

std::unique_ptr<Thread> Thread::Create() { return std::unique_ptr<Thread>(new Thread(nullptr)); }

std::unique_ptr<Thread> Thread::CreateWithSocketServer() {
  return std::unique_ptr<Thread>(new Thread(std::make_unique<SocketServer>()));
}

Thread::Thread(std::unique_ptr<SocketServer> server) : socket_server_(std::move(server)) {}

Thread::~Thread() { Stop(); }

bool Thread::SetName(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return false;
  name_ = std::string(name);
  return true;
}

bool Thread::Start() {
  std::lock_guard lock(mutex_);
  if (thread_.joinable()) return false;
  quit_ = false;
  thread_ = std::thread([this] { Run(); });
  thread_id_ = thread_.get_id();
  return true;
}

void Thread::Stop() {
  std::thread joining;
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
    tasks_.clear();
    joining = std::move(thread_);
  }
  Wake();
  if (!joining.joinable()) return;
  if (joining.get_id() == std::this_thread::get_id()) {
    joining.detach();  // stopped from one of its own tasks: the loop ends after this task
  } else {
    joining.join();
  }
}

bool Thread::IsCurrent() const {
  std::lock_guard lock(mutex_);
  return thread_.joinable() && thread_id_ == std::this_thread::get_id();
}

void Thread::PostTask(std::function<void()> task) { PostDelayedTask(std::move(task), {}); }

void Thread::PostDelayedTask(std::function<void()> task, std::chrono::microseconds delay) {
  {
    std::lock_guard lock(mutex_);
    if (quit_) return;
    auto due = std::chrono::steady_clock::now() + delay;
    tasks_.emplace(std::make_pair(due, sequence_++), std::move(task));
  }
  Wake();
}

void Thread::Wake() {
  if (socket_server_) {
    g_main_context_wakeup(static_cast<GMainContext*>(socket_server_->main_context()));
  } else {
    wake_.notify_all();
  }
}

void Thread::BlockingCallImpl(const std::function<void()>& fn) {
  if (IsCurrent()) {
    fn();
    return;
  }
  std::promise<void> done;
  auto finished = done.get_future();
  bool posted = false;
  {
    std::lock_guard lock(mutex_);
    if (!quit_ && thread_.joinable()) {
      // Due now, like a posted task: it runs after what was posted before it, as callers expect.
      tasks_.emplace(std::make_pair(std::chrono::steady_clock::now(), sequence_++),
                     [&] {
                       fn();
                       done.set_value();
                     });
      posted = true;
    }
  }
  if (!posted) {
    // A thread that is not running has no one else touching its objects: run in the caller, which
    // stands in for the thread meanwhile.
    TaskQueueBase* const previous = Current();
    SetCurrent(this);
    fn();
    SetCurrent(previous);
    return;
  }
  Wake();
  finished.wait();
}

int64_t Thread::MicrosUntilNextTask() {
  std::lock_guard lock(mutex_);
  if (quit_) return 0;  // the dispatch sees the stop
  if (tasks_.empty()) return -1;
  const auto due = tasks_.begin()->first.first;
  const auto now = std::chrono::steady_clock::now();
  if (due <= now) return 0;  // blocking calls are due at the earliest time point: no subtraction
  const auto wait = due - now;
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(wait).count());
}

bool Thread::RunDueTasks(size_t max) {
  std::unique_lock lock(mutex_);
  for (size_t i = 0; i < max && !quit_ && !tasks_.empty(); ++i) {
    auto first = tasks_.begin();
    if (first->first.first > std::chrono::steady_clock::now()) break;
    RunTaskUnlocked(lock, tasks_, first);
  }
  return !quit_;
}

void Thread::RunMainContext() {
  auto* context = static_cast<GMainContext*>(socket_server_->main_context());
  g_main_context_push_thread_default(context);
  static GSourceFuncs funcs = {&LoopSource::Prepare, &LoopSource::Check, &LoopSource::Dispatch,
                               nullptr, nullptr, nullptr};
  GSource* source = g_source_new(&funcs, sizeof(LoopSource));
  reinterpret_cast<LoopSource*>(source)->thread = this;
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_attach(source, context);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (quit_) break;
    }
    g_main_context_iteration(context, TRUE);
  }
  g_source_destroy(source);
  g_source_unref(source);
  // Sources the network code left behind never run: they go with the context.
  g_main_context_pop_thread_default(context);
}

void Thread::Run() {
  SetCurrent(this);
  if (!name_.empty()) pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  if (socket_server_) {
    RunMainContext();
    SetCurrent(nullptr);
    return;
  }
  std::unique_lock lock(mutex_);
  while (!quit_) {
    if (tasks_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = tasks_.begin();
    if (first->first.first > std::chrono::steady_clock::now()) {
      // A copy: the wait reads the time again after waking, when Stop may have cleared the tasks.
      const auto due = first->first.first;
      wake_.wait_until(lock, due);
      continue;
    }
    RunTaskUnlocked(lock, tasks_, first);
  }
  SetCurrent(nullptr);
}

namespace {

class ThreadTaskQueueFactory : public TaskQueueFactory {
 public:
  std::unique_ptr<TaskQueueBase> CreateTaskQueue(std::string_view name,
                                                 TaskQueuePriority) const override {
    auto thread = Thread::Create();
    thread->SetName(name);
    thread->Start();
    return thread;
  }
};

}  // namespace

std::unique_ptr<TaskQueueFactory> CreateDefaultTaskQueueFactory() {
  return std::make_unique<ThreadTaskQueueFactory>();
}

struct RepeatingTaskHandle::State {
  std::atomic<bool> running{true};
  TaskQueueBase* queue = nullptr;
  std::function<std::chrono::microseconds()> closure;
};

RepeatingTaskHandle RepeatingTaskHandle::Start(TaskQueueBase* queue,
                                               std::function<std::chrono::microseconds()> closure) {
  auto state = std::make_shared<State>();
  state->queue = queue;
  state->closure = std::move(closure);
  auto run = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> weak_run = run;
  *run = [state, weak_run] {
    if (!state->running.load()) return;
    auto delay = state->closure();
    if (!state->running.load()) return;
    if (auto again = weak_run.lock()) {
      state->queue->PostDelayedTask([again] { (*again)(); }, delay);
    }
  };
  queue->PostTask([run] { (*run)(); });
  return RepeatingTaskHandle(state);
}

void RepeatingTaskHandle::Stop() {
  if (state_) state_->running.store(false);
  state_.reset();
}

bool RepeatingTaskHandle::Running() const { return state_ && state_->running.load(); }

}  // namespace lumeric
