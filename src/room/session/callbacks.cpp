// The room's callbacks on the participants' slots: each turns its arguments into one room event and
// dispatches it. They hold the dispatcher, never the room.
#include "room/session/room_session.h"
#include "runtime/log.h"

namespace velmora::room {

namespace {
// The seven slots of either kind (the local participant gets no encryption-status callback).
void install_shared_callbacks(ParticipantEvents& events, const EventDispatcher& d, bool with_encryption_status) {
  // Each callback owns a copy of the dispatcher, because it outlives the reference passed to this
  // function. Arguments arrive by value and are moved into the event, so a callback keeps nothing
  // between calls.
  events.on_track_muted.set([d](Participant p, TrackPublication publication) {
    d.dispatch(room_event::TrackMuted{std::move(p), std::move(publication)});
  });
  events.on_track_unmuted.set([d](Participant p, TrackPublication publication) {
    d.dispatch(room_event::TrackUnmuted{std::move(p), std::move(publication)});
  });
  events.on_metadata_changed.set([d](Participant p, std::string old_metadata, std::string metadata) {
    d.dispatch(room_event::ParticipantMetadataChanged{std::move(p), std::move(old_metadata), std::move(metadata)});
  });
  events.on_name_changed.set([d](Participant p, std::string old_name, std::string name) {
    d.dispatch(room_event::ParticipantNameChanged{std::move(p), std::move(old_name), std::move(name)});
  });
  events.on_attributes_changed.set([d](Participant p, std::map<std::string, std::string> changed) {
    d.dispatch(room_event::ParticipantAttributesChanged{std::move(p), std::move(changed)});
  });
  events.on_permission_changed.set([d](Participant p, std::optional<velmora_protocol::ParticipantPermission> permission) {
    d.dispatch(room_event::ParticipantPermissionChanged{std::move(p), std::move(permission)});
  });
  // With false, the slot is left as it was, and a change of encryption status raises no room event
  // from here.
  if (with_encryption_status) {
    events.on_encryption_status_changed.set([d](Participant p, bool encrypted) {
      d.dispatch(room_event::ParticipantEncryptionStatusChanged{std::move(p), encrypted});
    });
  }
}
}  // namespace

// The callbacks share ownership of the encryption manager, so it lives at least as long as a slot
// holds one of them. The participant is not captured but comes in as an argument, so its own slots
// add no reference to it.
void install_local_callbacks(const LocalParticipant& participant, const EventDispatcher& dispatcher,
                             std::shared_ptr<E2eeManager> e2ee) {
  // The lambdas copy this value, so they do not depend on the caller's dispatcher staying alive.
  const EventDispatcher d = dispatcher;
  participant.on_local_track_published().set([d, e2ee](LocalParticipant p, LocalTrackPublication publication) {
    VX_DEBUG(kRoomTarget, "local track published: " + publication.sid().value);
    // (Publishing sets the track before it announces the publication.)
    auto track = publication.track();
    // Without a track, neither the encryption manager nor the room's listeners are told of the
    // publication; only the debug line remains.
    if (!track) return;
    // Built from copies, since the publication, track and participant are all read again below.
    room_event::LocalTrackPublished event{publication, *track, p};
    PublishedTrack published;
    published.participant_identity = p.identity().value;
    published.track_sid = publication.sid().value;
    published.encryption_type = publication.encryption_type();
    published.kind = track->kind();
    published.transceiver = track->transceiver();
    // Only a video track supplies this handler; for other tracks the field keeps its default.
    if (const auto* video = track->video()) published.packet_trailer_handler = video->packet_trailer_handler();
    // The manager is told before the event is dispatched, so a listener acting on the event finds
    // the track already reported for encryption.
    e2ee->on_local_track_published(published);
    d.dispatch(event);
  });
  participant.on_local_track_unpublished().set([d, e2ee](LocalParticipant p, LocalTrackPublication publication) {
    VX_DEBUG(kRoomTarget, "local track unpublished: " + publication.sid().value);
    room_event::LocalTrackUnpublished event{publication, p};
    // The same order as for publishing: the manager is told first, by participant identity and
    // track sid, and the event follows.
    e2ee->on_local_track_unpublished(p.identity().value, publication.sid().value);
    d.dispatch(event);
  });
  install_shared_callbacks(participant.events(), d, false);
}

void install_remote_callbacks(const RemoteParticipant& participant, const EventDispatcher& dispatcher,
                              std::shared_ptr<E2eeManager> e2ee) {
  const EventDispatcher d = dispatcher;
  auto& remote = participant.remote_events();
  // Publishing and unpublishing carry no track yet, so these two only pass the event on; the
  // encryption manager comes in with the subscription.
  remote.on_track_published.set([d](RemoteParticipant p, RemoteTrackPublication publication) {
    d.dispatch(room_event::TrackPublished{std::move(publication), std::move(p)});
  });
  remote.on_track_unpublished.set([d](RemoteParticipant p, RemoteTrackPublication publication) {
    d.dispatch(room_event::TrackUnpublished{std::move(publication), std::move(p)});
  });
  // Gathers what the encryption manager needs from three places: the identity from the
  // participant, the sid, encryption type and trailer features from the publication, and the media
  // objects from the track.
  remote.on_track_subscribed.set([d, e2ee](RemoteParticipant p, RemoteTrackPublication publication, RemoteTrack track) {
    SubscribedTrack subscribed;
    subscribed.participant_identity = p.identity().value;
    subscribed.track_sid = publication.sid().value;
    subscribed.encryption_type = publication.encryption_type();
    // The manager's struct takes the features as plain 32-bit numbers; their order is kept.
    for (auto feature : publication.packet_trailer_features()) {
      subscribed.packet_trailer_features.push_back(static_cast<int32_t>(feature));
    }
    subscribed.kind = track.kind();
    subscribed.transceiver = track.handle().transceiver();
    subscribed.rtc_track = track.rtc_track();
    // Set for video tracks only, so its user has to expect the default value for audio.
    if (const auto* video = track.video()) subscribed.subscribe_timing_observer = video->subscribe_timing_observer();
    // Must stay ahead of the dispatch, which moves the track, publication and participant into the
    // event. It also means the manager knows the track before a listener hears of it.
    e2ee->on_track_subscribed(subscribed);
    d.dispatch(room_event::TrackSubscribed{std::move(track), std::move(publication), std::move(p)});
  });
  remote.on_track_unsubscribed.set([d, e2ee](RemoteParticipant p, RemoteTrackPublication publication, RemoteTrack track) {
    // The encryption state of the pair goes before anyone hears of the unsubscription.
    e2ee->remove_frame_cryptor(p.identity().value, publication.sid().value);
    // The arguments are moved only now, because the identity and sid were still needed for the
    // removal above.
    d.dispatch(room_event::TrackUnsubscribed{std::move(track), std::move(publication), std::move(p)});
  });
  // A failed subscription has no track, just the sid it was asked for and the error text, so there
  // is no encryption state to set up or remove here.
  remote.on_track_subscription_failed.set(
      [d](RemoteParticipant p, rtc_engine::TrackSid sid, std::string error) {
        d.dispatch(room_event::TrackSubscriptionFailed{std::move(p), std::move(sid), std::move(error)});
      });
  // Remote participants also get the encryption-status callback, hence true.
  install_shared_callbacks(participant.events(), d, true);
}

}  // namespace velmora::room
