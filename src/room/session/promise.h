// A value that arrives once: the first resolve hands it over, later ones do nothing. The room's sid
// is one; nothing in this system waits on it, `get` is there for whoever does.
#pragma once

#include <optional>
#include <utility>

#include "runtime/mutex.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "runtime/thread_safety.h"

namespace velmora::room {

template <class T>
class Promise {
 public:
  Promise() {
    auto [tx, rx] = runtime::oneshot::channel<T>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }

  // Hands `value` over, the first time only; a receiver that is gone makes it a no-op.
  void resolve(T value) {
    runtime::BlockingLock lock(tx_mutex_);
    if (!tx_) return;
    auto tx = std::move(*tx_);
    tx_.reset();
    (void)tx.send(std::move(value));
  }

  // Waits for the value (none when the promise went away unresolved); every caller gets a copy.
  runtime::Task<std::optional<T>> get() {
    auto guard = co_await result_.lock();
    if (!*guard && rx_) {
      auto rx = std::move(*rx_);
      rx_.reset();
      *guard = co_await rx.recv();
    }
    co_return *guard;
  }

 private:
  // The sender: taken by the first resolve (any caller); the lock is only ever held for the hand-over,
  // never across a wait.
  runtime::BlockingMutex tx_mutex_;
  std::optional<runtime::oneshot::Sender<T>> tx_ VX_GUARDED_BY(tx_mutex_);
  // The receiver and the value, for the callers of get: both under result_'s lock, an async one (held
  // across the wait for the value), so the compiler does not check them.
  std::optional<runtime::oneshot::Receiver<T>> rx_;
  runtime::Mutex<std::optional<T>> result_;
};

}  // namespace velmora::room
