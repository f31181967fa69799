// Inside of the runtime, shared by its source files only.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "runtime/runtime.h"

namespace velmora::runtime::detail {

using TimePoint = std::chrono::steady_clock::time_point;
using Completion = boost::asio::any_completion_handler<void(boost::system::error_code)>;

// Posts `h` to its own executor with `ec`; never runs it inline.
void post_completion(Completion h, boost::system::error_code ec);

// The paused clock of a current-thread runtime: time moves only when told to, and timers wait in a queue
// ordered by deadline.
class VirtualClock {
 public:
  bool paused() const;
  void pause();
  TimePoint now() const;

  // Queues a wait; a cancellation through the handler's slot takes it out again.
  void add(TimePoint deadline, Completion handler);
  // Moves the clock to `to` (if later) and completes every wait now due; returns how many.
  std::size_t advance_to(TimePoint to);
  // The earliest deadline, if any wait is queued.
  bool next_deadline(TimePoint& out) const;
  // Drops every queued wait without completing it (runtime teardown).
  void clear();

  std::weak_ptr<VirtualClock> self_;  // set by the owner, for the cancellation handlers

 private:
  void cancel(TimePoint deadline, std::uint64_t id);
  mutable std::mutex mutex_;
  bool paused_ = false;
  TimePoint now_{};
  std::uint64_t next_id_ = 0;
  std::multimap<TimePoint, std::pair<std::uint64_t, Completion>> waits_;
};

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  RuntimeCore(Runtime::Flavor flavor, bool paused);
  ~RuntimeCore();

  Runtime::Flavor flavor;
  // An io_context whose services can be shut down (pending handlers destroyed) before it is destroyed.
  class Context : public boost::asio::io_context {
   public:
    using boost::asio::io_context::shutdown;
  };
  Context ctx;
  // Where block_on runs its task on a multi-thread runtime. It lives as long as the runtime: a worker
  // may still be leaving a post into it when block_on returns.
  Context main_ctx;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  std::shared_ptr<VirtualClock> clock;  // current-thread runtimes only

  // Set when the runtime is dropped; later spawns end as cancelled. (`ctx` itself lives as long as the
  // core, so a spawn racing with the drop only queues a task that the shutdown destroys.)
  std::atomic<bool> closed{false};

  // Stops the workers and destroys every pending task.
  void shutdown();

 private:
  std::mutex shutdown_mutex_;
  bool shut_down_ = false;
};

// The runtime of the task running on this thread (null on foreign threads).
RuntimeCore* current_core();
class CurrentScope {
 public:
  explicit CurrentScope(RuntimeCore* core);
  ~CurrentScope();

 private:
  RuntimeCore* previous_;
};

}  // namespace velmora::runtime::detail
