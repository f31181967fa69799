#include "runtime/mutex.h"

#include <mutex>

namespace velmora::runtime {

AsyncMutex::~AsyncMutex() = default;

bool AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  return try_acquire_locked(0);
}

boost::asio::awaitable<void> AsyncMutex::lock() { co_await park(waiters_, 0); }

void AsyncMutex::unlock() {
  detail::WakeBatch wake;
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    locked_ = false;
  } else {
    wake_front(waiters_, wake);  // handed over: stays locked
  }
}

bool AsyncMutex::try_acquire_locked(std::uintptr_t) {
  if (locked_ || !waiters_.empty()) return false;
  locked_ = true;
  return true;
}

// Woken holding the lock but cancelled before resuming: pass the lock on.
void AsyncMutex::give_back(std::uintptr_t, std::uintptr_t) { unlock(); }

}  // namespace velmora::runtime
