// The record every media track carries of what the service says about it, and the rules that turn
// the service's track record into it. The shared handle with its lock, native track and mute handlers
// comes with the room; these are the plain values and conversions it applies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/messages/enums.h"
#include "protocol/messages/records.h"
#include "room/error/room_error.h"
#include "room/track/publish_options.h"
#include "rtc_engine/session_events.h"
#include "runtime/outcome.h"

namespace velmora::room {

// A track sid is valid only when it begins "TR_"; a rejected text is handed back unchanged.
runtime::Outcome<rtc_engine::TrackSid, std::string> track_sid_from(std::string text);

// The service's track type: Audio and Video; Data fails with the internal error "data tracks are not
// implemented yet"; an unlisted number reads as Audio.
RoomResult<TrackKind> track_kind_from(int32_t type);

// The service's source number; an unlisted one reads as Unknown.
TrackSource track_source_from(int32_t source);

// The listed values of a feature list, in their order; unlisted numbers are skipped.
std::vector<velmora_protocol::AudioTrackFeature> audio_features_from(const std::vector<int32_t>& numbers);
std::vector<velmora_protocol::PacketTrailerFeature> packet_trailer_features_from(const std::vector<int32_t>& numbers);

struct TrackRecord {
  rtc_engine::TrackSid sid;
  std::string name;
  std::vector<velmora_protocol::AudioTrackFeature> audio_features;
  TrackKind kind = TrackKind::Audio;
  bool muted = false;
  TrackSource source = TrackSource::Unknown;
  bool operator==(const TrackRecord&) const = default;
};

// A new local video track's record: the placeholder sid "TR_unknown", kind video, not muted, source
// Unknown, no audio features.
TrackRecord new_local_video_track_record(std::string name);

// Applies the service's record: kind, source, name, sid and the listed audio features; the muted flag
// is not applied (a caller that wants it sets it afterwards). A record of a data track or with a sid
// not beginning "TR_" fails with an internal error of that conversion's text (for a sid, the sid) and
// leaves `record` unchanged.
RoomResult<void> apply_track_info(TrackRecord& record, const velmora_protocol::TrackInfo& info);

}  // namespace velmora::room
