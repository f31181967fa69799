// A remote media track arriving on a peer connection: the stream id names the sender
// ("PA_...|stream part"), the track id is resolved by the connection mode, and the sender's
// subscription task attaches it once its publication is there. A track that cannot be placed is
// dropped with a log line; the room's state is never touched here.
#include <utility>

#include "protocol/text/text_sink.h"
#include "room/session/room_session.h"
#include "rtc_engine/rtc_session.h"
#include "runtime/log.h"

namespace velmora::room {

namespace {
using velmora_protocol::text::quoted_text;

bool begins_tr(const std::string& text) { return text.size() >= 2 && text.compare(0, 2, "TR") == 0; }
}  // namespace

std::optional<ArrivingTrack> place_arriving_track(
    const std::string& stream_id, const std::string& native_track_id, bool single_pc_mode,
    const std::optional<std::string>& mid,
    const std::function<std::optional<std::string>(const std::string&)>& track_id_for_mid) {
  const auto bar = stream_id.find('|');
  if (bar == std::string::npos || stream_id.find('|', bar + 1) != std::string::npos) {
    VX_DEBUG(kRoomTarget, "received track with an invalid track_id: " + quoted_text(stream_id));
    return std::nullopt;
  }
  const std::string participant_part = stream_id.substr(0, bar);
  const std::string stream_part = stream_id.substr(bar + 1);

  std::string track_id = native_track_id;
  if (single_pc_mode) {
    if (mid) {
      if (auto recorded = track_id_for_mid(*mid)) {
        VX_DEBUG(kRoomTarget, "resolved track_id from mid: mid=" + *mid + ", track_id=" + *recorded);
        track_id = *recorded;
      } else {
        VX_WARN(kRoomTarget, "could not resolve track_id for mid=" + *mid + ", using track.id()=" + native_track_id);
      }
    }
  } else if (begins_tr(stream_part)) {
    track_id = stream_part;
  }
  if (!begins_tr(track_id)) {
    VX_WARN(kRoomTarget, "track_id does not start with TR after resolution: track_id=" + track_id +
                             ", stream_id=" + stream_part);
  }
  if (!is_participant_sid(participant_part)) {
    VX_ERROR(kRoomTarget, "dropping remote track from an invalid participant sid: " + quoted_text(participant_part));
    return std::nullopt;
  }
  if (!is_track_sid(track_id)) {
    VX_ERROR(kRoomTarget, "dropping remote track due to invalid TrackSid: track_id=" + track_id +
                              ", stream_id=" + stream_part + ", err=" + quoted_text(track_id));
    return std::nullopt;
  }
  return ArrivingTrack{rtc_engine::ParticipantSid{participant_part}, rtc_engine::TrackSid{track_id}};
}

void RoomSession::handle_media_track(rtc_engine::session_event::MediaTrack media) {
  const auto engine_session = rtc_engine.session();
  const auto session = engine_session ? engine_session->rtc_session() : nullptr;
  const bool single_pc = session ? session->inner()->single_pc_mode : options.single_pc_mode;
  const auto mid = single_pc ? media.transceiver.mid() : std::nullopt;
  auto placed = place_arriving_track(media.stream.id(), media.track.id(), single_pc, mid,
                                     [&session](const std::string& m) -> std::optional<std::string> {
                                       if (!session) return std::nullopt;
                                       return session->track_id_for_mid(m);
                                     });
  if (!placed) return;
  auto participant = remote_participant_by_sid(placed->participant_sid.value);
  if (!participant) {
    VX_ERROR(kRoomTarget, "received track from an unknown participant: ParticipantSid(" +
                              quoted_text(placed->participant_sid.value) + ")");
    return;
  }
  // Detached: the wait for the publication (up to 5 s) never holds up the room's events.
  // (The task holds its own copy of the participant: the member's coroutine reads `*this` only once
  // it first runs, after this handler has returned.)
  runtime::spawn_detached([](RemoteParticipant sender, rtc_engine::TrackSid sid,
                             webrtc::MediaStreamTrack track,
                             webrtc::RtpTransceiver transceiver) -> runtime::Task<void> {
    auto adding = sender.add_subscribed_media_track(std::move(sid), std::move(track), std::move(transceiver));
    co_await std::move(adding);
  }(std::move(*participant), std::move(placed->track_sid), std::move(media.track),
                                                                 std::move(media.transceiver)));
}

}  // namespace velmora::room
