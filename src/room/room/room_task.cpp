#include <string>
#include <utility>

#include "protocol/text/text_sink.h"
#include "room/room/room_session.h"
#include "runtime/log.h"
#include "runtime/select.h"
#include "runtime/time.h"

namespace velmora::room {

namespace {

// How much of an event the slow-handler line prints.
constexpr std::size_t kSlowEventTextLimit = 64 * 1024;
using namespace std::chrono_literals;

runtime::Task<void> handle_one(EngineEventHandler handler, EngineEvent event,
                               runtime::oneshot::Sender<std::monostate> done) {
  auto handling = handler(std::move(event));
  co_await std::move(handling);
  (void)done.send(std::monostate{});
}
// Waits for the close signal and marks it seen, also when it completes while losing a select (a
// broadcast value taken by a losing branch would otherwise be lost).
runtime::Task<void> close_seen(CloseListener& close_rx, bool& seen) {
  auto receiving = close_rx.recv();
  (void)co_await std::move(receiving);
  seen = true;
}
}  // namespace

runtime::Task<void> room_task_with(EngineEvents events, CloseListener close_rx, EngineEventHandler handler) {
  bool events_open = true;
  bool closed = false;
  for (;;) {
    if (closed) break;
    // (Awaitables are made in statements of their own: g++ 12 may destroy the temporaries of a
    // co_await expression twice.)
    auto selecting = runtime::select(runtime::branch_if(events_open, events.recv()), close_seen(close_rx, closed));
    auto r = co_await std::move(selecting);
    if (r.index() == 1) break;  // a close value, a lag or the channel's end all close
    auto& event = r.get<0>();
    if (!event) {
      events_open = false;
      continue;
    }
    // (The text first: the event moves into its handler. Made only when the slow-handler line could be
    // written, and cut short: a received data packet's text lists every byte of its payload, and an
    // update of thousands of participants would be held again as a longer text.)
    std::string debug;
    if (log::enabled(log::Level::Error, kRoomTarget)) {
      velmora_protocol::LimitedStringSink sink(kSlowEventTextLimit);
      (void)event->fmt_debug(sink);
      debug = sink.take_marked();
    }
    auto [done_tx, done_rx] = runtime::oneshot::channel<std::monostate>();
    auto handler_task = runtime::spawn(handle_one(handler, std::move(*event), std::move(done_tx)));
    // A sent value and a dropped sender (a handler that ended abnormally) both end the wait.
    auto watching = runtime::timeout(10s, done_rx.recv());
    auto waited = co_await std::move(watching);
    if (!waited) VX_ERROR(kRoomTarget, "engine_event is taking too much time: " + debug);
    auto joining = handler_task.join();
    (void)co_await std::move(joining);
  }
  VX_DEBUG(kRoomTarget, "room_task closed");
}

runtime::Task<void> room_task(std::shared_ptr<RoomSession> session, EngineEvents events, CloseListener close_rx) {
  auto looping = room_task_with(std::move(events), std::move(close_rx),
                                [session](EngineEvent event) { return session->on_engine_event(std::move(event)); });
  co_await std::move(looping);
}

}  // namespace velmora::room
