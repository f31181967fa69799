// A callback slot: one optional function under a mutex of its own, called with that mutex held. The
// room's objects tell each other about changes through such slots (a track its publication, a
// publication its participant, a participant the room). A function in a slot must not touch the same
// slot; replacing the function releases the old one (outside the lock, so that what the old function
// held may go without re-entering the slot).
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace velmora::room {

template <class... Args>
class Slot {
 public:
  using Function = std::function<void(Args...)>;

  void set(Function function) {
    Function old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(function_, std::move(function));
    }
  }
  void clear() { set(Function()); }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(function_);
  }
  // When a function is set: runs `before` and then the function, both holding the slot's lock; true
  // when the function was called.
  template <class Before, class... A>
  bool call_after(Before&& before, A&&... args) const {
    std::lock_guard lock(mutex_);
    if (!function_) return false;
    before();
    function_(std::forward<A>(args)...);
    return true;
  }
  // Calls the function, when one is set, holding the slot's lock; true when one was called.
  template <class... A>
  bool call(A&&... args) const {
    std::lock_guard lock(mutex_);
    if (!function_) return false;
    function_(std::forward<A>(args)...);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  Function function_;
};

}  // namespace velmora::room
