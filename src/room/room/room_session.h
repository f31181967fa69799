// The room's shared state and its handling of the engine's events. The Room handle, the room's
// tasks and the callbacks it installs share one RoomSession; the room task hands it every engine
// event, one at a time, each in a task of its own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "room/room/event_dispatcher.h"
#include "room/room/promise.h"
#include "room/error/room_error.h"
#include "room/room/room_info.h"
#include "room/room/room_members.h"
#include "room/room/room_options.h"
#include "rtc_engine/engine.h"
#include "runtime/broadcast.h"
#include "runtime/mutex.h"
#include "runtime/task.h"

namespace velmora::room {

using CloseBroadcast = runtime::broadcast::Sender<std::monostate>;
using CloseListener = runtime::broadcast::Receiver<std::monostate>;

// What stops the room's tasks: their join handles and the sender of the close signal.
struct RoomHandle {
  runtime::JoinHandle<void> room_task;
  CloseBroadcast close_tx;
};

class RoomSession : public std::enable_shared_from_this<RoomSession> {
 public:
  RoomSession(RoomOptions options, RtcEngine engine, EventDispatcher dispatcher, RoomInfo info)
      : options(std::move(options)), rtc_engine(std::move(engine)), dispatcher(std::move(dispatcher)),
        info_(std::move(info)) {}

  const RoomOptions options;
  const RtcEngine rtc_engine;
  const EventDispatcher dispatcher;
  LocalParticipantHandle local_participant;  // set once by the connect, before anything else sees it
  std::shared_ptr<E2eeManager> e2ee_manager;
  Promise<std::string> room_sid;
  runtime::Mutex<std::optional<RoomHandle>> handle;

  // A copy of the room's info.
  RoomInfo info() const;
  // Stores the state; on a change dispatches ConnectionStateChanged (under the info lock) and says so.
  bool update_connection_state(ConnectionState state);

  // The handling of one engine event (the room task runs it in a task of its own).
  runtime::Task<void> on_engine_event(EngineEvent event);

  // Room info, token refresh.
  void handle_room_update(const velmora_protocol::Room& room);
  void handle_refresh_token(const std::string& url, const std::string& token);
  void handle_buffered_amount_threshold(DataPacketKind kind, uint64_t threshold);

  // Recovery steps answered in the room task's handler.
  void handle_resuming(EngineAck tx);
  void handle_resumed(EngineAck tx);
  // Starts a task that sends the sync state, then acknowledges.
  void handle_signal_resumed(EngineAck tx);
  runtime::Task<void> send_sync_state();
  // The sync state's member parts: the remote tracks whose wish differs from auto-subscribe, and
  // the local publications with their tracks.
  std::vector<std::string> track_sids_for_sync(bool auto_subscribe) const;
  std::vector<velmora_protocol::TrackPublishedResponse> published_tracks_for_sync() const;

  // The final disconnection: reports it and (unless the room itself asked for it) closes the room.
  void handle_disconnected(velmora_protocol::DisconnectReason reason);
  // Closes the room once: the engine, the room's tasks, then every listener's channel.
  runtime::Task<RoomResult<void>> close(velmora_protocol::DisconnectReason reason);

 private:
  mutable std::shared_mutex info_mutex_;
  RoomInfo info_;
};

// The room's event loop: one engine event at a time, each in a task of its own, watched for 10 s;
// ends between two events when the close signal comes.
runtime::Task<void> room_task(std::shared_ptr<RoomSession> session, EngineEvents events, CloseListener close_rx);
// The same loop over any handling of an event.
using EngineEventHandler = std::function<runtime::Task<void>(EngineEvent)>;
runtime::Task<void> room_task_with(EngineEvents events, CloseListener close_rx, EngineEventHandler handler);

}  // namespace velmora::room
