// What a track publication records of the track the service describes, built from its track record.
// The shared publication with its lock, its track and its mute handlers comes with the room.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/messages/enums.h"
#include "protocol/messages/records.h"
#include "room/error/room_error.h"
#include "room/track/track_state.h"
#include "runtime/outcome.h"

namespace velmora::room {

struct TrackDimension {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const TrackDimension&) const = default;
};

struct PublicationRecord {
  velmora_protocol::TrackInfo proto_info;  // the whole record the publication was built from
  std::string name;
  rtc_engine::TrackSid sid;
  std::string mime_type;
  std::vector<velmora_protocol::AudioTrackFeature> audio_features;
  std::vector<velmora_protocol::PacketTrailerFeature> packet_trailer_features;
  TrackDimension dimension;
  TrackKind kind = TrackKind::Audio;
  bool simulcasted = false;
  bool muted = false;
  velmora_protocol::EncryptionType encryption_type = velmora_protocol::EncryptionType::None;
  TrackSource source = TrackSource::Unknown;
};

// True when the record says simulcast, or lists two or more layers, or a codec of two or more layers.
bool is_simulcasted(const velmora_protocol::TrackInfo& info);

// Builds the record. A data track ("data tracks are not implemented yet") or a sid not beginning
// "TR_" (the sid is the error's text) cannot be published, and fails with an internal error.
RoomResult<PublicationRecord> publication_record_from(velmora_protocol::TrackInfo info);

}  // namespace velmora::room
