// Async mutex: tasks take it in arrival order; a task waiting for it can be cancelled without taking it
// or losing it for anyone else. `Mutex<T>` guards a value; the guard releases the lock when it goes.
#pragma once

#include "runtime/sync_detail.h"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

namespace velmora::runtime {

// The lock itself, without a value.
class AsyncMutex : private detail::Parking {
 public:
  AsyncMutex() = default;
  ~AsyncMutex() override;

  bool try_lock();
  // Completes holding the lock.
  boost::asio::awaitable<void> lock();
  // Hands the lock to the first waiter, if any.
  void unlock();

 private:
  bool try_acquire_locked(std::uintptr_t tag) override;
  void give_back(std::uintptr_t tag, std::uintptr_t info) override;

  bool locked_ = false;
  detail::WaitList waiters_;
};

template <class T>
class Mutex;

template <class T>
struct ReleaseMutex {
  void operator()(Mutex<T>* mutex) const { mutex->raw_.unlock(); }
};

// Holds a Mutex<T> until it is destroyed or `unlock` is called. An empty guard holds nothing.
template <class T>
class MutexGuard : public detail::Hold<Mutex<T>, ReleaseMutex<T>> {
 public:
  MutexGuard() = default;
  T& operator*() const noexcept { return this->owner_->value_; }
  T* operator->() const noexcept { return &this->owner_->value_; }

 private:
  friend class Mutex<T>;
  using detail::Hold<Mutex<T>, ReleaseMutex<T>>::Hold;
};

template <class T>
class Mutex {
 public:
  template <class... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  boost::asio::awaitable<MutexGuard<T>> lock() {
    if (!raw_.try_lock()) co_await raw_.lock();
    co_return MutexGuard<T>(this);
  }
  std::optional<MutexGuard<T>> try_lock() {
    if (!raw_.try_lock()) return std::nullopt;
    return MutexGuard<T>(this);
  }

 private:
  friend class MutexGuard<T>;
  friend struct ReleaseMutex<T>;
  AsyncMutex raw_;
  T value_;
};

}  // namespace velmora::runtime
