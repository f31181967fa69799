// Notify: wakes tasks that wait for "something changed". `notify_one` wakes the longest waiting task, or,
// when none waits, stores one permit that the next wait takes at once. `notify_waiters` wakes every task
// waiting at that moment and stores nothing. To check a condition without missing a `notify_waiters`
// that comes between the check and the wait, take a `Notified` first:
//
//   auto notified = notify.notified();   // interest registered here
//   if (!condition()) co_await notified.wait();
#pragma once

#include "runtime/sync_detail.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace velmora::runtime {

class Notify : private detail::Parking {
 public:
  class Notified;

  Notify() = default;
  ~Notify() override;

  void notify_one();
  void notify_waiters();

  // Waits for the next notification (or takes the stored permit).
  boost::asio::awaitable<void> wait();
  // Registers interest now: a later `notify_waiters` completes the returned object's wait.
  Notified notified();

 private:
  bool try_acquire_locked(std::uintptr_t tag) override;
  void give_back(std::uintptr_t tag, std::uintptr_t info) override;

  bool permit_ = false;
  std::uint64_t generation_ = 0;  // counts notify_waiters calls
  detail::WaitList waiters_;
};

class Notify::Notified {
 public:
  // Completes once a notification came after this object was made (or a permit is stored).
  boost::asio::awaitable<void> wait();

 private:
  friend class Notify;
  Notified(Notify& notify, std::uint64_t generation) : notify_(&notify), generation_(generation) {}
  Notify* notify_;
  std::uint64_t generation_;
};

}  // namespace velmora::runtime
