#include <string>
#include <utility>

#include "protocol/text/text_sink.h"
#include "room/session/room_session.h"
#include "runtime/event_loop.h"
#include "runtime/log.h"

namespace velmora::room {

namespace {

// How much of an event the slow-handler line prints.
constexpr std::size_t kSlowEventTextLimit = 64 * 1024;

// The room's close: a close value, a lag or the channel's end all close.
runtime::Task<void> room_closed(CloseListener& close_rx) {
  auto receiving = close_rx.recv();
  (void)co_await std::move(receiving);
}

// The event's text for the slow-handler line, cut short: a received data packet's text lists every
// byte of its payload, and an update of thousands of participants would be held again as a longer text.
std::string slow_engine_event_text(const rtc_engine::EngineEvent& event) {
  velmora_protocol::LimitedStringSink sink(kSlowEventTextLimit);
  (void)event.fmt_debug(sink);
  return sink.take_marked();
}

// Each handler task holds a copy of the handler: what the handler holds lives as long as the task,
// also when the loop is cancelled while the task runs.
runtime::Task<void> handle_engine_event(EngineEventHandler handler, rtc_engine::EngineEvent event) {
  auto handling = handler(std::move(event));
  co_await std::move(handling);
}

}  // namespace

runtime::Task<void> room_task_with(rtc_engine::EngineEvents events, CloseListener close_rx,
                                   EngineEventHandler handler) {
  auto looping = runtime::event_loop(
      events, [&close_rx] { return room_closed(close_rx); },
      runtime::SlowHandler{kRoomTarget, "engine_event is taking too much time: "}, slow_engine_event_text,
      [&handler](rtc_engine::EngineEvent event) { return handle_engine_event(handler, std::move(event)); });
  co_await std::move(looping);
  VX_DEBUG(kRoomTarget, "room_task closed");
}

runtime::Task<void> room_task(std::shared_ptr<RoomSession> session, rtc_engine::EngineEvents events,
                              CloseListener close_rx) {
  auto looping = room_task_with(
      std::move(events), std::move(close_rx),
      [session](rtc_engine::EngineEvent event) { return session->on_engine_event(std::move(event)); });
  co_await std::move(looping);
}

}  // namespace velmora::room
