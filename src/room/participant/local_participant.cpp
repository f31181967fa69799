/*
 * Publishes and withdraws the local participant's tracks, sends its subscription permissions and
 * answers queries about both. Publishing obtains the service's record for a track, binds a
 * publication to it, creates the sender, and only then registers and announces the publication;
 * unpublishing starts by taking the publication out of the map and then undoes the rest. The state
 * sits in two shared inner objects, which lets a coroutine work on its own copy of the
 * participant. Locks cover short copies, lookups or assignments and are released before a
 * co_await.
 */
#include "room/participant/participant.h"

#include "room/track/add_track_request.h"
#include "rtc_engine/vx_runtime.h"
#include "runtime/log.h"

namespace velmora::room {

namespace vp = velmora_protocol;

namespace {
constexpr const char* kLocalTarget = "velmora::room::participant::local_participant";

// What the add-track request says of the track: its cid, name, kind and muted flag, and for video
// the source's size.
LocalTrackDescription describe_local_track(const LocalTrack& track, const LocalVideoTrack* video) {
  LocalTrackDescription description;
  description.cid = track.rtc_track().id();
  {
    // Name, kind and muted flag come from one copied record, not from three separate reads.
    const TrackRecord record = track.handle().record();
    description.name = record.name;
    description.kind = record.kind;
    description.muted = record.muted;
  }
  // A track that is not video passes null and keeps the description's default width and height.
  if (video) {
    const webrtc::VideoResolution resolution = video->video_source()->resolution();
    description.width = resolution.width;
    description.height = resolution.height;
  }
  return description;
}

// Gives the video sender the degradation preference of the options; a refusal is logged, not failed.
void set_degradation_preference(const LocalTrack& track, const LocalVideoTrack& video,
                                const TrackPublishOptions& options) {
  const webrtc::DegradationPreference preference = degradation_preference_for(options);
  // Used for the debug line only; the preference itself comes from the options.
  const uint32_t height = video.video_source()->resolution().height;
  auto held = track.transceiver();
  if (!held) return;
  webrtc::RtpSender sender = held->sender();
  // Starts from the sender's current parameters and changes one field, because set_parameters
  // takes the whole set; a freshly built one would lose the encodings already configured.
  webrtc::RtpParameters parameters = sender.parameters();
  parameters.degradation_preference = preference;
  if (auto set = sender.set_parameters(std::move(parameters))) {
    VX_DEBUG(kLocalTarget, "Set degradation preference to " + std::string(degradation_preference_name(preference)) +
                               " for video track (height=" + std::to_string(height) + ")");
  } else {
    VX_WARN(kLocalTarget, "Failed to set degradation preference: " + set.error().debug_string());
  }
}

// With a packet trailer in the options or a publish-timing observer on the track, puts a packet
// trailer handler on the video sender (enabled only for the trailer) and hands it to the track and
// its source.
void attach_sender_frame_transformer(const LocalTrack& track, const LocalVideoTrack& video,
                                     const TrackPublishOptions& options, const rtc_engine::TrackSid& sid) {
  // One of the three flags is enough. With only the frame id asked for and no observer, trailer is
  // true and timing false, and the handler is enabled; with only an observer, the handler is still
  // installed but set_enabled receives false.
  const bool trailer = options.packet_trailer_user_timestamp || options.packet_trailer_frame_id ||
                       options.packet_trailer_user_data;
  const bool timing = video.publish_timing_observer() != nullptr;
  if (!trailer && !timing) return;
  VX_INFO(kLocalTarget, "sender frame transformer enabled for local video track " + sid.value +
                            " (packet_trailer=" + (trailer ? "true" : "false") +
                            ", publish_timing=" + (timing ? "true" : "false") + ")");
  // Dereferenced without a check: the caller must have stored the transceiver on the track, as
  // publish_track does before it calls this.
  webrtc::RtpSender sender = track.transceiver()->sender();
  auto runtime = rtc_engine::VxRuntime::instance();
  webrtc::PacketTrailerHandler handler =
      webrtc::PacketTrailerHandler::new_for_rtp_sender(runtime->pc_factory(), sender);
  handler.set_enabled(trailer);
  // Has to happen before the publication is announced, since the room reads the handler from the
  // track for its publish hook and chains it with the frame cryptor. The source gets the same
  // handler, not a second one.
  video.set_packet_trailer_handler(handler);
  video.video_source()->set_packet_trailer_handler(handler);
}

// Asks for negotiation, keeps the options, registers the publication and announces it; then enables
// the native track unless the track is muted (publishing, and republishing after a restart, never
// turns a muted track's media on).
void announce_publication(const LocalParticipant& self, const LocalTrack& track,
                          const LocalTrackPublication& publication, TrackPublishOptions options) {
  self.rtc_engine().publisher_negotiation_needed();
  publication.update_publish_options(std::move(options));
  Participant(self).add_publication(TrackPublication(publication));
  // The options and the registration come first, so a callback that looks the publication up by
  // its sid finds it complete.
  self.on_local_track_published().call(self, publication);
  // Comes after the callback, so whatever the callback attaches to the sender is in place before
  // this call enables the track.
  if (!track.is_muted()) (void)track.rtc_track().set_enabled(true);
}
}  // namespace

// The encryption type given here is stored in the local inner object, from which publish_track
// reads it for every add-track plan.
LocalParticipant LocalParticipant::create(rtc_engine::RtcEngine engine, const vp::ParticipantInfo& info,
                                          vp::EncryptionType encryption_type) {
  // A join whose participant record has a sid of another form still makes a participant: the sid is
  // kept as the service gave it, since the room cannot go on without its local participant.
  if (!info.sid.starts_with("PA_")) VX_WARN(kLocalTarget, "local participant record with invalid sid: " + info.sid);
  ParticipantRecord record = participant_record_unchecked(info);
  return LocalParticipant(std::make_shared<ParticipantInner>(std::move(engine), std::move(record)),
                          std::make_shared<LocalParticipantInner>(encryption_type));
}

// --- publishing -------------------------------------------------------------------------------------

runtime::Task<RoomResult<LocalTrackPublication>> LocalParticipant::publish_track(
    LocalTrack track, TrackPublishOptions options,
    std::optional<std::vector<webrtc::RtpEncodingParameters>> encodings) const {
  using R = RoomResult<LocalTrackPublication>;
  // The copy lives in the coroutine frame and keeps the shared inner objects alive across the
  // suspensions; the code below uses it instead of `this`, which may be gone when the coroutine
  // resumes.
  const LocalParticipant self = *this;
  const rtc_engine::RtcEngine& engine = self.rtc_engine();
  const LocalVideoTrack* video = track.video();

  // The request and, for video, the encodings and layers.
  AddTrackPlan plan = build_add_track_plan(describe_local_track(track, video), options, self.encryption_type(),
                                           video ? encodings : std::nullopt);

  // The service's record, under the session guard.
  auto exchanging = engine.add_track(std::move(plan.request));
  // Only the request was moved out of the plan. Its encodings stay behind for the sender below, so
  // the request and the sender follow the same plan.
  auto info = co_await std::move(exchanging);
  // No publication exists yet and this function has not changed the track, so a refusal needs no
  // undoing here.
  if (!info) co_return R::failure(RoomError::engine(info.error()));

  // The publication, bound to the track.
  auto made = LocalTrackPublication::create(info.value(), track);
  if (!made) {
    co_return R::failure(
        RoomError::engine(rtc_engine::EngineError::internal("invalid track record: " + made.error().text())));
  }
  LocalTrackPublication publication = std::move(made).value();
  track.update_info(info.value());
  TrackPublication(publication).set_track(Track(track));

  // The sender, under the session guard again.
  rtc_engine::PublisherTrack sender_track{track.rtc_track(), plan.encodings,
                                          std::string(codec_name(options.video_codec)),
                                          options.video_encoder_backend};
  auto adding = engine.create_sender(std::move(sender_track));
  auto transceiver = co_await std::move(adding);
  if (!transceiver) co_return R::failure(RoomError::engine(transceiver.error()));
  // Must precede the video steps, which take the sender from the track's transceiver;
  // unpublish_track later finds the sender the same way.
  track.set_transceiver(transceiver.value());

  if (video) {
    set_degradation_preference(track, *video, options);
    attach_sender_frame_transformer(track, *video, options, publication.sid());
  }

  // The options are moved only now because both video helpers above still read them.
  announce_publication(self, track, publication, std::move(options));
  co_return R::success(std::move(publication));
}

// Removing the map entry first means that a second call for the same sid finds nothing and gets
// "track not found" instead of removing the sender twice.
RoomResult<LocalTrackPublication> LocalParticipant::unpublish_track(const rtc_engine::TrackSid& sid) const {
  using R = RoomResult<LocalTrackPublication>;
  auto removed = Participant(*this).remove_publication(sid);
  if (!removed || !removed->local()) return R::failure(RoomError::internal("track not found"));
  LocalTrackPublication publication = *removed->local();
  auto track = publication.track();
  auto transceiver = track ? track->transceiver() : std::nullopt;
  if (!track || !transceiver) {
    // Publishing stores both before it registers a publication; one without them sends nothing.
    VX_ERROR(kLocalTarget, "unpublishing a publication without its track or transceiver: " + sid.value);
    return R::failure(RoomError::internal("track not found"));
  }
  webrtc::RtpSender sender = transceiver->sender();
  // Drops only this local handle, as the sender is all that is needed from it; the track's own
  // transceiver is cleared after the engine has removed the sender.
  transceiver.reset();
  // On a failure the method stops here: the track keeps its transceiver, the callback does not run
  // and no negotiation is requested.
  if (auto r = rtc_engine().remove_track(std::move(sender)); !r) return R::failure(RoomError::engine(r.error()));
  track->set_transceiver(std::nullopt);
  // Runs while the publication still holds its track, so the callback can read it; the binding is
  // dropped right after. The track's transceiver is already cleared by then.
  local_->on_local_track_unpublished.call(*this, publication);
  TrackPublication(publication).set_track(std::nullopt);
  rtc_engine().publisher_negotiation_needed();
  return R::success(std::move(publication));
}

runtime::Task<void> LocalParticipant::send_subscription_permission() const {
  const LocalParticipant self = *this;
  vp::SubscriptionPermission permission;
  {
    // The two locks are taken one after the other, never nested, and both are released before the
    // co_await, since a coroutine may resume on another thread than the one that locked.
    runtime::BlockingLock lock(local_->all_allowed_mutex);
    permission.all_participants = local_->all_participants_allowed;
  }
  {
    runtime::BlockingLock lock(local_->track_permissions_mutex);
    // Each entry becomes one permission. An entry with allow_all false and two sids gives
    // all_tracks false and those two sids; listed sids are copied even when allow_all is true.
    for (const auto& entry : local_->track_permissions) {
      vp::TrackPermission p;
      p.all_tracks = entry.allow_all;
      for (const auto& sid : entry.allowed_track_sids) p.track_sids.push_back(sid.value);
      p.participant_identity = entry.participant_identity.value;
      permission.track_permissions.push_back(std::move(p));
    }
  }
  auto sending = self.rtc_engine().send_request(vp::signal_request::SubscriptionPermission{std::move(permission)});
  co_await std::move(sending);
}

// --- queries ----------------------------------------------------------------------------------------

std::unordered_map<std::string, LocalTrackPublication> LocalParticipant::track_publications() const {
  // The map is copied under the shared lock and filtered afterwards, which keeps the lock short.
  // Entries without a local publication are left out, so the result can be smaller than the map.
  std::unordered_map<std::string, TrackPublication> copy;
  {
    runtime::BlockingSharedLock lock(inner_->publications_lock);
    copy = inner_->track_publications;
  }
  std::unordered_map<std::string, LocalTrackPublication> out;
  out.reserve(copy.size());
  for (auto& [sid, publication] : copy)
    if (publication.local()) out.emplace(sid, *publication.local());
  return out;
}

std::optional<LocalTrackPublication> LocalParticipant::get_track_publication(
    const rtc_engine::TrackSid& sid) const {
  // The lock spans the lookup and the copy, because the iterator is good only while the map cannot
  // change. An unknown sid and an entry that is not local both give nullopt.
  runtime::BlockingSharedLock lock(inner_->publications_lock);
  auto it = inner_->track_publications.find(sid.value);
  if (it == inner_->track_publications.end() || !it->second.local()) return std::nullopt;
  return *it->second.local();
}

std::vector<vp::TrackPublishedResponse> LocalParticipant::published_tracks_for_sync() const {
  auto publications = track_publications();
  std::vector<vp::TrackPublishedResponse> out;
  out.reserve(publications.size());
  for (auto& [sid, publication] : publications) {
    auto track = publication.track();
    // The loop works on a copy of the map, so unpublish_track may have unbound a track in the
    // meantime; such a publication is skipped, as it has no cid to report.
    if (!track) continue;
    vp::TrackPublishedResponse entry;
    // The same native track id that describe_local_track puts into the add-track request, so a
    // track is reported under the cid it was published with.
    entry.cid = track->rtc_track().id();
    entry.track = publication.info();
    out.push_back(std::move(entry));
  }
  return out;
}

// Read without a lock, unlike the permission state below: it is set in create and no method here
// changes it.
vp::EncryptionType LocalParticipant::encryption_type() const { return local_->encryption_type; }

bool LocalParticipant::all_participants_allowed() const {
  runtime::BlockingLock lock(local_->all_allowed_mutex);
  return local_->all_participants_allowed;
}

std::vector<ParticipantTrackPermission> LocalParticipant::track_permissions() const {
  runtime::BlockingLock lock(local_->track_permissions_mutex);
  return local_->track_permissions;
}

// The room is held weakly, so the participant does not keep it alive. Whoever reads it back must
// lock the pointer, handle an expired one and cast it to the type that was stored.
void LocalParticipant::set_room(std::weak_ptr<void> room) const {
  runtime::BlockingLock lock(local_->room_mutex);
  local_->room = std::move(room);
}

std::weak_ptr<void> LocalParticipant::room() const {
  runtime::BlockingLock lock(local_->room_mutex);
  return local_->room;
}

// The reference points into the shared local state, so it must not outlive the last handle to this
// participant.
runtime::CallbackSlot<LocalParticipant, LocalTrackPublication>& LocalParticipant::on_local_track_published() const {
  return local_->on_local_track_published;
}
runtime::CallbackSlot<LocalParticipant, LocalTrackPublication>& LocalParticipant::on_local_track_unpublished() const {
  return local_->on_local_track_unpublished;
}

}  // namespace velmora::room
