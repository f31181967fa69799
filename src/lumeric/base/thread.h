// The library's threads: each runs a task queue; callers may post tasks, delayed tasks, or run a
// function on the thread and block until it is done. The network thread also owns a socket server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

namespace lumeric {

// A queue of tasks run one at a time, in order. Destroying a queue stops it: tasks not yet started
// never run.
class TaskQueueBase {
 public:
  virtual ~TaskQueueBase() = default;
  virtual void PostTask(std::function<void()> task) = 0;
  virtual void PostDelayedTask(std::function<void()> task, std::chrono::microseconds delay) = 0;
  // The queue the calling thread is running a task of, or null.
  static TaskQueueBase* Current();

 protected:
  static void SetCurrent(TaskQueueBase* queue);
};

// Where the network code makes its sockets. The transports run their own event loops (libnice's main
// context), so the server is the anchor they are created through rather than a poller of ours.
class SocketFactory {
 public:
  virtual ~SocketFactory() = default;
};

class SocketServer : public SocketFactory {
 public:
  ~SocketServer() override = default;
};

class Thread : public TaskQueueBase {
 public:
  static std::unique_ptr<Thread> Create();
  static std::unique_ptr<Thread> CreateWithSocketServer();
  ~Thread() override;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // Only before Start.
  bool SetName(std::string_view name);
  const std::string& name() const { return name_; }
  bool Start();
  // Stops after the task that runs now; pending tasks are dropped. Waits for the thread to end.
  void Stop();
  bool IsCurrent() const;
  SocketServer* socketserver() const { return socket_server_.get(); }

  void PostTask(std::function<void()> task) override;
  void PostDelayedTask(std::function<void()> task, std::chrono::microseconds delay) override;

  // Runs `fn` on this thread and waits for it; runs it at once when called on this thread.
  template <class F>
  auto BlockingCall(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    if constexpr (std::is_void_v<R>) {
      BlockingCallImpl(std::function<void()>(std::forward<F>(fn)));
    } else {
      std::optional<R> result;
      BlockingCallImpl([&] { result.emplace(fn()); });
      return std::move(*result);
    }
  }

 private:
  void BlockingCallImpl(const std::function<void()>& fn);
  explicit Thread(std::unique_ptr<SocketServer> server);
  void Run();

  std::string name_;
  std::unique_ptr<SocketServer> socket_server_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  // Tasks keyed by (due time, sequence): equal due times keep their posting order.
  std::map<std::pair<std::chrono::steady_clock::time_point, uint64_t>, std::function<void()>> tasks_;
  uint64_t sequence_ = 0;
  bool quit_ = false;
  std::thread thread_;
  std::thread::id thread_id_;
};

enum class TaskQueuePriority { kNormal, kHigh, kLow };

class TaskQueueFactory {
 public:
  virtual ~TaskQueueFactory() = default;
  virtual std::unique_ptr<TaskQueueBase> CreateTaskQueue(std::string_view name,
                                                         TaskQueuePriority priority) const = 0;
};

std::unique_ptr<TaskQueueFactory> CreateDefaultTaskQueueFactory();

// A task that runs again after the delay its closure returns, until stopped. The first run is
// immediate. Stop from the queue's own thread (or destroy the queue) to end it.
class RepeatingTaskHandle {
 public:
  RepeatingTaskHandle() = default;
  static RepeatingTaskHandle Start(TaskQueueBase* queue,
                                   std::function<std::chrono::microseconds()> closure);
  void Stop();
  bool Running() const;

 private:
  struct State;
  explicit RepeatingTaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace lumeric
