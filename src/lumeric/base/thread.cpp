#include "lumeric/base/thread.h"

#include <atomic>
#include <future>

namespace lumeric {
namespace {
thread_local TaskQueueBase* current_queue = nullptr;
}  // namespace

TaskQueueBase* TaskQueueBase::Current() { return current_queue; }
void TaskQueueBase::SetCurrent(TaskQueueBase* queue) { current_queue = queue; }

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
  wake_.notify_all();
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
  wake_.notify_all();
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
      tasks_.emplace(std::make_pair(std::chrono::steady_clock::time_point::min(), sequence_++),
                     [&] {
                       fn();
                       done.set_value();
                     });
      posted = true;
    }
  }
  if (!posted) {
    // A thread that is not running has no one else touching its objects: run in the caller.
    fn();
    return;
  }
  wake_.notify_all();
  finished.wait();
}

void Thread::Run() {
  SetCurrent(this);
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
    auto task = std::move(first->second);
    tasks_.erase(first);
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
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
