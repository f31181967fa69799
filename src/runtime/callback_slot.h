// A callback slot: one optional function under a lock of its own, called with that lock held, so that
// a call and a replacement never overlap and a replaced function is never called after `set` returns.
// A function in a slot must not touch the same slot. Replacing the function releases the old one
// after the lock, before `set` returns: its clean-up may let go of the last handle of what raises the
// calls, which must not wait for this slot.
#pragma once

#include <functional>
#include <utility>

#include "runtime/thread_safety.h"

namespace velmora::runtime {

template <class... Args>
class CallbackSlot {
 public:
  using Function = std::function<void(Args...)>;

  void set(Function function) VX_EXCLUDES(mutex_) {
    Function old;
    {
      BlockingLock lock(mutex_);
      old = std::exchange(function_, std::move(function));
    }
  }
  void clear() VX_EXCLUDES(mutex_) { set(Function()); }
  bool is_set() const VX_EXCLUDES(mutex_) {
    BlockingLock lock(mutex_);
    return static_cast<bool>(function_);
  }
  // Calls the function, when one is set, holding the slot's lock; true when one was called.
  template <class... A>
  bool call(A&&... args) const VX_EXCLUDES(mutex_) {
    BlockingLock lock(mutex_);
    if (!function_) return false;
    function_(std::forward<A>(args)...);
    return true;
  }
  // When a function is set: runs `body(function)` holding the slot's lock (to build the arguments only
  // when someone listens, or to do something before the call under the same lock); true when it ran.
  template <class Body>
  bool with(Body&& body) const VX_EXCLUDES(mutex_) {
    BlockingLock lock(mutex_);
    if (!function_) return false;
    std::forward<Body>(body)(static_cast<const Function&>(function_));
    return true;
  }

 private:
  mutable BlockingMutex mutex_;
  Function function_ VX_GUARDED_BY(mutex_);
};

}  // namespace velmora::runtime
