/*
 * Keeps a remote participant's publications in step with the service's participant records,
 * attaches arriving media to them, and turns the client's wishes into requests. update_info
 * creates, updates and removes publications. add_publication wires a publication's hooks: wishes
 * start the request coroutines below, and track changes become participant events.
 * add_subscribed_media_track waits for the publication that belongs to the media, then attaches
 * it. Hooks must be wired before a track is set, and a track detached before they are cleared, or
 * the subscribed and unsubscribed events are lost.
 */
#include "room/participant/participant.h"

#include <chrono>
#include <set>

#include "protocol/text/text_sink.h"
#include "room/participant/sid_text.h"
#include "runtime/log.h"
#include "runtime/time.h"

namespace velmora::room {

namespace vp = velmora_protocol;
using namespace std::chrono_literals;

namespace {
constexpr const char* kRemoteTarget = "velmora::room::participant::remote_participant";

// --- the requests a remote publication's hooks start ------------------------------------------------

runtime::Task<void> send_update_subscription(RemoteTrackPublication publication, std::string participant_sid,
                                             rtc_engine::RtcEngine engine, bool subscribe) {
  const std::string sid = publication.sid().value;
  vp::UpdateSubscription update;
  // The sid goes into the message twice, in the flat list and again under its participant in
  // participant_tracks.
  update.track_sids = {sid};
  update.subscribe = subscribe;
  update.participant_tracks.push_back(vp::ParticipantTracks{participant_sid, {sid}});
  auto sending = engine.send_request(vp::signal_request::Subscription{std::move(update)});
  co_await std::move(sending);
}

runtime::Task<void> send_track_settings(rtc_engine::RtcEngine engine, vp::UpdateTrackSettings settings) {
  auto sending = engine.send_request(vp::signal_request::TrackSettings{std::move(settings)});
  co_await std::move(sending);
}

runtime::Task<void> send_enabled_settings(RemoteTrackPublication publication, rtc_engine::RtcEngine engine,
                                          bool enabled) {
  vp::UpdateTrackSettings settings;
  settings.track_sids = {publication.sid().value};
  // The wish is inverted for the message: enabled = true is sent as disabled = false. The size
  // that goes with it is the one in the publication's record.
  settings.disabled = !enabled;
  const TrackDimension dimension = publication.dimension();
  settings.width = dimension.width;
  settings.height = dimension.height;
  co_await send_track_settings(std::move(engine), std::move(settings));
}

runtime::Task<void> send_dimensions_settings(RemoteTrackPublication publication, rtc_engine::RtcEngine engine,
                                             TrackDimension dimension) {
  vp::UpdateTrackSettings settings;
  settings.track_sids = {publication.sid().value};
  // The message carries the on/off state beside the size, so the current state is read from the
  // attached track and restated. The requested size goes only into the message; the publication's
  // record keeps its own.
  settings.disabled = !publication.is_enabled();
  settings.width = dimension.width;
  settings.height = dimension.height;
  co_await send_track_settings(std::move(engine), std::move(settings));
}

runtime::Task<void> send_quality_update(RemoteTrackPublication publication, rtc_engine::RtcEngine engine,
                                        vp::VideoQuality quality) {
  vp::UpdateTrackSettings settings;
  const std::string sid = publication.sid().value;
  settings.track_sids = {sid};
  settings.quality = static_cast<int32_t>(quality);
  // Logged before the send, so the line tells of an attempt and appears even if the request then
  // fails.
  VX_INFO(kRemoteTarget, "subscriber: sending UpdateTrackSettings to SFU: track=" + sid + ", quality=Ok(" +
                             std::string(vp::enum_name(quality)) + ")");
  co_await send_track_settings(std::move(engine), std::move(settings));
}

}  // namespace

// --- creation and the record ------------------------------------------------------------------------

std::optional<RemoteParticipant> RemoteParticipant::create(rtc_engine::RtcEngine engine,
                                                           const vp::ParticipantInfo& info,
                                                           bool auto_subscribe,
                                                           std::shared_ptr<MirrorCount> mirror) {
  // An info that gives no record gives no participant. The tracks it lists are not walked here;
  // their publications come from update_info.
  auto record = participant_record_from(info);
  if (!record) return std::nullopt;
  auto inner = std::make_shared<ParticipantInner>(std::move(engine), std::move(*record), std::move(mirror));
  return RemoteParticipant(std::move(inner), std::make_shared<RemoteParticipantInner>(auto_subscribe));
}

void RemoteParticipant::update_info(const vp::ParticipantInfo& info) const {
  const Participant any(*this);
  // When the participant's own update returns false, the tracks are left as they are: nothing is
  // added, changed or removed.
  if (!any.update_info(info)) return;
  std::set<std::string> seen;
  const MirrorCount* mirror = inner()->mirror.get();
  std::size_t skipped = 0;  // new publications past the room's bound
  for (const vp::TrackInfo& track : info.tracks) {
    if (!track.sid.starts_with("TR_") || track.type == static_cast<int32_t>(vp::TrackType::Data)) {
      // From the service: a record this client cannot hold as a media publication is passed over.
      VX_WARN(kRemoteTarget, "skipping track record " + track.sid + " of participant " + info.identity);
      continue;
    }
    const rtc_engine::TrackSid sid{track.sid};
    if (auto known = get_track_publication(sid)) {
      // The result has three outcomes: a failure, an empty value when the muted flag stayed the
      // same, or the old flag when it changed. Only the last raises a hook: an old flag of false
      // means the track is muted now, so on_muted is called.
      auto applied = apply_remote_publication_info(*known, track);
      if (applied && applied.value()) {
        const TrackPublication publication(*known);
        const bool now_muted = !*applied.value();
        (now_muted ? publication.on_muted() : publication.on_unmuted()).call(publication);
      }
    } else {
      // The bound stops only new publications, and no mirror means no bound. The loop goes on
      // instead of breaking, because later records may belong to known publications, which would
      // be removed below if their sids never reached seen.
      if (mirror && mirror->full()) {
        ++skipped;
        continue;
      }
      // auto_subscribe only sets the new publication's initial wish; creating it raises no
      // subscription request.
      auto made = RemoteTrackPublication::create(track, auto_subscribe());
      if (!made) continue;
      // Wired before the event, so that a handler of on_track_published can already call
      // set_subscribed or set_video_quality and have a request go out.
      add_publication(made.value());
      remote_->events.on_track_published.call(*this, made.value());
    }
    // Reached only by records that have a publication, known or just made; the paths that continue
    // leave their sid out.
    seen.insert(track.sid);
  }
  if (skipped > 0) {
    VX_WARN(kRemoteTarget, "skipping " + std::to_string(skipped) + " tracks of participant " + info.identity +
                               ": the room mirrors " + std::to_string(mirror->limit) +
                               " remote participants and tracks already");
  }
  // Publications the service no longer lists are removed. With TR_a and TR_b held and TR_b and
  // TR_c listed, TR_b is updated, TR_c added and TR_a removed. track_publications() returns a
  // copy, so removing entries does not disturb the loop.
  for (const auto& [sid, publication] : track_publications())
    if (!seen.contains(sid)) remove_publication(rtc_engine::TrackSid{sid});
}

void RemoteParticipant::add_publication(const RemoteTrackPublication& publication) const {
  Participant(*this).add_publication(TrackPublication(publication));
  RemotePublicationEvents& hooks = publication.events();
  // The hooks hold the participant weakly (it holds the publication and with it these hooks); once the
  // participant is gone they do nothing.
  const WeakParticipant weak(*this);
  // Copied when the hooks are wired; later subscription requests send this value and do not read
  // the sid again.
  const std::string participant_sid = sid().value;
  hooks.on_subscription_requested.set([weak, participant_sid](RemoteTrackPublication p, bool wanted) {
    if (auto self = weak.lock_remote())
      spawn_participant_task(*self->inner(), send_update_subscription(std::move(p), participant_sid,
                                                                      self->rtc_engine(), wanted));
  });
  // set_track reports a held track as detached before it reports the new one as attached, so
  // replacing a track raises on_track_unsubscribed and then on_track_subscribed.
  hooks.on_track_attached.set([weak](RemoteTrackPublication p, RemoteTrack track) {
    if (auto self = weak.lock_remote())
      self->remote_->events.on_track_subscribed.call(*self, std::move(p), std::move(track));
  });
  hooks.on_track_detached.set([weak](RemoteTrackPublication p, RemoteTrack track) {
    if (auto self = weak.lock_remote())
      self->remote_->events.on_track_unsubscribed.call(*self, std::move(p), std::move(track));
  });
  hooks.on_enabled_requested.set([weak](RemoteTrackPublication p, bool enabled) {
    if (auto self = weak.lock_remote())
      spawn_participant_task(*self->inner(),
                             send_enabled_settings(std::move(p), self->rtc_engine(), enabled));
  });
  hooks.on_dimensions_requested.set([weak](RemoteTrackPublication p, TrackDimension dimension) {
    if (auto self = weak.lock_remote())
      spawn_participant_task(*self->inner(),
                             send_dimensions_settings(std::move(p), self->rtc_engine(), dimension));
  });
  hooks.on_quality_requested.set([weak](RemoteTrackPublication p, vp::VideoQuality quality) {
    if (auto self = weak.lock_remote())
      spawn_participant_task(*self->inner(), send_quality_update(std::move(p), self->rtc_engine(), quality));
  });
}

void RemoteParticipant::remove_publication(const rtc_engine::TrackSid& sid) const {
  auto publication = get_track_publication(sid);
  if (!publication) return;
  if (auto track = publication->track()) {
    (void)track->rtc_track().set_enabled(false);
    // Must come before the hooks are cleared below: detaching raises on_track_detached, which is
    // what tells the application of the unsubscription. It therefore hears unsubscribed first and
    // unpublished last.
    publication->set_track(std::nullopt);
  }
  if (Participant(*this).remove_publication(sid)) {
    RemotePublicationEvents& hooks = publication->events();
    hooks.on_subscription_requested.set([](RemoteTrackPublication, bool) {});
    hooks.on_track_attached.set([](RemoteTrackPublication, RemoteTrack) {});
    hooks.on_track_detached.set([](RemoteTrackPublication, RemoteTrack) {});
  }
  remote_->events.on_track_unpublished.call(*this, *publication);
}

// --- subscription -----------------------------------------------------------------------------------

runtime::Task<void> RemoteParticipant::add_subscribed_media_track(rtc_engine::TrackSid sid,
                                                                  webrtc::MediaStreamTrack track,
                                                                  webrtc::RtpTransceiver transceiver) const {
  // The coroutine keeps its own handle, because the object it was called on may be gone after a
  // suspension.
  const RemoteParticipant self = *this;
  // Media can arrive before the record that announces its track, so the publication is looked for
  // about every 50 ms for up to 5 s.
  const runtime::Instant deadline = runtime::Instant::now() + 5s;
  std::optional<RemoteTrackPublication> publication;
  for (;;) {
    publication = self.get_track_publication(sid);
    if (publication) break;
    const runtime::Instant next = runtime::Instant::now() + 50ms;
    // A look that would fall past the deadline is not made. At 4.98 s the next would be at 5.03 s,
    // so the wait ends at 5 s and the attempt fails.
    if (next > deadline) {
      co_await runtime::sleep_until(deadline);
      break;
    }
    // A pause that ends at the deadline still ends with a look.
    co_await runtime::sleep_until(next);
  }
  if (!publication) {
    VX_ERROR(kRemoteTarget, "could not find published track with sid: " + debug_text(sid));
    self.remote_->events.on_track_subscription_failed.call(self, sid, sid.value);
    co_return;
  }

  const bool video = publication->kind() == TrackKind::Video;
  // True when the kinds differ: a video publication with audio media, or an audio publication with
  // media that is not audio. The dereferences of track.video() and track.audio() below rely on
  // this check.
  if (video == track.is_audio()) {
    VX_ERROR(kRemoteTarget, "could not attach track " + sid.value + ": the media track is of another kind than its publication");
    self.remote_->events.on_track_subscription_failed.call(self, sid, sid.value);
    co_return;
  }
  const std::string name = publication->name();
  RemoteTrack remote = video ? RemoteTrack(RemoteVideoTrack(publication->sid(), name, *track.video()))
                             : RemoteTrack(RemoteAudioTrack(publication->sid(), name, *track.audio()));
  remote.handle().set_transceiver(std::move(transceiver));

  // Brings the new track up to the publication's present state. The casts rely on TrackKind and
  // TrackSource having the same numbers as the service's record.
  vp::TrackInfo info;
  info.sid = publication->sid().value;
  info.name = publication->name();
  info.type = static_cast<int32_t>(publication->kind());
  info.muted = publication->is_muted();
  info.source = static_cast<int32_t>(publication->source());
  remote.update_info(info);

  // Wires the hooks again before set_track, whose on_track_attached call becomes the participant's
  // on_track_subscribed.
  self.add_publication(*publication);
  // A muted publication's media stays off until it is unmuted.
  if (!info.muted) (void)remote.rtc_track().set_enabled(true);
  publication->set_track(remote);
}

// --- queries ----------------------------------------------------------------------------------------

std::unordered_map<std::string, RemoteTrackPublication> RemoteParticipant::track_publications() const {
  std::unordered_map<std::string, TrackPublication> copy;
  {
    // The lock is held only for the copy; filtering out publications that are not remote happens
    // after its release.
    runtime::BlockingSharedLock lock(inner_->publications_lock);
    copy = inner_->track_publications;
  }
  std::unordered_map<std::string, RemoteTrackPublication> out;
  out.reserve(copy.size());
  for (auto& [sid, publication] : copy)
    if (publication.remote()) out.emplace(sid, *publication.remote());
  return out;
}

std::optional<RemoteTrackPublication> RemoteParticipant::get_track_publication(
    const rtc_engine::TrackSid& sid) const {
  runtime::BlockingSharedLock lock(inner_->publications_lock);
  auto it = inner_->track_publications.find(sid.value);
  if (it == inner_->track_publications.end() || !it->second.remote()) return std::nullopt;
  // The returned handle shares its state with the stored one, so changes made through it reach the
  // participant's publication.
  return *it->second.remote();
}

bool RemoteParticipant::auto_subscribe() const { return remote_->auto_subscribe; }
// The events live in the state that copies of this handle share, so a handler set through one copy
// serves the others too.
RemoteParticipantEvents& RemoteParticipant::remote_events() const { return remote_->events; }

}  // namespace velmora::room
