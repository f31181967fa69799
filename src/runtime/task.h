// Spawned tasks, their join handles, and join sets.
//
// `spawn(task)` starts the task on the current runtime (each task on a strand of its own, so a task never
// runs on two threads at once) and returns a JoinHandle. Like tokio's handles, dropping a JoinHandle
// DETACHES the task: it keeps running. `abort()` cancels it: what it waits for is cancelled (the awaited
// operation ends with operation_aborted, which unwinds the coroutine and releases what it holds).
// A task ends in one of three ways, reported to whoever joins it: its value, `cancelled` (aborted), or
// `panicked` (an exception escaped it; the message is logged at error level and reported).
// A JoinSet owns its tasks: dropping the set aborts every task still in it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/recycling_allocator.hpp>

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/outcome.h"
#include "runtime/runtime.h"
#include "runtime/notify.h"

namespace velmora::runtime {

class JoinError {
 public:
  enum class Kind { Cancelled, Panicked };
  static JoinError cancelled() { return JoinError(Kind::Cancelled, {}); }
  static JoinError panicked(std::string message) { return JoinError(Kind::Panicked, std::move(message)); }

  Kind kind() const { return kind_; }
  bool is_cancelled() const { return kind_ == Kind::Cancelled; }
  bool is_panic() const { return kind_ == Kind::Panicked; }
  // The text of the exception that escaped the task (empty when it carried none).
  const std::string& panic_message() const { return message_; }
  // "task was cancelled" or "task panicked: <message>".
  std::string to_string() const;

 private:
  JoinError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
};

template <class T>
using JoinResult = Outcome<T, JoinError>;

namespace detail {

class RuntimeCore;

// What a task shares with its handle; the typed part (the value) is in TaskState<T>.
class TaskStateBase : public std::enable_shared_from_this<TaskStateBase> {
 public:
  virtual ~TaskStateBase();
  bool is_finished() const { return finished_.load(std::memory_order_acquire); }
  void abort();
  // Completes when the task has ended; cancellable (the task keeps running).
  Task<void> wait_finished();
  // The task's abnormal end, if any; read it only once is_finished() was seen true.
  const std::optional<JoinError>& error() const { return error_; }
  // Whether abort() was called (the task checks it before its first step).
  bool abort_requested() const;

  // Called once, on the thread that ends the task, after the end is recorded. Set before launch.
  std::function<void(std::shared_ptr<TaskStateBase>)> on_done;

  // Used by the launcher (task.cpp).
  // `cancelled`: the task was dropped before it could end (its runtime went away).
  void finish(std::exception_ptr failure, bool cancelled = false);
  // Set once by the launcher before the task runs; the signal is used on the task's strand only.
  struct Launch {
    // Declared, so that clang can tell it default-constructible inside this class (a default member
    // initializer of a nested class is not seen there yet).
    Launch() : abort_requested(false) {}
    std::weak_ptr<RuntimeCore> core;
    boost::asio::any_io_executor strand;
    boost::asio::cancellation_signal signal;
    std::atomic<bool> abort_requested;
  };
  std::optional<Launch> launch_;

