// The room the program holds: Room::connect joins the service through the engine (retrying failed
// joins), builds the room from the join response, and returns the room with the receiver of its
// first listener, whose first events are Connected and ConnectionStateChanged. The receiver's end
// is the end of the room.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "room/session/event_dispatcher.h"
#include "room/error/room_error.h"
#include "room/session/room_options.h"
#include "rtc_engine/engine_session.h"
#include "runtime/task.h"

namespace velmora::room {

class RoomSession;
class Room;

using RoomConnected = std::pair<Room, RoomEvents>;

class Room {
 public:
  static runtime::Task<RoomResult<RoomConnected>> connect(std::string url, std::string token, RoomOptions options);
  // The same over any way of making sessions (the tests' scripted sessions): `make_connector` gets the
  // engine options and the room's encryption manager.
  using MakeConnector = std::function<std::shared_ptr<rtc_engine::SessionConnector>(
      const rtc_engine::EngineOptions&, std::shared_ptr<velmora::rtc_engine::E2eeManager>)>;
  static runtime::Task<RoomResult<RoomConnected>> connect_with(std::string url, std::string token,
                                                               RoomOptions options, MakeConnector make_connector);

  // A new handle to the room's local participant.
  LocalParticipant local_participant() const;
  const std::shared_ptr<RoomSession>& session() const { return session_; }

  explicit Room(std::shared_ptr<RoomSession> session) : session_(std::move(session)) {}

 private:
  std::shared_ptr<RoomSession> session_;
};

// The engine's options made from the room's: signal options all taken from the room options, the
// RTC configuration copied, join retries and the connection mode.
rtc_engine::EngineOptions engine_options_from(const RoomOptions& options);

}  // namespace velmora::room
