/*
 * Turns connection states into names and the service's room record into a RoomInfo, letting a sid
 * through only when it has the room form.
 */
#include "room/session/room_info.h"

namespace velmora::room {

const char* connection_state_name(ConnectionState state) {
  switch (state) {
    case ConnectionState::Disconnected:
      return "Disconnected";
    case ConnectionState::Connected:
      return "Connected";
    case ConnectionState::Reconnecting:
      return "Reconnecting";
  }
  // Reached only by a value outside the enum, such as one made by a cast.
  return "Disconnected";
}

bool is_room_sid(const std::string& text) { return text.size() >= 3 && text.compare(0, 3, "RM_") == 0; }

RoomInfo room_info_from(const velmora_protocol::Room& room) {
  RoomInfo info;
  info.name = room.name;
  info.metadata = room.metadata;
  // Any other text, an empty one included, leaves info.sid empty.
  if (is_room_sid(room.sid)) info.sid = room.sid;
  info.creation_time_ms = room.creation_time_ms;
  info.empty_timeout = room.empty_timeout;
  info.departure_timeout = room.departure_timeout;
  info.max_participants = room.max_participants;
  info.num_publishers = room.num_publishers;
  info.num_participants = room.num_participants;
  info.active_recording = room.active_recording;
  return info;
}

}  // namespace velmora::room
