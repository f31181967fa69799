#include "room/publication/track_publication.h"

namespace velmora::room {

namespace vp = velmora_protocol;

// The publish options: set by the publish, read by any handle.
struct LocalTrackPublication::Local {
  mutable runtime::BlockingMutex options_mutex;
  TrackPublishOptions options VX_GUARDED_BY(options_mutex);
};

struct RemoteTrackPublication::Remote {
  explicit Remote(bool wanted) : subscribed(wanted) {}
  RemotePublicationEvents events;
  // The wish to subscribe (set at creation and by the application's calls) and the
  // permission (nothing refuses it yet), read by any handle.
  mutable runtime::BlockingSharedMutex lock;
  bool subscribed VX_GUARDED_BY(lock);
  bool allowed VX_GUARDED_BY(lock) = true;
};

// --- the shared state -------------------------------------------------------------------------------

#define VX_READ(field)                         \
  runtime::BlockingSharedLock lock(inner_->lock); \
  return inner_->record.field

std::string PublicationHandle::mime_type() const { VX_READ(mime_type); }
TrackDimension PublicationHandle::dimension() const { VX_READ(dimension); }
bool PublicationHandle::simulcasted() const { VX_READ(simulcasted); }
vp::EncryptionType PublicationHandle::encryption_type() const { VX_READ(encryption_type); }
std::vector<vp::AudioTrackFeature> PublicationHandle::audio_features() const { VX_READ(audio_features); }
std::vector<vp::PacketTrailerFeature> PublicationHandle::packet_trailer_features() const {
  VX_READ(packet_trailer_features);
}
vp::TrackInfo PublicationHandle::info() const { VX_READ(proto_info); }

#undef VX_READ

// --- local ------------------------------------------------------------------------------------------

RoomResult<LocalTrackPublication> LocalTrackPublication::create(vp::TrackInfo info, LocalTrack track) {
  using R = RoomResult<LocalTrackPublication>;
  auto record = publication_record_from(std::move(info));
  if (!record) return R::failure(record.error());
  auto inner = std::make_shared<TrackPublicationInner>(std::move(record).value(), Track(track));
  return R::success(LocalTrackPublication(std::move(inner), std::make_shared<Local>()));
}

std::optional<LocalTrack> LocalTrackPublication::track() const {
  runtime::BlockingSharedLock lock(inner_->lock);
  if (!inner_->track) return std::nullopt;
  return inner_->track->as_local();  // a publication of this kind holds only local tracks
}

TrackPublishOptions LocalTrackPublication::publish_options() const {
  runtime::BlockingLock lock(local_->options_mutex);
  return local_->options;
}

void LocalTrackPublication::update_publish_options(TrackPublishOptions options) const {
  runtime::BlockingLock lock(local_->options_mutex);
  std::swap(local_->options, options);
}

namespace {
// One notification of the participant either way: the track's hook when its flag changed, else the
// publication's own hook once.
void set_local_muted(const LocalTrackPublication& publication, bool muted) {
  // The attached track's hook tells the publication of a real change.
  if (auto track = publication.track(); track && Track(*track).set_muted(muted)) return;
  const TrackPublication any(publication);
  (muted ? any.on_muted() : any.on_unmuted()).call(any);
}
}  // namespace

void LocalTrackPublication::mute() const { set_local_muted(*this, true); }
void LocalTrackPublication::unmute() const { set_local_muted(*this, false); }

// --- remote -----------------------------------------------------------------------------------------

RoomResult<RemoteTrackPublication> RemoteTrackPublication::create(vp::TrackInfo info, bool subscribed) {
  using R = RoomResult<RemoteTrackPublication>;
  auto record = publication_record_from(std::move(info));
  if (!record) return R::failure(record.error());
  auto inner = std::make_shared<TrackPublicationInner>(std::move(record).value(), std::nullopt);
  return R::success(RemoteTrackPublication(std::move(inner), std::make_shared<Remote>(subscribed)));
}

std::optional<RemoteTrack> RemoteTrackPublication::track() const {
  runtime::BlockingSharedLock lock(inner_->lock);
  if (!inner_->track) return std::nullopt;
  return inner_->track->as_remote();
}

bool RemoteTrackPublication::is_enabled() const {
  auto held = track();
  return held && held->rtc_track().enabled();
}

bool RemoteTrackPublication::is_subscribed() const {
  runtime::BlockingSharedLock lock(remote_->lock);
  return remote_->subscribed;
}

bool RemoteTrackPublication::is_allowed() const {
  runtime::BlockingSharedLock lock(remote_->lock);
  return remote_->allowed;
}

SubscriptionState RemoteTrackPublication::subscription_state() const {
  if (!is_subscribed()) return SubscriptionState::Unsubscribed;
  return track() ? SubscriptionState::Subscribed : SubscriptionState::Requested;
}

PermissionState RemoteTrackPublication::permission_state() const {
  return is_allowed() ? PermissionState::Allowed : PermissionState::Denied;
}

void RemoteTrackPublication::set_track(std::optional<RemoteTrack> track) const {
  const SubscriptionState old_state = subscription_state();
  const PermissionState old_permission = permission_state();
  if (auto held = this->track()) remote_->events.on_track_detached.call(*this, *held);
  const TrackPublication any(*this);
  any.set_track(track ? std::optional<Track>(Track(*track)) : std::nullopt);
  if (track) remote_->events.on_track_attached.call(*this, *track);
  if (const SubscriptionState now = subscription_state(); now != old_state)
    remote_->events.on_subscription_state_changed.call(*this, old_state, now);
  if (const PermissionState now = permission_state(); now != old_permission)
    remote_->events.on_permission_state_changed.call(*this, old_permission, now);
}

void RemoteTrackPublication::set_subscribed(bool subscribed) const {
  {
    runtime::BlockingLock lock(remote_->lock);
    remote_->subscribed = subscribed;
  }
  remote_->events.on_subscription_requested.call(*this, subscribed);
}

void RemoteTrackPublication::set_enabled(bool enabled) const { remote_->events.on_enabled_requested.call(*this, enabled); }

void RemoteTrackPublication::set_video_dimensions(TrackDimension dimension) const {
  remote_->events.on_dimensions_requested.call(*this, dimension);
}

void RemoteTrackPublication::set_video_quality(vp::VideoQuality quality) const {
  remote_->events.on_quality_requested.call(*this, quality);
}

RemotePublicationEvents& RemoteTrackPublication::events() const { return remote_->events; }

RoomResult<std::optional<bool>> apply_remote_publication_info(const RemoteTrackPublication& publication,
                                                              vp::TrackInfo info) {
  using R = RoomResult<std::optional<bool>>;
  const bool muted = info.muted;
  auto record = publication_record_from(std::move(info));
  if (!record) return R::failure(record.error());
  TrackPublicationInner& inner = *publication.inner();
  {
    runtime::BlockingLock lock(inner.lock);
    const bool old_muted = inner.record.muted;
    PublicationRecord next = std::move(record).value();
    next.muted = old_muted;  // the muted flag is replaced in a second step, below
    inner.record = std::move(next);
  }
  runtime::BlockingLock lock(inner.lock);
  const bool old_muted = std::exchange(inner.record.muted, muted);
  return R::success(old_muted != muted ? std::optional<bool>(old_muted) : std::nullopt);
}

// --- the weak handle --------------------------------------------------------------------------------

WeakTrackPublication::WeakTrackPublication(const TrackPublication& publication)
    : inner_(publication.inner()) {
  if (const LocalTrackPublication* local = publication.local()) local_ = local->local_;
  if (const RemoteTrackPublication* remote = publication.remote()) remote_ = remote->remote_;
}

std::optional<TrackPublication> WeakTrackPublication::lock() const {
  std::shared_ptr<TrackPublicationInner> inner = inner_.lock();
  if (!inner) return std::nullopt;
  if (auto local = local_.lock())
    return TrackPublication(LocalTrackPublication(std::move(inner), std::move(local)));
  if (auto remote = remote_.lock())
    return TrackPublication(RemoteTrackPublication(std::move(inner), std::move(remote)));
  return std::nullopt;
}

// --- the sum ----------------------------------------------------------------------------------------

const PublicationHandle& TrackPublication::handle() const {
  return std::visit([](const auto& p) -> const PublicationHandle& { return p; }, publication_);
}

std::optional<Track> TrackPublication::track() const {
  runtime::BlockingSharedLock lock(inner()->lock);
  return inner()->track;
}

void TrackPublication::set_track(std::optional<Track> track) const {
  TrackPublicationInner& inner = *this->inner();
  // One attach at a time: a second call waits until the first has installed its track's hooks, so it
  // cannot silence a track whose hooks are installed after it.
  runtime::BlockingLock attaching(inner.attach_lock);
  std::optional<rtc_engine::TrackSid> sid;
  if (track) sid = track->sid();
  std::optional<Track> old;
  {
    runtime::BlockingLock lock(inner.lock);
    old = std::exchange(inner.track, track);
    if (sid) inner.record.sid = std::move(*sid);
  }
  // The hooks are swapped outside the record's lock: a mute running in the old track's hook (which
  // holds that track's hook lock) may read this publication meanwhile, and would otherwise wait for us
  // while we wait for its hook lock.
  if (old) {
    old->on_muted().set([](Track) {});
    old->on_unmuted().set([](Track) {});
  }
  if (track) {
    // The forwarding handlers hold the publication weakly: the publication holds the track, and through
    // it these handlers.
    const WeakTrackPublication weak(*this);
    track->on_muted().set([weak](Track) {
      if (auto self = weak.lock()) self->on_muted().call(*self);
    });
    track->on_unmuted().set([weak](Track) {
      if (auto self = weak.lock()) self->on_unmuted().call(*self);
    });
  }
}

runtime::CallbackSlot<TrackPublication>& TrackPublication::on_muted() const { return inner()->on_muted; }
runtime::CallbackSlot<TrackPublication>& TrackPublication::on_unmuted() const { return inner()->on_unmuted; }

}  // namespace velmora::room
