// The library's threads: each runs a task queue; callers may post tasks, delayed tasks, or run a
// function on the thread and block until it is done. The network thread also owns a socket server:
// it waits in the server's event loop (a GLib main context), so that ICE agents, DTLS timers and SCTP
// of every peer connection of a factory run on that one thread.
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

// Where the network code makes its sockets: the event loop of the thread that owns the server. ICE
// agents attach their sockets and timers to its main context.
class SocketFactory {
 public:
  virtual ~SocketFactory() = default;
};

class SocketServer : public SocketFactory {
 public:
  SocketServer();
  ~SocketServer() override;
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;
  // The GMainContext* the owning thread iterates (kept opaque here so that GLib stays out of this
  // header).
  void* main_context() const { return context_; }

 private:
  void* context_;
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
  struct LoopSource;
  void BlockingCallImpl(const std::function<void()>& fn);
  explicit Thread(std::unique_ptr<SocketServer> server);
  void Run();
  void RunMainContext();
  // Wakes the thread's wait after a post or a stop.
  void Wake();
  // Runs the tasks that are due, up to `max`; returns false once stopped.
  bool RunDueTasks(size_t max);
  // Microseconds until the first task is due (0 if one is due; -1 if none waits).
  int64_t MicrosUntilNextTask();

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

// Thread ownership checks of debug builds: LUM_DCHECK_RUN_ON(queue) aborts with the place and the
// queue's expression when the caller is not running a task of `queue` (a Thread or a task queue).
[[noreturn]] void RunOnCheckFailed(const char* file, int line, const char* queue);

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

#ifdef NDEBUG
#define LUM_DCHECK_RUN_ON(queue) static_cast<void>(sizeof(queue))
#else
#define LUM_DCHECK_RUN_ON(queue)                                              \
  (::lumeric::TaskQueueBase::Current() == (queue)                             \
       ? static_cast<void>(0)                                                 \
       : ::lumeric::RunOnCheckFailed(__FILE__, __LINE__, #queue))
#endif
