// After a full restart the data-track managers are asked to publish their tracks again and to resend
// their subscriptions, and every local track is published again with the options it had, all at once;
// once each has been republished or has failed, the permissions are sent again and the room is
// connected again.
#include <utility>

#include "room/session/room_data.h"
#include "room/session/room_session.h"
#include "runtime/log.h"

namespace velmora::room {

namespace {
runtime::Task<void> republish_track(std::shared_ptr<RoomSession> room, LocalTrack track, LocalTrackPublication old) {
  const rtc_engine::TrackSid previous_sid = old.sid();
  // Its outcome does not matter: the old sender belonged to the replaced peer connection.
  (void)room->local_participant.unpublish_track(previous_sid);
  auto publishing = room->local_participant.publish_track(track, old.publish_options());
  auto published = co_await std::move(publishing);
  if (!published) {
    VX_ERROR(kRoomTarget, "failed to republish track " + track.name() + " after rtc_engine restarted: " +
                              published.error().to_string());
    co_return;
  }
  room->dispatcher.dispatch(
      room_event::LocalTrackRepublished{track, previous_sid, std::move(published.value()), room->local_participant});
}
}  // namespace

void RoomSession::handle_restarted(rtc_engine::EngineAck tx) {
  (void)tx.send(std::monostate{});
  // Before any media track: each published data track is asked for again under its handle (the
  // service's new answer gives it its new sid) and each subscription is asked for again.
  if (data) data->restarted();
  runtime::spawn_detached(republish_all(shared_from_this(), local_participant.track_publications()));
}

runtime::Task<void> RoomSession::republish_all(std::shared_ptr<RoomSession> self,
                                               std::unordered_map<std::string, LocalTrackPublication> publications) {
  {
    runtime::JoinSet<void> set;
    for (auto& [sid, publication] : publications) {
      auto track = publication.track();
      if (!track) continue;
      set.spawn(republish_track(self, std::move(*track), publication));
    }
    for (;;) {
      auto joining = set.join_next();
      auto next = co_await std::move(joining);
      if (!next) break;
    }
  }
  auto sending = self->local_participant.send_subscription_permission();
  co_await std::move(sending);
  self->update_connection_state(ConnectionState::Connected);
  self->dispatcher.dispatch(room_event::Reconnected{});
}

}  // namespace velmora::room
