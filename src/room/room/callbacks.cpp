// The room's callbacks on the participants' slots: each turns its arguments into one room event and
// dispatches it. They hold the dispatcher, never the room.
#include "room/room/room_session.h"
#include "runtime/log.h"

namespace velmora::room {

namespace {
constexpr const char* kTarget = "velmora::room";

// The seven slots of either kind (the local participant gets no encryption-status callback).
void install_shared_callbacks(ParticipantEvents& events, const EventDispatcher& d, bool with_encryption_status) {
  // The participant arrives as an argument of each call and is moved on into the event; the lambda
  // itself captures nothing but its copy of the dispatcher.
  events.on_track_muted.set([d](Participant p, TrackPublication publication) {
    d.dispatch(room_event::TrackMuted{std::move(p), std::move(publication)});
  });
  events.on_track_unmuted.set([d](Participant p, TrackPublication publication) {
    d.dispatch(room_event::TrackUnmuted{std::move(p), std::move(publication)});
  });
  // Old value first, new value second, here and in the name slot below. Both are plain strings, so
  // exchanging the two would still compile.
  events.on_metadata_changed.set([d](Participant p, std::string old_metadata, std::string metadata) {
    d.dispatch(room_event::ParticipantMetadataChanged{std::move(p), std::move(old_metadata), std::move(metadata)});
  });
  events.on_name_changed.set([d](Participant p, std::string old_name, std::string name) {
    d.dispatch(room_event::ParticipantNameChanged{std::move(p), std::move(old_name), std::move(name)});
  });
  events.on_attributes_changed.set([d](Participant p, std::map<std::string, std::string> changed) {
    d.dispatch(room_event::ParticipantAttributesChanged{std::move(p), std::move(changed)});
  });
  // An empty permission is passed on as it is, so a listener has to expect the event without a
  // value.
  events.on_permission_changed.set([d](Participant p, std::optional<velmora_protocol::ParticipantPermission> permission) {
    d.dispatch(room_event::ParticipantPermissionChanged{std::move(p), std::move(permission)});
  });
  // False leaves the slot as it was; it does not clear it.
  if (with_encryption_status) {
    events.on_encryption_status_changed.set([d](Participant p, bool encrypted) {
      d.dispatch(room_event::ParticipantEncryptionStatusChanged{std::move(p), encrypted});
    });
  }
}
}  // namespace

// Fills the two slots only a local participant has, then the shared ones. The slots hand over the
// participant first, while these events take it last, so the arguments are reordered on the way.
void install_local_callbacks(const LocalParticipant& participant, const EventDispatcher& dispatcher) {
  const EventDispatcher d = dispatcher;
  participant.on_local_track_published().set([d](LocalParticipant p, LocalTrackPublication publication) {
    VX_DEBUG(kTarget, "local track published: " + publication.sid().value);
    // (Publishing sets the track before it announces the publication.)
    auto track = publication.track();
    // The event carries the track by value, so a publication without one is dropped here, with the
    // debug line as its only trace. The track was read above because the publication is moved away
    // below.
    if (!track) return;
    d.dispatch(room_event::LocalTrackPublished{std::move(publication), std::move(*track), std::move(p)});
  });
  // No track is looked up here, so the event goes out whether or not the publication still has
  // one.
  participant.on_local_track_unpublished().set([d](LocalParticipant p, LocalTrackPublication publication) {
    VX_DEBUG(kTarget, "local track unpublished: " + publication.sid().value);
    d.dispatch(room_event::LocalTrackUnpublished{std::move(publication), std::move(p)});
  });
  install_shared_callbacks(participant.events(), d, false);
}

// The slots specific to remote participants sit in remote_events(), the shared ones in events();
// both sets are filled here.
void install_remote_callbacks(const RemoteParticipant& participant, const EventDispatcher& dispatcher) {
  const EventDispatcher d = dispatcher;
  auto& remote = participant.remote_events();
  remote.on_track_published.set([d](RemoteParticipant p, RemoteTrackPublication publication) {
    d.dispatch(room_event::TrackPublished{std::move(publication), std::move(p)});
  });
  remote.on_track_unpublished.set([d](RemoteParticipant p, RemoteTrackPublication publication) {
    d.dispatch(room_event::TrackUnpublished{std::move(publication), std::move(p)});
  });
  // The slot's order is participant, publication, track; the event's is the exact reverse.
  remote.on_track_subscribed.set([d](RemoteParticipant p, RemoteTrackPublication publication, RemoteTrack track) {
    d.dispatch(room_event::TrackSubscribed{std::move(track), std::move(publication), std::move(p)});
  });
  remote.on_track_unsubscribed.set([d](RemoteParticipant p, RemoteTrackPublication publication, RemoteTrack track) {
    d.dispatch(room_event::TrackUnsubscribed{std::move(track), std::move(publication), std::move(p)});
  });
  // A failed subscription has only the track's sid to report, no publication or track, and this
  // event keeps the participant first.
  remote.on_track_subscription_failed.set([d](RemoteParticipant p, TrackSid sid, std::string error) {
    d.dispatch(room_event::TrackSubscriptionFailed{std::move(p), std::move(sid), std::move(error)});
  });
  install_shared_callbacks(participant.events(), d, true);
}

}  // namespace velmora::room
