#include "runtime/rwlock.h"

#include <mutex>

namespace velmora::runtime {

namespace {
constexpr std::uintptr_t kRead = 0;
constexpr std::uintptr_t kWrite = 1;
}  // namespace

AsyncRwLock::~AsyncRwLock() = default;

bool AsyncRwLock::try_lock_shared() {
  std::lock_guard lock(mutex_);
  return try_acquire_locked(kRead);
}

bool AsyncRwLock::try_lock() {
  std::lock_guard lock(mutex_);
  return try_acquire_locked(kWrite);
}

boost::asio::awaitable<void> AsyncRwLock::lock_shared() { co_await park(waiters_, kRead); }
boost::asio::awaitable<void> AsyncRwLock::lock() { co_await park(waiters_, kWrite); }

void AsyncRwLock::unlock_shared() {
  detail::WakeBatch wake;
  std::lock_guard lock(mutex_);
  --readers_;
  grant_locked(wake);
}

void AsyncRwLock::unlock() {
  detail::WakeBatch wake;
  std::lock_guard lock(mutex_);
  writer_ = false;
  grant_locked(wake);
}

bool AsyncRwLock::try_acquire_locked(std::uintptr_t tag) {
  // Anyone already queued goes first; that is what keeps a waiting writer ahead of later readers.
  if (writer_ || !waiters_.empty()) return false;
  if (tag == kRead) {
    ++readers_;
    return true;
  }
  if (readers_ != 0) return false;
  writer_ = true;
  return true;
}

// Hands the lock to the front of the queue: one writer, or every reader up to the next writer.
void AsyncRwLock::grant_locked(detail::WakeBatch& wake) {
  while (!writer_ && !waiters_.empty()) {
    if (waiters_.front_tag() == kWrite) {
      if (readers_ != 0) return;
      writer_ = true;
    } else {
      ++readers_;
    }
    wake_front(waiters_, wake);
  }
}

// A cancelled writer at the front may have been all that kept the readers behind it out.
void AsyncRwLock::regrant_locked(detail::WakeBatch& wake) { grant_locked(wake); }

void AsyncRwLock::give_back(std::uintptr_t tag, std::uintptr_t) {
  if (tag == kWrite) {
    unlock();
  } else {
    unlock_shared();
  }
}

}  // namespace velmora::runtime
