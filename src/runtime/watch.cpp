#include "runtime/watch.h"

namespace velmora::runtime::watch::detail {

using runtime::detail::WakeBatch;

Core::~Core() = default;

void Core::add_receiver() {
  std::lock_guard lock(mutex_);
  ++receivers_;
}

void Core::drop_receiver() {
  WakeBatch wake;
  std::lock_guard lock(mutex_);
  if (--receivers_ == 0) wake_all(gone_waiters_, wake);
}

void Core::drop_sender() {
  WakeBatch wake;
  std::lock_guard lock(mutex_);
  sender_gone_ = true;
  wake_all(change_waiters_, wake);
}

std::size_t Core::receiver_count() {
  std::lock_guard lock(mutex_);
  return receivers_;
}

bool Core::has_changed(std::uint64_t seen) {
  std::lock_guard lock(mutex_);
  return version_ != seen;
}

void Core::published() {
  WakeBatch wake;
  std::lock_guard lock(mutex_);
  ++version_;
  wake_all(change_waiters_, wake);
}

std::uint64_t Core::version() {
  std::lock_guard lock(mutex_);
  return version_;
}

bool Core::try_acquire_locked(std::uintptr_t tag) {
  if (tag == kNoReceivers) return receivers_ == 0;
  return version_ != tag || sender_gone_;
}

boost::asio::awaitable<std::optional<std::uint64_t>> Core::changed(std::uint64_t seen) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (version_ != seen) co_return version_;
      if (sender_gone_) co_return std::nullopt;
    }
    co_await park(change_waiters_, static_cast<std::uintptr_t>(seen));
  }
}

boost::asio::awaitable<void> Core::wait_no_receivers() { co_await park(gone_waiters_, kNoReceivers); }

}  // namespace velmora::runtime::watch::detail
