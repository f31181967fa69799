// The room's members. The local participant is this client; every other member is a remote participant.
// Both are cheap handles over one shared state (`ParticipantInner`: the member's record as the service
// last described it, its publications by sid, its encryption status and seven callback slots) and a
// part of their own: the local participant keeps its subscription permissions, its encryption type and
// two slots for its own publications; a remote one keeps five slots for its tracks' publications and
// subscriptions and the room's auto-subscribe choice. The room fills every slot and turns each call
// into a room event.
//
// Callbacks run with their slot's lock held. The four info callbacks (name, metadata, attributes,
// permission) also run under the participant's info write lock: a callback there may copy the handle
// and the values it is given, but must not read the same participant's record.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "protocol/messages/enums.h"
#include "protocol/messages/records.h"
#include "protocol/messages/signal_request.h"
#include "room/error/room_error.h"
#include "room/publication/track_publication.h"
#include "room/track/publish_options.h"
#include "room/track/track.h"
#include "rtc_engine/engine.h"
#include "runtime/callback_slot.h"
#include "runtime/outcome.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/thread_safety.h"
#include "webrtc/native/media_stream.h"
#include "webrtc/native/rtp_parameters.h"
#include "webrtc/native/rtp_transceiver.h"

namespace velmora::room {

// The client's numbering of the participant kinds (the service's 7 and 8 are 5 and 6 here).
enum class ParticipantKind : uint8_t { Standard = 0, Ingress = 1, Egress = 2, Sip = 3, Agent = 4, Connector = 5, Bridge = 6 };

// The room's value of a participant's connection quality (the service's numbers are in another order).
enum class ConnectionQuality : uint8_t { Excellent = 0, Good = 1, Poor = 2, Lost = 3 };

// Service kind 0..4 kept, 7 Connector, 8 Bridge, anything else Standard.
ParticipantKind participant_kind_from_proto(int32_t kind);
// The values 0..5 in their order; others dropped.
std::vector<velmora_protocol::ParticipantKindDetail> participant_kind_details_from_proto(const std::vector<int32_t>& details);
// The values 0..2 in their order; others dropped.
std::vector<velmora_protocol::ClientCapability> client_capabilities_from_proto(const std::vector<int32_t>& capabilities);
// Equal when both absent, or both present with the nine flags and the source lists equal.
bool same_permission(const std::optional<velmora_protocol::ParticipantPermission>& a,
                     const std::optional<velmora_protocol::ParticipantPermission>& b);
// The attributes that differ: new or changed keys with their new value, removed keys with "".
std::map<std::string, std::string> changed_attributes(const velmora_protocol::StringMap& old_map,
                                                      const velmora_protocol::StringMap& new_map);

// A participant's record.
struct ParticipantRecord {
  rtc_engine::ParticipantSid sid;
  rtc_engine::ParticipantIdentity identity;
  std::string name;
  std::string metadata;
  std::vector<velmora_protocol::ParticipantKindDetail> kind_details;
  std::vector<velmora_protocol::ClientCapability> capabilities;
  std::optional<velmora_protocol::ParticipantPermission> permission;
  velmora_protocol::StringMap attributes;
  int64_t joined_at_ms = 0;
  float audio_level = 0.0f;
  int32_t client_protocol = 0;
  bool is_speaking = false;
  velmora_protocol::ParticipantState state = velmora_protocol::ParticipantState::Joining;
  ConnectionQuality connection_quality = ConnectionQuality::Excellent;
  ParticipantKind kind = ParticipantKind::Standard;
  velmora_protocol::DisconnectReason disconnect_reason = velmora_protocol::DisconnectReason::UnknownReason;
};

// The record's fields of a service record, converted (tracks are not looked at). A sid that does not
// begin "PA_" gives none.
std::optional<ParticipantRecord> participant_record_from(const velmora_protocol::ParticipantInfo& info);
// The same without the sid check.
ParticipantRecord participant_record_unchecked(const velmora_protocol::ParticipantInfo& info);

struct ParticipantInner;
struct ParticipantEvents;
struct LocalParticipantInner;
struct RemoteParticipantInner;
struct MirrorCount;
class Participant;
class LocalParticipant;
class RemoteParticipant;

// What both kinds read and write of the shared state.
class ParticipantHandle {
 public:
  rtc_engine::ParticipantSid sid() const;
  rtc_engine::ParticipantIdentity identity() const;
  std::string name() const;
  std::string metadata() const;
  velmora_protocol::StringMap attributes() const;
  ParticipantKind kind() const;
  std::vector<velmora_protocol::ParticipantKindDetail> kind_details() const;
  std::vector<velmora_protocol::ClientCapability> capabilities() const;
  std::optional<velmora_protocol::ParticipantPermission> permission() const;
  velmora_protocol::ParticipantState state() const;
  velmora_protocol::DisconnectReason disconnect_reason() const;
  int64_t joined_at_ms() const;
  int32_t client_protocol() const;
  float audio_level() const;
  bool is_speaking() const;
  ConnectionQuality connection_quality() const;
  bool is_encrypted() const;
  // A copy of the whole record.
  ParticipantRecord record() const;

