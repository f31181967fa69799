/*
 * Turns the numbers and texts of the service's track record into the room's own values. Each
 * converter handles one field and decides what an unlisted value means: a fallback, a skipped
 * entry or a failure. apply_track_info chains them over a whole record and passes a failure of the
 * type or the sid back to its caller.
 */
#include "room/track/track_state.h"

namespace velmora::room {
namespace {
namespace vp = velmora_protocol;
}  // namespace

runtime::Outcome<rtc_engine::TrackSid, std::string> track_sid_from(std::string text) {
  if (!text.starts_with("TR_"))
    return runtime::Outcome<rtc_engine::TrackSid, std::string>::failure(std::move(text));
  return runtime::Outcome<rtc_engine::TrackSid, std::string>::success(rtc_engine::TrackSid{std::move(text)});
}

RoomResult<TrackKind> track_kind_from(int32_t type) {
  using Result = RoomResult<TrackKind>;
  switch (type) {
    case static_cast<int32_t>(vp::TrackType::Video): return Result::success(TrackKind::Video);
    case static_cast<int32_t>(vp::TrackType::Data):
      return Result::failure(RoomError::internal("data tracks are not implemented yet"));
    default: return Result::success(TrackKind::Audio);
  }
}

TrackSource track_source_from(int32_t source) {
  // The cast relies on the enumerators running without gaps from 0 to ScreenShareAudio. A value
  // added after that one reads as Unknown until this bound is moved.
  if (source < 0 || source > static_cast<int32_t>(TrackSource::ScreenShareAudio)) return TrackSource::Unknown;
  return static_cast<TrackSource>(source);
}

std::vector<vp::AudioTrackFeature> audio_features_from(const std::vector<int32_t>& numbers) {
  std::vector<vp::AudioTrackFeature> features;
  for (int32_t n : numbers) {
    // Numbers outside the range are dropped rather than cast, so one unlisted feature does not
    // spoil the rest of the list.
    if (n >= 0 && n <= static_cast<int32_t>(vp::AudioTrackFeature::TfPreconnectBuffer)) {
      features.push_back(static_cast<vp::AudioTrackFeature>(n));
    }
  }
  return features;
}

std::vector<vp::PacketTrailerFeature> packet_trailer_features_from(const std::vector<int32_t>& numbers) {
  std::vector<vp::PacketTrailerFeature> features;
  for (int32_t n : numbers) {
    if (n >= 0 && n <= static_cast<int32_t>(vp::PacketTrailerFeature::PtfUserData)) {
      features.push_back(static_cast<vp::PacketTrailerFeature>(n));
    }
  }
  return features;
}

TrackRecord new_local_video_track_record(std::string name) {
  TrackRecord record;
  record.sid = rtc_engine::TrackSid{"TR_unknown"};
  record.name = std::move(name);
  record.kind = TrackKind::Video;
  return record;
}

RoomResult<void> apply_track_info(TrackRecord& record, const vp::TrackInfo& info) {
  using Result = RoomResult<void>;
  // Both conversions that can fail come before the first write to the record; moving a write above
  // them would leave a failed record half applied.
  auto kind = track_kind_from(info.type);
  if (!kind) return Result::failure(kind.error());
  auto sid = track_sid_from(info.sid);
  if (!sid) return Result::failure(RoomError::internal(sid.error()));
  record.kind = kind.value();
  record.source = track_source_from(info.source);
  record.name = info.name;
  record.sid = std::move(sid).value();
  record.audio_features = audio_features_from(info.audio_features);
  return Result::success();
}

}  // namespace velmora::room
