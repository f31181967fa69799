// Track publications: a participant's published track as the room knows it. Both kinds are cheap
// handles over one shared state (`TrackPublicationInner`: the service's latest record of the track, the
// attached track, two mute hooks) and a part of their own: a local publication keeps the options it was
// published with; a remote one keeps the client's subscription wish and eight hooks through which it
// reports its track and asks for subscription and track-settings requests.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>

#include "protocol/messages/enums.h"
#include "protocol/messages/records.h"
#include "room/error/room_error.h"
#include "room/publication/publication_record.h"
#include "room/track/publish_options.h"
#include "room/track/shared_handle.h"
#include "room/track/track.h"
#include "runtime/callback_slot.h"
#include "runtime/outcome.h"
#include "runtime/thread_safety.h"

namespace velmora::room {

struct TrackPublicationInner;
class TrackPublication;

enum class SubscriptionState : uint8_t { Requested = 0, Subscribed = 1, Unsubscribed = 2 };
enum class PermissionState : uint8_t { Allowed = 0, Denied = 1 };

// What both kinds read of the shared state (with the base's sid, name, kind, source and muted flag).
class PublicationHandle : public SharedHandle<TrackPublicationInner> {
 public:
  std::string mime_type() const;
  TrackDimension dimension() const;
  bool simulcasted() const;
  velmora_protocol::EncryptionType encryption_type() const;
  std::vector<velmora_protocol::AudioTrackFeature> audio_features() const;
  std::vector<velmora_protocol::PacketTrailerFeature> packet_trailer_features() const;
  // A copy of the service's latest record.
  velmora_protocol::TrackInfo info() const;

 protected:
  using SharedHandle::SharedHandle;
};

class LocalTrackPublication : public PublicationHandle {
 public:
  // The publication of a track the service accepted, holding the track (not yet hooked: publishing
  // attaches it with TrackPublication::set_track) and the default options. A record of a data track
  // or with a sid not beginning "TR_" cannot make a publication and gives that conversion's error.
  static RoomResult<LocalTrackPublication> create(velmora_protocol::TrackInfo info, LocalTrack track);

  std::optional<LocalTrack> track() const;
  TrackPublishOptions publish_options() const;
  // Replaces the whole stored record.
  void update_publish_options(TrackPublishOptions options) const;

  // Mutes (unmutes) the track and tells the participant once: through the track's hook when the
  // track's flag changed, else directly (a publication without a track, or a track already muted).
  void mute() const;
  void unmute() const;

  struct Local;

 private:
  LocalTrackPublication(std::shared_ptr<TrackPublicationInner> inner, std::shared_ptr<Local> local)
      : PublicationHandle(std::move(inner)), local_(std::move(local)) {}
  friend class TrackPublication;
  friend class WeakTrackPublication;
  std::shared_ptr<Local> local_;
};

class RemoteTrackPublication;

// The eight hooks of a remote publication.
struct RemotePublicationEvents {
  runtime::CallbackSlot<RemoteTrackPublication, RemoteTrack> on_track_attached;
  runtime::CallbackSlot<RemoteTrackPublication, RemoteTrack> on_track_detached;
  runtime::CallbackSlot<RemoteTrackPublication, SubscriptionState, SubscriptionState> on_subscription_state_changed;
  runtime::CallbackSlot<RemoteTrackPublication, PermissionState, PermissionState> on_permission_state_changed;
  runtime::CallbackSlot<RemoteTrackPublication, bool> on_subscription_requested;
  runtime::CallbackSlot<RemoteTrackPublication, bool> on_enabled_requested;
  runtime::CallbackSlot<RemoteTrackPublication, TrackDimension> on_dimensions_requested;
  runtime::CallbackSlot<RemoteTrackPublication, velmora_protocol::VideoQuality> on_quality_requested;
};

class RemoteTrackPublication : public PublicationHandle {
 public:
  // A publication the service announced, without a track; `subscribed` is the participant's
  // auto-subscribe choice, the permission allowed.
  static RoomResult<RemoteTrackPublication> create(velmora_protocol::TrackInfo info, bool subscribed);

  std::optional<RemoteTrack> track() const;
  // False without a track; else whether the track's native track is enabled.
  bool is_enabled() const;
  bool is_subscribed() const;
  bool is_allowed() const;
  SubscriptionState subscription_state() const;
  PermissionState permission_state() const;

