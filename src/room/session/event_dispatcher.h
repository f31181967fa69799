// Delivers each room event to every listener, each over its own unbounded channel. One plain lock
// covers the whole fan-out of an event, so all listeners see the events in the same order; it is
// always the last lock taken and nothing waits under it, since producers dispatch from native
// threads and while holding locks of their own. A listener whose receiver is gone is dropped at the
// next dispatch, the others keeping their order. The listeners' channels end when the last handle
// of the dispatcher goes (or the list is cleared), after what was queued.
#pragma once

#include <memory>
#include <vector>

#include "room/session/room_events.h"
#include "runtime/mpsc.h"
#include "runtime/thread_safety.h"

namespace velmora::room {

using RoomEvents = runtime::mpsc::Receiver<RoomEvent>;

class EventDispatcher {
 public:
  EventDispatcher() : inner_(std::make_shared<Inner>()) {}

  // A new listener at the end of the list; its receiver.
  RoomEvents register_listener() const;
  // A copy of `event` to every listener; never waits, never fails.
  void dispatch(const RoomEvent& event) const;
  // Drops every listener's sender (their channels end after what is queued).
  void clear() const;
  std::size_t listener_count() const;

  // The per-listener step: false when that listener's receiver is gone.
  static bool send_to_listener(const RoomEvent& event, const runtime::mpsc::UnboundedSender<RoomEvent>& sender);

 private:
  // The listeners: added by register_listener, sent to and pruned by dispatch, dropped by clear; any
  // caller, any thread.
  struct Inner {
    runtime::BlockingMutex mutex;
    std::vector<runtime::mpsc::UnboundedSender<RoomEvent>> senders VX_GUARDED_BY(mutex);
  };
  std::shared_ptr<Inner> inner_;
};

}  // namespace velmora::room
