/*
 * Turns the service's track record into the record a publication keeps, refusing bad kinds and
 * sids before anything is filled in.
 */
#include "room/publication/publication_record.h"

#include <algorithm>

namespace velmora::room {
namespace {
namespace vp = velmora_protocol;
}  // namespace

bool is_simulcasted(const vp::TrackInfo& info) {
  // One codec with two layers is enough, even if the flag is off and the top-level list is empty.
  return info.simulcast || info.layers.size() >= 2 ||
         std::any_of(info.codecs.begin(), info.codecs.end(),
                     [](const vp::SimulcastCodecInfo& codec) { return codec.layers.size() >= 2; });
}

RoomResult<PublicationRecord> publication_record_from(vp::TrackInfo info) {
  using Result = RoomResult<PublicationRecord>;
  // The kind is checked first, so a data track with a bad sid reports the kind's error.
  auto kind = track_kind_from(info.type);
  if (!kind) return Result::failure(kind.error());
  auto sid = track_sid_from(info.sid);
  if (!sid) return Result::failure(RoomError::internal(sid.error()));

  PublicationRecord record;
  record.simulcasted = is_simulcasted(info);
  record.name = info.name;
  record.sid = std::move(sid).value();
  record.mime_type = info.mime_type;
  record.audio_features = audio_features_from(info.audio_features);
  record.packet_trailer_features = packet_trailer_features_from(info.packet_trailer_features);
  record.dimension = TrackDimension{info.width, info.height};
  record.kind = kind.value();
  record.muted = info.muted;
  // Numbers outside the known range, negative ones included, become None instead of an invalid
  // enum value.
  record.encryption_type = info.encryption >= 0 && info.encryption <= static_cast<int32_t>(vp::EncryptionType::Custom)
                               ? static_cast<vp::EncryptionType>(info.encryption)
                               : vp::EncryptionType::None;
  record.source = track_source_from(info.source);
  // Moved last, because the lines above still read from info.
  record.proto_info = std::move(info);
  return Result::success(std::move(record));
}

}  // namespace velmora::room