 private:
  struct Joiners;  // the parked joins (task.cpp)
  // Written once, under the mutex, before `finished_` is set (with release order).
  std::mutex mutex_;
  std::atomic<bool> finished_{false};
  std::optional<JoinError> error_;
  std::shared_ptr<Joiners> joiners_;
};

template <class T>
class TaskState : public TaskStateBase {
 public:
  std::optional<T> value;
};
template <>
class TaskState<void> : public TaskStateBase {};

// Starts `body` on a fresh strand of the runtime, or ends the task as cancelled when the runtime is gone.
void launch(RuntimeCore& rt, const std::shared_ptr<TaskStateBase>& state, Task<void> body);
// The runtime of the calling task; throws std::logic_error outside one.
RuntimeCore& current_runtime();
inline RuntimeCore& core_of(const Handle& h) { return *h.core(); }

// Throws operation_aborted: an abort that comes before the task's first step finds no operation to cancel.
[[noreturn]] void throw_aborted();

template <class T>
Task<void> run_body(Task<T> task, std::shared_ptr<TaskState<T>> state) {
  if (state->abort_requested()) throw_aborted();
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    state->value.emplace(co_await std::move(task));
  }
}

template <class T>
JoinResult<T> take_result(TaskState<T>& state) {
  // (The caller saw the task finished, under the state's lock, so the value is visible here.)
  if (const auto& e = state.error()) return JoinResult<T>::failure(*e);
  if constexpr (std::is_void_v<T>) {
    return JoinResult<T>::success();
  } else {
    if (!state.value) throw std::logic_error("task result already taken");
    auto v = std::move(*state.value);
    state.value.reset();
    return JoinResult<T>::success(std::move(v));
  }
}

class JoinSetCore;
// Joins the set (when given) before the task can run, so that its end is always seen by the set.
void enter_set(JoinSetCore& set, const std::shared_ptr<TaskStateBase>& state);

template <class T>
std::shared_ptr<TaskState<T>> start(RuntimeCore& rt, Task<T> task, JoinSetCore* set = nullptr) {
  // The recycling allocator reuses the blocks of ended tasks on this thread.
  auto state = std::allocate_shared<TaskState<T>>(boost::asio::recycling_allocator<TaskState<T>>());
  if (set) enter_set(*set, state);
  launch(rt, state, run_body<T>(std::move(task), state));
  return state;
}

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}

  bool valid() const { return state_ != nullptr; }
  // Whether the task has ended (in any way), without waiting.
  bool is_finished() const { return state_->is_finished(); }
  // Cancels the task; a task that already ended keeps its result.
  void abort() const { state_->abort(); }
  // Waits for the end of the task and gives its result; may be called once. Cancelling the wait does not
  // cancel the task.
  Task<JoinResult<T>> join() {
    auto s = state_;
    if (!s->is_finished()) co_await s->wait_finished();
    co_return detail::take_result(*s);
  }
  // Lets the task run on without a handle (what dropping the handle does too).
  void detach() { state_.reset(); }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Spawns on the runtime of the calling task; throws std::logic_error outside a runtime.
template <class T>
JoinHandle<T> spawn(Task<T> task) {
  return JoinHandle<T>(detail::start(detail::current_runtime(), std::move(task)));
}
template <class T>
JoinHandle<T> spawn_on(const Handle& rt, Task<T> task) {
  return JoinHandle<T>(detail::start(detail::core_of(rt), std::move(task)));
}
// A task nobody joins; an exception escaping it is logged.
template <class T>
void spawn_detached(Task<T> task) {
  detail::start(detail::current_runtime(), std::move(task));
}

namespace detail {
// The untyped part of a JoinSet.
class JoinSetCore : public std::enable_shared_from_this<JoinSetCore> {
 public:
  void add(const std::shared_ptr<TaskStateBase>& task);
  // The next ended task, or null when the set is empty; waits while tasks are running.
  Task<std::shared_ptr<TaskStateBase>> next();
  std::shared_ptr<TaskStateBase> try_next();
  std::size_t size() const;
  void abort_all();

 private:
  void done(const std::shared_ptr<TaskStateBase>& task);
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<TaskStateBase>> running_;
  std::deque<std::shared_ptr<TaskStateBase>> ended_;
  Notify wake_;
};
}  // namespace detail

// A set of tasks of one result type, joined in the order they end.
template <class T>
class JoinSet {
 public:
  JoinSet() : core_(std::make_shared<detail::JoinSetCore>()) {}
  ~JoinSet() {
    if (core_) core_->abort_all();
  }
  JoinSet(JoinSet&&) noexcept = default;
  JoinSet& operator=(JoinSet&&) noexcept = default;
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;

  void spawn(Task<T> task) { detail::start(detail::current_runtime(), std::move(task), core_.get()); }
  void spawn_on(const Handle& rt, Task<T> task) { detail::start(detail::core_of(rt), std::move(task), core_.get()); }

  std::size_t size() const { return core_->size(); }
  bool empty() const { return size() == 0; }

  // The result of the next task to end; none when the set is empty.
  Task<std::optional<JoinResult<T>>> join_next() {
    auto core = core_;
    auto t = co_await core->next();
    if (!t) co_return std::nullopt;
    co_return detail::take_result(static_cast<detail::TaskState<T>&>(*t));
  }
  // As join_next, without waiting: none when no task has ended yet.
  std::optional<JoinResult<T>> try_join_next() {
    auto t = core_->try_next();
    if (!t) return std::nullopt;
    return detail::take_result(static_cast<detail::TaskState<T>&>(*t));
  }
  void abort_all() { core_->abort_all(); }
  // Aborts every task and waits until all have ended.
  Task<void> shutdown() {
    abort_all();
    for (;;) {
      auto r = co_await join_next();  // (g++ 12 mishandles a bare co_await as a loop condition)
      if (!r) break;
    }
  }

 private:
  std::shared_ptr<detail::JoinSetCore> core_;
};

}  // namespace velmora::runtime
