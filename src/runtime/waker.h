// A one-waiter wake-up with a stored permit: `wake()` completes the waiting `wait()`, or, when nobody waits,
// leaves a permit that the next `wait()` takes at once. Thread-safe; the wait is cancellable through Asio's
// per-operation cancellation (it then ends with operation_aborted and leaves no permit behind).
// Completions are posted to the waiter's own executor, never run inside `wake()`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace velmora::runtime::detail {

class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void wake();
  // One waiter at a time.
  boost::asio::awaitable<void> wait();
  // Drops a waiter without completing it (used when its runtime is torn down).
  void drop_waiter();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora::runtime::detail
