// The runtime: a scheduler of tasks (Asio coroutines) with I/O and timers.
//
// A multi-thread runtime runs its tasks on worker threads (one per core by default); `block_on` drives one
// task on the calling thread until it ends. A current-thread runtime has no workers: `block_on` runs every
// task on the calling thread, which is what tests use, often with the clock paused (see time.h).
//
// `Runtime` owns the threads; dropping it stops them and destroys every task still pending. A `Handle` is a
// cheap shared reference for spawning from anywhere (including foreign threads); after the runtime is gone,
// spawning through a handle gives a task that ends as cancelled at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace velmora::runtime {

template <class T>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

namespace detail {
class RuntimeCore;
}

class Runtime;

// A shared reference to a runtime, valid on any thread.
class Handle {
 public:
  // The runtime whose task is running on this thread, or none (a foreign thread, or no runtime at all).
  static std::optional<Handle> try_current();
  // As try_current, but throws std::logic_error outside a runtime.
  static Handle current();

  // The runtime's shared scheduler; spawned tasks each get a strand of it.
  Executor executor() const;
  // Whether the runtime still runs (it has not been dropped).
  bool is_running() const;

  explicit Handle(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}
  const std::shared_ptr<detail::RuntimeCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::RuntimeCore> core_;
};

struct BuildResult;

class Runtime {
 public:
  enum class Flavor { MultiThread, CurrentThread };

  class Builder {
   public:
    static Builder multi_thread() { return Builder(Flavor::MultiThread); }
    static Builder current_thread() { return Builder(Flavor::CurrentThread); }
    // Worker threads of a multi-thread runtime; 0 (the default) means one per core.
    Builder& worker_threads(std::size_t n) { workers_ = n; explicit_workers_ = true; return *this; }
    // Starts with the clock paused (current-thread runtimes only); see time.h.
    Builder& start_paused(bool paused) { paused_ = paused; return *this; }
    // Failure to build (a bad setting, threads that cannot start) is reported, never thrown.
    BuildResult build() const;

   private:
    explicit Builder(Flavor f) : flavor_(f) {}
    Flavor flavor_;
    std::size_t workers_ = 0;
    bool explicit_workers_ = false;
    bool paused_ = false;
  };

  ~Runtime();
  Runtime(Runtime&&) noexcept;
  Runtime& operator=(Runtime&&) noexcept;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Handle handle() const;
  Executor executor() const { return handle().executor(); }

  // Runs the task on the calling thread until it ends and returns its value; an exception escaping the
  // task is rethrown here. Must not be called from inside a task of any runtime.
  template <class T>
  T block_on(Task<T> task);

 private:
  friend struct BuildResult;
  friend class Builder;
  explicit Runtime(std::shared_ptr<detail::RuntimeCore> core);
  void block_on_void(Task<void> task);
  std::shared_ptr<detail::RuntimeCore> core_;
};

struct BuildResult {
  std::unique_ptr<Runtime> runtime;  // set on success
  std::string error;                 // "failed to build the runtime: ..." on failure
  bool ok() const { return runtime != nullptr; }
};

template <class T>
T Runtime::block_on(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    block_on_void(std::move(task));
  } else {
    std::optional<T> out;
    auto wrap = [](Task<T> t, std::optional<T>& o) -> Task<void> { o.emplace(co_await std::move(t)); };
    block_on_void(wrap(std::move(task), out));
    return std::move(*out);
  }
}

}  // namespace velmora::runtime