  // Written by the room's speaker and connection-quality handling.
  void set_audio_level(float level) const;
  void set_is_speaking(bool speaking) const;
  void set_connection_quality(ConnectionQuality quality) const;

  const rtc_engine::RtcEngine& rtc_engine() const;
  ParticipantEvents& events() const;
  const std::shared_ptr<ParticipantInner>& inner() const { return inner_; }
  bool same(const ParticipantHandle& other) const { return inner_ == other.inner_; }

 protected:
  explicit ParticipantHandle(std::shared_ptr<ParticipantInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<ParticipantInner> inner_;
};

// Who may subscribe to which of the local participant's tracks.
struct ParticipantTrackPermission {
  rtc_engine::ParticipantIdentity participant_identity;
  std::vector<rtc_engine::TrackSid> allowed_track_sids;
  bool allow_all = false;
};

class LocalParticipant : public ParticipantHandle {
 public:
  // The local participant of a join: its record from the join's participant record, no publications,
  // all participants allowed, `encryption_type` copied into every add-track request.
  static LocalParticipant create(rtc_engine::RtcEngine engine, const velmora_protocol::ParticipantInfo& info,
                                 velmora_protocol::EncryptionType encryption_type);

  // Publishes a track: the add-track request and its wait of at most 10 s for the service's record,
  // the send-only transceiver with the encodings and codec preferences, the sender's degradation
  // preference and packet trailer, a publisher negotiation; the publication is then registered and
  // announced, and the native track enabled unless the track is muted. Fails only with RoomError
  // Engine.
  runtime::Task<RoomResult<LocalTrackPublication>> publish_track(
      LocalTrack track, TrackPublishOptions options,
      std::optional<std::vector<webrtc::RtpEncodingParameters>> encodings = std::nullopt) const;
  // Takes the publication out: removes it, detaches its sender from the publisher peer connection,
  // clears the track's transceiver, announces it and asks for negotiation. RoomError Internal "track
  // not found" for a sid the participant does not hold.
  RoomResult<LocalTrackPublication> unpublish_track(const rtc_engine::TrackSid& sid) const;
  // Sends the subscription permissions; completes once the request is handed to the engine.
  runtime::Task<void> send_subscription_permission() const;

  // A snapshot; later changes do not show in it.
  std::unordered_map<std::string, LocalTrackPublication> track_publications() const;
  std::optional<LocalTrackPublication> get_track_publication(const rtc_engine::TrackSid& sid) const;
  // For the sync state: {cid, record} of every publication that holds a track.
  std::vector<velmora_protocol::TrackPublishedResponse> published_tracks_for_sync() const;

  velmora_protocol::EncryptionType encryption_type() const;
  bool all_participants_allowed() const;
  std::vector<ParticipantTrackPermission> track_permissions() const;

  // The room's shared state, held weakly (set by the room's connect).
  void set_room(std::weak_ptr<void> room) const;
  std::weak_ptr<void> room() const;

