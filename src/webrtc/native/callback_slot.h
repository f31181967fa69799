// The slot of one event's callback: the native events call it under the slot's lock, and a setter
// replaces it under the same lock. Shared by the peer connection's and the data channel's events.
#pragma once

#include <mutex>
#include <utility>

namespace velmora {

template <class F>
struct CallbackSlot {
  std::mutex lock;
  F callback;
};

// The old callback is released after the slot is unlocked (before the setter returns): its clean-up
// may let go of the last handle of the connection or channel, whose events must not wait for this slot.
template <class F>
void replace(CallbackSlot<F>& slot, F callback) {
  F old;
  {
    std::lock_guard lock(slot.lock);
    old = std::exchange(slot.callback, std::move(callback));
  }
}

}  // namespace velmora
