#include "rtc_engine/session_events.h"

namespace velmora {

#define VX_IDENT_FMT(Name)                                   \
  FmtResult Name::fmt_debug(TextSink& sink) const {          \
    if (!velmora_protocol::text::write(sink, #Name "(")) return FmtResult::error(); \
    if (!velmora_protocol::text::write_quoted(sink, value)) return FmtResult::error(); \
    return velmora_protocol::text::write(sink, ")");         \
  }
VX_IDENT_FMT(ParticipantSid)
VX_IDENT_FMT(ParticipantIdentity)
VX_IDENT_FMT(TrackSid)
VX_IDENT_FMT(DataTrackSid)
#undef VX_IDENT_FMT

std::optional<RemoteDataTrackInput> publication_updates_from_participants(
    const std::vector<velmora_protocol::ParticipantInfo>& participants, const std::optional<std::string>& local_identity) {
  RemoteDataTrackInput::SfuPublicationUpdates updates;
  for (const auto& p : participants) {
    if (local_identity && p.identity == *local_identity) continue;
    if (p.data_tracks.empty()) continue;
    updates.updates[p.identity] = p.data_tracks;
  }
  if (updates.updates.empty()) return std::nullopt;
  return RemoteDataTrackInput{std::move(updates)};
}

FmtResult LocalDataTrackInput::fmt_debug(TextSink& sink) const { return velmora_protocol::text::write(sink, "LocalDataTrackInput"); }
FmtResult RemoteDataTrackInput::fmt_debug(TextSink& sink) const { return velmora_protocol::text::write(sink, "RemoteDataTrackInput"); }
FmtResult SessionEvent::fmt_debug(TextSink& sink) const { return velmora_protocol::text::write(sink, "SessionEvent"); }
std::string SessionEvent::debug_string() const {
  velmora_protocol::StringSink sink;
  (void)fmt_debug(sink);
  return sink.take();
}

}  // namespace velmora
