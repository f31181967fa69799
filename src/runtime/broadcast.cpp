/*
 * Tracks positions, sender and receiver counts and two wait lists under one lock. Comparing a
 * receiver's position with `tail_` tells a readable value from lag, emptiness or closure. A send
 * or the last sender's going wakes value waiters; the last receiver's going wakes the others.
 */
#include "runtime/broadcast.h"

#include <bit>
#include <stdexcept>

namespace velmora::runtime::broadcast {

std::string RecvError::message() const {
  switch (kind) {
    case Kind::Empty:
      return "channel empty";
    case Kind::Closed:
      return "channel closed";
    case Kind::Lagged:
      break;
  }
  return "channel lagged by " + std::to_string(missed);
}

namespace detail {

using runtime::detail::WakeBatch;

std::size_t Core::ring_size(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("broadcast channel capacity cannot be zero");
  if (capacity > (std::size_t{1} << 30)) throw std::invalid_argument("broadcast channel capacity too large");
  return std::bit_ceil(capacity);
}

// Needs a power of two: size 8 gives mask 7, so position 9 lands in slot 1.
Core::Core(std::size_t ring_size) : mask_(ring_size - 1) {}
Core::~Core() = default;

void Core::add_sender() {
  std::lock_guard lock(mutex_);
  ++senders_;
}

void Core::drop_sender() {
  // Declared before the lock, so it is destroyed after the mutex is released.
  WakeBatch wake;
  std::lock_guard lock(mutex_);
  if (--senders_ == 0) wake_all(value_waiters_, wake);
}

void Core::receiver_gone_locked(WakeBatch& wake) noexcept {
  if (--receivers_ == 0) wake_all(gone_waiters_, wake);
}

std::size_t Core::receiver_count() {
  std::lock_guard lock(mutex_);
  return receivers_;
}

bool Core::check_locked(std::uint64_t& next, std::optional<RecvError>& error) const noexcept {
  const std::uint64_t kept = mask_ + 1;
  // With 4 kept, `tail_` 10 and `next` 3, 7 exceeds 4: `oldest` is 6 and 3 are missed.
  if (tail_ - next > kept) {
    const std::uint64_t oldest = tail_ - kept;
    error = RecvError{RecvError::Kind::Lagged, oldest - next};
    next = oldest;
    return false;
  }
  if (next != tail_) return true;
  error = RecvError{senders_ == 0 ? RecvError::Kind::Closed : RecvError::Kind::Empty};
  return false;
}

void Core::sent_locked(WakeBatch& wake) noexcept {
  ++tail_;
  wake_all(value_waiters_, wake);
}

bool Core::try_acquire_locked(std::uintptr_t tag) {
  if (tag == kNoReceivers) return receivers_ == 0;
  // A position other than `tail_` means a value to read or a lag to report.
  return tag != tail_ || senders_ == 0;
}

boost::asio::awaitable<void> Core::wait_value(std::uint64_t next) {
  co_await park(value_waiters_, static_cast<std::uintptr_t>(next));
}

boost::asio::awaitable<void> Core::wait_no_receivers() { co_await park(gone_waiters_, kNoReceivers); }

}  // namespace detail
}  // namespace velmora::runtime::broadcast