  runtime::CallbackSlot<LocalParticipant, LocalTrackPublication>& on_local_track_published() const;
  runtime::CallbackSlot<LocalParticipant, LocalTrackPublication>& on_local_track_unpublished() const;

  const std::shared_ptr<LocalParticipantInner>& local() const { return local_; }

 private:
  LocalParticipant(std::shared_ptr<ParticipantInner> inner, std::shared_ptr<LocalParticipantInner> local)
      : ParticipantHandle(std::move(inner)), local_(std::move(local)) {}
  friend class Participant;
  friend class WeakParticipant;
  std::shared_ptr<LocalParticipantInner> local_;
};

// The five slots of a remote participant.
struct RemoteParticipantEvents {
  runtime::CallbackSlot<RemoteParticipant, RemoteTrackPublication> on_track_published;
  runtime::CallbackSlot<RemoteParticipant, RemoteTrackPublication> on_track_unpublished;
  runtime::CallbackSlot<RemoteParticipant, RemoteTrackPublication, RemoteTrack> on_track_subscribed;
  runtime::CallbackSlot<RemoteParticipant, RemoteTrackPublication, RemoteTrack> on_track_unsubscribed;
  // participant, the sid waited for, the error text (the sid).
  runtime::CallbackSlot<RemoteParticipant, rtc_engine::TrackSid, std::string> on_track_subscription_failed;
};

class RemoteParticipant : public ParticipantHandle {
 public:
  // A remote participant from a service record (its tracks not yet applied: call update_info), with the
  // room's auto-subscribe choice and the room's count of what it mirrors (none: no bound). A record
  // whose sid does not begin "PA_" gives none.
  static std::optional<RemoteParticipant> create(rtc_engine::RtcEngine engine,
                                                 const velmora_protocol::ParticipantInfo& info,
                                                 bool auto_subscribe,
                                                 std::shared_ptr<MirrorCount> mirror = nullptr);

  // Applies a record: the info fields (with their callbacks), then per listed track the update of a
  // known publication (its mute hook when the flag changed) or a new publication (on_track_published;
  // skipped, with one warning for the record, while the mirror count is full), then the removal of
  // every publication the record no longer lists. A record whose sid does not begin "PA_" changes
  // nothing, its tracks included.
  void update_info(const velmora_protocol::ParticipantInfo& info) const;
  // Stores the publication and wires its mute, track and request hooks.
  void add_publication(const RemoteTrackPublication& publication) const;
  // Detaches a subscribed track first (on_track_unsubscribed), then removes the publication and raises
  // on_track_unpublished. Nothing for a sid the participant does not hold.
  void remove_publication(const rtc_engine::TrackSid& sid) const;

  // Waits (at once, then every 50 ms, at most 5 s) for the publication `sid`, then builds the remote
  // track around the native track and attaches it. Not found in time: one error line and
  // on_track_subscription_failed. Run as a task of its own.
  runtime::Task<void> add_subscribed_media_track(rtc_engine::TrackSid sid, webrtc::MediaStreamTrack track,
                                                 webrtc::RtpTransceiver transceiver) const;

  std::unordered_map<std::string, RemoteTrackPublication> track_publications() const;
  std::optional<RemoteTrackPublication> get_track_publication(const rtc_engine::TrackSid& sid) const;
  bool auto_subscribe() const;

  RemoteParticipantEvents& remote_events() const;
  const std::shared_ptr<RemoteParticipantInner>& remote() const { return remote_; }

 private:
  RemoteParticipant(std::shared_ptr<ParticipantInner> inner, std::shared_ptr<RemoteParticipantInner> remote)
      : ParticipantHandle(std::move(inner)), remote_(std::move(remote)) {}
  friend class Participant;
  friend class WeakParticipant;
  std::shared_ptr<RemoteParticipantInner> remote_;
};

// Either kind: Local (tag 0) or Remote (tag 1).
class Participant {
 public:
  Participant(LocalParticipant participant) : participant_(std::move(participant)) {}
  Participant(RemoteParticipant participant) : participant_(std::move(participant)) {}

