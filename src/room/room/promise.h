// A value that arrives once: the first resolve hands it over, later ones do nothing. The room's sid
// is one; nothing in this system waits on it, `get` is there for whoever does.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "runtime/mutex.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"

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
    std::lock_guard lock(tx_mutex_);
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
  std::mutex tx_mutex_;  // only ever held for the hand-over, never across a wait
  std::optional<runtime::oneshot::Sender<T>> tx_;
  std::optional<runtime::oneshot::Receiver<T>> rx_;  // touched under result_'s lock
  runtime::Mutex<std::optional<T>> result_;
};

}  // namespace velmora::room
