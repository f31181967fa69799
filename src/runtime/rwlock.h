// Async reader-writer lock, write-preferring: tasks are served in arrival order, so a writer that waits
// blocks every reader that comes after it (no writer starves behind a stream of readers). Readers that
// queue together behind a writer enter together when it leaves.
#pragma once

#include "runtime/sync_detail.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::runtime {

class AsyncRwLock : private detail::Parking {
 public:
  AsyncRwLock() = default;
  ~AsyncRwLock() override;

  bool try_lock_shared();
  bool try_lock();
  boost::asio::awaitable<void> lock_shared();
  boost::asio::awaitable<void> lock();
  void unlock_shared();
  void unlock();

 private:
  bool try_acquire_locked(std::uintptr_t tag) override;
  void regrant_locked(detail::WakeBatch& wake) override;
  void give_back(std::uintptr_t tag, std::uintptr_t info) override;
  void grant_locked(detail::WakeBatch& wake);

  std::size_t readers_ = 0;
  bool writer_ = false;
  detail::WaitList waiters_;
};

template <class T>
class RwLock;

template <class T, bool Exclusive>
struct ReleaseRwLock {
  void operator()(RwLock<T>* lock) const {
    if constexpr (Exclusive) {
      lock->raw_.unlock();
    } else {
      lock->raw_.unlock_shared();
    }
  }
};

// Shared (read) or exclusive (write) hold on an RwLock<T>, released when the guard goes.
template <class T, bool Exclusive>
class RwLockGuard : public detail::Hold<RwLock<T>, ReleaseRwLock<T, Exclusive>> {
 public:
  using Value = std::conditional_t<Exclusive, T, const T>;

  RwLockGuard() = default;
  Value& operator*() const noexcept { return this->owner_->value_; }
  Value* operator->() const noexcept { return &this->owner_->value_; }

 private:
  friend class RwLock<T>;
  using detail::Hold<RwLock<T>, ReleaseRwLock<T, Exclusive>>::Hold;
};

template <class T>
using RwLockReadGuard = RwLockGuard<T, false>;
template <class T>
using RwLockWriteGuard = RwLockGuard<T, true>;

template <class T>
class RwLock {
 public:
  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<RwLockReadGuard<T>> read() {
    if (!raw_.try_lock_shared()) co_await raw_.lock_shared();
    co_return RwLockReadGuard<T>(this);
  }
  boost::asio::awaitable<RwLockWriteGuard<T>> write() {
    if (!raw_.try_lock()) co_await raw_.lock();
    co_return RwLockWriteGuard<T>(this);
  }
  std::optional<RwLockReadGuard<T>> try_read() {
    if (!raw_.try_lock_shared()) return std::nullopt;
    return RwLockReadGuard<T>(this);
  }
  std::optional<RwLockWriteGuard<T>> try_write() {
    if (!raw_.try_lock()) return std::nullopt;
    return RwLockWriteGuard<T>(this);
  }

 private:
  friend class RwLockGuard<T, false>;
  friend class RwLockGuard<T, true>;
  friend struct ReleaseRwLock<T, false>;
  friend struct ReleaseRwLock<T, true>;
  AsyncRwLock raw_;
  T value_;
};

}  // namespace velmora::runtime