  std::size_t tag() const { return participant_.index(); }
  const ParticipantHandle& handle() const;
  const LocalParticipant* local() const { return std::get_if<LocalParticipant>(&participant_); }
  const RemoteParticipant* remote() const { return std::get_if<RemoteParticipant>(&participant_); }
  rtc_engine::ParticipantIdentity identity() const { return handle().identity(); }
  rtc_engine::ParticipantSid sid() const { return handle().sid(); }
  const std::shared_ptr<ParticipantInner>& inner() const { return handle().inner(); }
  bool same(const Participant& other) const { return inner() == other.inner(); }

  // Applies the record's info fields under the info write lock, firing name, metadata, attributes and
  // permission callbacks for what changed; the track list is not looked at. A record whose sid does
  // not begin "PA_" is not applied (a warning; false).
  bool update_info(const velmora_protocol::ParticipantInfo& info) const;
  // Stores the publication under its sid and wires its mute hooks to this participant's slots (a
  // local publication's mute change also sends a mute request); recomputes the encryption status.
  void add_publication(const TrackPublication& publication) const;
  // Removes the publication (a warning when there is none), silences its mute hooks, recomputes.
  std::optional<TrackPublication> remove_publication(const rtc_engine::TrackSid& sid) const;
  // is_encrypted: at least one publication, all of them encrypted, and no unencrypted data seen.
  void update_derived_flag() const;
  // Records whether data from this participant arrived encrypted (a first report, or true to false).
  void set_data_encryption(bool encrypted) const;
  std::optional<bool> data_encryption() const;

 private:
  std::variant<LocalParticipant, RemoteParticipant> participant_;
};

// A participant held weakly. The hooks a participant leaves in its publications keep one of these, so
// that publication and participant do not keep each other alive; once the participant is gone, lock()
// gives none and the hook does nothing.
class WeakParticipant {
 public:
  explicit WeakParticipant(const Participant& participant);
  std::optional<Participant> lock() const;
  std::optional<RemoteParticipant> lock_remote() const;

 private:
  std::weak_ptr<ParticipantInner> inner_;
  std::weak_ptr<LocalParticipantInner> local_;
  std::weak_ptr<RemoteParticipantInner> remote_;
};

// The seven slots every participant has.
struct ParticipantEvents {
  runtime::CallbackSlot<Participant, TrackPublication> on_track_muted;
  runtime::CallbackSlot<Participant, TrackPublication> on_track_unmuted;
  runtime::CallbackSlot<Participant, std::string, std::string> on_metadata_changed;              // old, new
  runtime::CallbackSlot<Participant, std::map<std::string, std::string>> on_attributes_changed;  // the changed ones
  runtime::CallbackSlot<Participant, std::string, std::string> on_name_changed;                  // old, new
  runtime::CallbackSlot<Participant, bool> on_encryption_status_changed;
  runtime::CallbackSlot<Participant, std::optional<velmora_protocol::ParticipantPermission>> on_permission_changed;
};

// What a room mirrors of the other members: its remote participants and their media publications,
// counted together against one bound. The room counts its members; each remote participant counts the
// publications it holds.
struct MirrorCount {
  explicit MirrorCount(std::size_t limit) : limit(limit) {}
  bool full() const { return participants.load() + publications.load() >= limit; }

  const std::size_t limit;
  std::atomic<std::size_t> participants{0};
  std::atomic<std::size_t> publications{0};
};

// The shared state of a participant.
struct ParticipantInner {
  static std::weak_ptr<runtime::detail::RuntimeCore> current_runtime_core() {
    auto handle = runtime::Handle::try_current();
    return handle ? std::weak_ptr<runtime::detail::RuntimeCore>(handle->core())
                  : std::weak_ptr<runtime::detail::RuntimeCore>();
  }