  // Attaches (a track) or detaches (none) the subscribed track: on_track_detached for a held track,
  // the track hooked to this publication's mute hooks, on_track_attached for the new one, then the
  // state-change hooks when the subscription or permission state changed.
  void set_track(std::optional<RemoteTrack> track) const;

  // The client's wishes: each records nothing but the wish and raises its request hook (which the
  // participant wires to a request to the service).
  void set_subscribed(bool subscribed) const;
  void set_enabled(bool enabled) const;
  void set_video_dimensions(TrackDimension dimension) const;
  void set_video_quality(velmora_protocol::VideoQuality quality) const;

  RemotePublicationEvents& events() const;

  struct Remote;

 private:
  RemoteTrackPublication(std::shared_ptr<TrackPublicationInner> inner, std::shared_ptr<Remote> remote)
      : PublicationHandle(std::move(inner)), remote_(std::move(remote)) {}
  friend class TrackPublication;
  friend class WeakTrackPublication;
  std::shared_ptr<Remote> remote_;
};

// Either kind: Local (tag 0) or Remote (tag 1).
class TrackPublication {
 public:
  TrackPublication(LocalTrackPublication publication) : publication_(std::move(publication)) {}
  TrackPublication(RemoteTrackPublication publication) : publication_(std::move(publication)) {}

  std::size_t tag() const { return publication_.index(); }
  const PublicationHandle& handle() const;
  const LocalTrackPublication* local() const { return std::get_if<LocalTrackPublication>(&publication_); }
  const RemoteTrackPublication* remote() const { return std::get_if<RemoteTrackPublication>(&publication_); }
  rtc_engine::TrackSid sid() const { return handle().sid(); }
  const std::shared_ptr<TrackPublicationInner>& inner() const { return handle().inner(); }
  bool same(const TrackPublication& other) const { return inner() == other.inner(); }
  std::optional<Track> track() const;

  // Replaces the held track: the old track's mute hooks are silenced, the new track's sid becomes the
  // publication's and its mute hooks forward to this publication's on_muted / on_unmuted.
  void set_track(std::optional<Track> track) const;

  runtime::CallbackSlot<TrackPublication>& on_muted() const;
  runtime::CallbackSlot<TrackPublication>& on_unmuted() const;

 private:
  std::variant<LocalTrackPublication, RemoteTrackPublication> publication_;
};

// A publication held weakly. The mute hooks a publication leaves in its track keep one of these, so
// that track and publication do not keep each other alive; once the publication is gone, lock() gives
// none and the hook does nothing.
class WeakTrackPublication {
 public:
  explicit WeakTrackPublication(const TrackPublication& publication);
  std::optional<TrackPublication> lock() const;

 private:
  std::weak_ptr<TrackPublicationInner> inner_;
  std::weak_ptr<LocalTrackPublication::Local> local_;
  std::weak_ptr<RemoteTrackPublication::Remote> remote_;
};

// The shared state of a publication.
struct TrackPublicationInner {
  explicit TrackPublicationInner(PublicationRecord record, std::optional<Track> track)
      : record(std::move(record)), track(std::move(track)) {}

  runtime::CallbackSlot<TrackPublication> on_muted;
  runtime::CallbackSlot<TrackPublication> on_unmuted;
  // Held for the whole of set_track, so that tracks are attached and detached one at a time; the
  // record's lock is taken inside it only to swap the track. It guards no field.
  runtime::BlockingMutex attach_lock VX_ACQUIRED_BEFORE(lock);
  // The record (updated by the room task from the service's records) and the track (set by the publish,
  // the subscription and its end), read by any handle.
  mutable runtime::BlockingSharedMutex lock;
  PublicationRecord record VX_GUARDED_BY(lock);
  std::optional<Track> track VX_GUARDED_BY(lock);
};

// Applies a later record of the service to a remote publication (kind, source, encryption, the record,
// name, sid, size, mime type, simulcast, features), then the muted flag; returns the old muted flag when
// it changed. Nothing of the track is touched. A record of a data track or with a bad sid is refused.
RoomResult<std::optional<bool>> apply_remote_publication_info(
    const RemoteTrackPublication& publication, velmora_protocol::TrackInfo info);

}  // namespace velmora::room
