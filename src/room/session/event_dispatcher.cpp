/*
 * Keeps the channel senders in one list that copies of a dispatcher share, which is why its
 * methods can be const and still change it.
 */
#include "room/session/event_dispatcher.h"

namespace velmora::room {

RoomEvents EventDispatcher::register_listener() const {
  auto [tx, rx] = runtime::mpsc::unbounded_channel<RoomEvent>();
  runtime::BlockingLock lock(inner_->mutex);
  inner_->senders.push_back(std::move(tx));
  return std::move(rx);
}

bool EventDispatcher::send_to_listener(const RoomEvent& event,
                                       const runtime::mpsc::UnboundedSender<RoomEvent>& sender) {
  return !sender.send(RoomEvent(event)).has_value();
}

void EventDispatcher::dispatch(const RoomEvent& event) const {
  // The removed senders are released after the lock, so a receiver woken by its channel's end
  // cannot run into the lock we hold.
  std::vector<runtime::mpsc::UnboundedSender<RoomEvent>> dead;
  {
    runtime::BlockingLock lock(inner_->mutex);
    auto& senders = inner_->senders;
    // Compacts in place: with A, B, C and B gone, A stays, C moves into B's slot and the erase
    // cuts the tail.
    auto keep = senders.begin();
    for (auto it = senders.begin(); it != senders.end(); ++it) {
      if (send_to_listener(event, *it)) {
        if (keep != it) *keep = std::move(*it);
        ++keep;
      } else {
        dead.push_back(std::move(*it));
      }
    }
    senders.erase(keep, senders.end());
  }
}

void EventDispatcher::clear() const {
  // Declared before the lock, so it is destroyed after it: the senders are released only once the
  // mutex is free.
  std::vector<runtime::mpsc::UnboundedSender<RoomEvent>> dropped;
  runtime::BlockingLock lock(inner_->mutex);
  dropped.swap(inner_->senders);
}

std::size_t EventDispatcher::listener_count() const {
  runtime::BlockingLock lock(inner_->mutex);
  return inner_->senders.size();
}

}  // namespace velmora::room
