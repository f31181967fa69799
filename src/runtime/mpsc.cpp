/*
 * Keeps the counts and the two wait lists behind both kinds of channel; Chan adds the queue and
 * calls the `_locked` methods while it holds the mutex. In a bounded channel a slot is either
 * filled (len_) or promised to a woken sender (reserved_). A WakeBatch is declared before the
 * lock, so it is destroyed after the mutex is released.
 */
#include "runtime/mpsc.h"

#include <stdexcept>

namespace velmora::runtime::mpsc::detail {

using runtime::detail::WakeBatch;

ChanCore::ChanCore(std::size_t capacity) : capacity_(capacity) {}
ChanCore::~ChanCore() = default;

std::size_t ChanCore::checked_capacity(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("mpsc bounded channel requires capacity > 0");
  return capacity;
}

void ChanCore::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void ChanCore::drop_sender() {
  WakeBatch wake;
  std::lock_guard lock(mutex_);
  if (--senders_ == 0) wake_all(recv_waiters_, wake);
}

bool ChanCore::try_upgrade() {
  std::lock_guard lock(mutex_);
  // Zero is final: the receiver may already have been told that the channel ended.
  if (senders_ == 0) return false;
  ++senders_;
  return true;
}

bool ChanCore::is_closed() {
  std::lock_guard lock(mutex_);
  return closed_locked();
}

void ChanCore::pushed_locked(WakeBatch& wake) noexcept {
  ++len_;
  if (!recv_waiters_.empty()) wake_front(recv_waiters_, wake);
}

void ChanCore::popped_locked(WakeBatch& wake) noexcept {
  --len_;
  // With capacity 2 and a full queue, a pop leaves 1 + 0 < 2, so the free slot is reserved for the
  // first waiter and try_send still reports Full.
  if (capacity_ != 0 && !send_waiters_.empty() && len_ + reserved_ < capacity_) {
    ++reserved_;
    wake_front(send_waiters_, wake);
  }
}

void ChanCore::close_locked(WakeBatch& wake) noexcept {
  rx_closed_ = true;
  wake_all(send_waiters_, wake);
  wake_all(recv_waiters_, wake);
}

bool ChanCore::try_acquire_locked(std::uintptr_t tag) {
  if (tag == kRecv) return len_ > 0 || closed_locked();
  if (rx_closed_) return true;
  if (len_ + reserved_ < capacity_ && send_waiters_.empty()) {
    ++reserved_;
    return true;
  }
  return false;
}

void ChanCore::give_back(std::uintptr_t tag, std::uintptr_t) {
  if (tag != kSend) return;
  WakeBatch wake;
  std::lock_guard lock(mutex_);
  // close_locked wakes senders without reserving slots, so subtracting here could wrap the
  // unsigned reserved_.
  if (rx_closed_) return;
  --reserved_;
  if (!send_waiters_.empty() && len_ + reserved_ < capacity_) {
    ++reserved_;
    wake_front(send_waiters_, wake);
  }
}


}  // namespace velmora::runtime::mpsc::detail
