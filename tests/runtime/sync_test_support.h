// Drives coroutines on a plain io_context for the tests of the channels and locks: tasks are started
// with an optional cancellation slot, `settle` runs everything that is ready on the calling thread, and
// each task's end (value, exception, or still pending) can be checked in between.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>
#include <type_traits>

namespace velmora::runtime::testing {

template <class T>
struct TaskEnd {
  bool done = false;
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};

  bool aborted() const {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      return e.code() == boost::asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }
};

template <class T>
struct AwaitableResult;
template <class T>
struct AwaitableResult<boost::asio::awaitable<T>> {
  using type = T;
};

// Starts `task`: an awaitable, or a function object returning one (kept alive while the task runs, so
// a lambda coroutine's captures stay valid).
template <class Task>
auto start(boost::asio::io_context& io, Task task, boost::asio::cancellation_slot slot = {}) {
  using Awaitable = std::conditional_t<std::is_invocable_v<Task>, std::invoke_result<Task>,
                                       std::type_identity<Task>>;
  using T = typename AwaitableResult<typename Awaitable::type>::type;
  auto end = std::make_shared<TaskEnd<T>>();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task),
                          boost::asio::bind_cancellation_slot(slot, [end](std::exception_ptr e) {
                            end->done = true;
                            end->error = e;
                            end->value = !e;
                          }));
  } else {
    boost::asio::co_spawn(io, std::move(task),
                          boost::asio::bind_cancellation_slot(slot, [end](std::exception_ptr e, T v) {
                            end->done = true;
                            end->error = e;
                            if (!e) end->value.emplace(std::move(v));
                          }));
  }
  return end;
}

// Runs ready handlers until none is left (parked waiters keep the context busy, so run() would block).
inline void settle(boost::asio::io_context& io) {
  for (;;) {
    io.restart();
    if (io.poll() == 0) return;
  }
}

// Runs `io` on `count` threads until it has no more work.
inline void run_threads(boost::asio::io_context& io, int count) {
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
}

// Cancels one task (terminal cancellation) from the test thread between two `settle` calls.
inline void cancel(boost::asio::cancellation_signal& signal) {
  signal.emit(boost::asio::cancellation_type::terminal);
}

}  // namespace velmora::runtime::testing
