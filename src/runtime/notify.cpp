#include "runtime/notify.h"

#include <mutex>

namespace velmora::runtime {

namespace {
// Tags: a plain wait parks with 0; a registered one with its generation plus one.
constexpr std::uintptr_t kPlainWait = 0;
// Wake info: how the waiter was woken, so that a cancelled one can pass a notify_one on.
constexpr std::uintptr_t kWokenByOne = 1;
constexpr std::uintptr_t kWokenByAll = 2;
}  // namespace

Notify::~Notify() = default;

void Notify::notify_one() {
  detail::WakeBatch wake;
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    permit_ = true;
  } else {
    wake_front(waiters_, wake, kWokenByOne);
  }
}

void Notify::notify_waiters() {
  detail::WakeBatch wake;
  std::lock_guard lock(mutex_);
  ++generation_;
  wake_all(waiters_, wake, kWokenByAll);
}

bool Notify::try_acquire_locked(std::uintptr_t tag) {
  if (permit_) {
    permit_ = false;
    return true;
  }
  return tag != kPlainWait && tag - 1 != generation_;
}

void Notify::give_back(std::uintptr_t, std::uintptr_t info) {
  if (info == kWokenByOne) notify_one();
}

boost::asio::awaitable<void> Notify::wait() {
  {
    std::lock_guard lock(mutex_);
    if (try_acquire_locked(kPlainWait)) co_return;
  }
  co_await park(waiters_, kPlainWait);
}

Notify::Notified Notify::notified() {
  std::lock_guard lock(mutex_);
  return Notified(*this, generation_);
}

boost::asio::awaitable<void> Notify::Notified::wait() {
  const std::uintptr_t tag = static_cast<std::uintptr_t>(generation_) + 1;
  {
    std::lock_guard lock(notify_->mutex_);
    if (notify_->try_acquire_locked(tag)) co_return;
  }
  co_await notify_->park(notify_->waiters_, tag);
}

}  // namespace velmora::runtime
