// The room's own record of itself: what the service said about the room, the buffered-amount
// thresholds of the two publisher data channels, and the room's connection state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/messages/records.h"

namespace velmora::room {

enum class ConnectionState : uint8_t { Disconnected = 0, Connected = 1, Reconnecting = 2 };

// "Disconnected", "Connected", "Reconnecting".
const char* connection_state_name(ConnectionState state);

inline constexpr uint64_t kDefaultBufferedAmountLowThreshold = 2'097'152;

struct RoomInfo {
  std::string name;
  std::string metadata;
  std::optional<std::string> sid;  // a room sid: at least three bytes, beginning "RM_"
  uint64_t lossy_threshold = kDefaultBufferedAmountLowThreshold;
  uint64_t reliable_threshold = kDefaultBufferedAmountLowThreshold;
  int64_t creation_time_ms = 0;
  uint32_t empty_timeout = 0;
  uint32_t departure_timeout = 0;
  uint32_t max_participants = 0;
  uint32_t num_publishers = 0;
  uint32_t num_participants = 0;
  bool active_recording = false;
  ConnectionState connection_state = ConnectionState::Disconnected;

  bool operator==(const RoomInfo&) const = default;
};

// Whether `text` is a room sid ("RM_" and at least three bytes).
bool is_room_sid(const std::string& text);

// The info of a room record as a connect takes it: sid only when it is a room sid, both thresholds
// at their default, the state Disconnected.
RoomInfo room_info_from(const velmora_protocol::Room& room);

}  // namespace velmora::room
