/*
 * Tracks the two ways a single-value channel ends, sender finished or receiver gone, each with its
 * own wait list; State adds the value on top.
 */
#include "runtime/oneshot.h"

namespace velmora::runtime::oneshot::detail {

using runtime::detail::WakeBatch;

Core::~Core() = default;

bool Core::receiver_gone() {
  std::lock_guard lock(mutex_);
  return receiver_gone_;
}

void Core::drop_sender() {
  WakeBatch wake;
  std::lock_guard lock(mutex_);
  sender_done_ = true;
  wake_all(value_waiters_, wake);
}

void Core::drop_receiver() {
  WakeBatch wake;
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  wake_all(gone_waiters_, wake);
}

void Core::sent_locked(WakeBatch& wake) noexcept {
  has_value_ = true;
  sender_done_ = true;
  wake_all(value_waiters_, wake);
}

bool Core::try_acquire_locked(std::uintptr_t tag) {
  // sender_done_ counts too, so that a receiver also wakes when the sender goes without sending;
  // recv then finds no value and gives std::nullopt.
  return tag == kValue ? (has_value_ || sender_done_) : receiver_gone_;
}

boost::asio::awaitable<void> Core::wait_value() { co_await park(value_waiters_, kValue); }
boost::asio::awaitable<void> Core::wait_receiver_gone() { co_await park(gone_waiters_, kReceiverGone); }

}  // namespace velmora::runtime::oneshot::detail