  ParticipantInner(rtc_engine::RtcEngine engine, ParticipantRecord record,
                   std::shared_ptr<MirrorCount> mirror = nullptr)
      : rtc_engine(std::move(engine)),
        events(std::make_shared<ParticipantEvents>()),
        mirror(std::move(mirror)),
        info(std::move(record)) {}
  // The publications still held leave the room's count (a member replaced without leaving).
  ~ParticipantInner() {
    if (mirror) mirror->publications -= track_publications.size();
  }
  ParticipantInner(const ParticipantInner&) = delete;
  ParticipantInner& operator=(const ParticipantInner&) = delete;

  // Fixed at construction.
  const rtc_engine::RtcEngine rtc_engine;
  // Where the participant's request tasks run: the runtime it was made on, held weakly (a participant
  // does not keep a runtime alive).
  const std::weak_ptr<runtime::detail::RuntimeCore> runtime = current_runtime_core();
  const std::shared_ptr<ParticipantEvents> events;
  // A remote participant's room's count, which its publications join; none for the local participant.
  const std::shared_ptr<MirrorCount> mirror;

  // The record: written by the room task (the service's updates, speakers, connection quality), read
  // by any handle.
  mutable runtime::BlockingSharedMutex info_lock;
  ParticipantRecord info VX_GUARDED_BY(info_lock);
  // The publications: added and removed by the room task and the local participant's publish and
  // unpublish, read by any handle. The encryption flags are derived under it (update_derived_flag
  // takes the three locks in this order).
  mutable runtime::BlockingSharedMutex publications_lock VX_ACQUIRED_BEFORE(data_encryption_lock);
  // By sid text.
  std::unordered_map<std::string, TrackPublication> track_publications VX_GUARDED_BY(publications_lock);
  // Whether every publication (and the data, when known) is encrypted: written by update_derived_flag
  // alone, read by any handle.
  mutable runtime::BlockingSharedMutex encrypted_lock;
  bool is_encrypted VX_GUARDED_BY(encrypted_lock) = false;
  // Whether the participant's data packets are encrypted: set by the room task as packets arrive, read
  // by update_derived_flag and any handle.
  mutable runtime::BlockingSharedMutex data_encryption_lock VX_ACQUIRED_BEFORE(encrypted_lock);
  std::optional<bool> data_encryption VX_GUARDED_BY(data_encryption_lock);
};

// The local participant's own: the track permissions and the all-allowed flag (set by the
// application's calls, read by send_subscription_permission) and the room it belongs to (set once by
// the room's connect, read by the local participant's requests). One lock per field.
struct LocalParticipantInner {
  explicit LocalParticipantInner(velmora_protocol::EncryptionType type) : encryption_type(type) {}

  runtime::CallbackSlot<LocalParticipant, LocalTrackPublication> on_local_track_published;
  runtime::CallbackSlot<LocalParticipant, LocalTrackPublication> on_local_track_unpublished;
  mutable runtime::BlockingMutex track_permissions_mutex;
  std::vector<ParticipantTrackPermission> track_permissions VX_GUARDED_BY(track_permissions_mutex);
  mutable runtime::BlockingMutex room_mutex;
  std::weak_ptr<void> room VX_GUARDED_BY(room_mutex);
  mutable runtime::BlockingMutex all_allowed_mutex;
  bool all_participants_allowed VX_GUARDED_BY(all_allowed_mutex) = true;
  const velmora_protocol::EncryptionType encryption_type;  // fixed at construction
};

struct RemoteParticipantInner {
  explicit RemoteParticipantInner(bool auto_subscribe) : auto_subscribe(auto_subscribe) {}

  RemoteParticipantEvents events;
  const bool auto_subscribe;
};

// Starts a request task of the participant and lets it run on (on the participant's runtime, else the
// caller's).
void spawn_participant_task(const ParticipantInner& inner, runtime::Task<void> task);

// Every remote participant with a snapshot of its publications.
std::vector<std::pair<RemoteParticipant, std::vector<RemoteTrackPublication>>> collect_remote_publications(
    const std::vector<RemoteParticipant>& participants);

}  // namespace velmora::room
