/*
 * Turns service records into the client's own participant record and runs the operations local and
 * remote participants share. Numbers from the service are range-checked on the way in, then stored
 * in one `ParticipantInner` that handles reach through a shared pointer. Applying a record swaps
 * in new values under the info lock and raises a callback for those that differ. Adding or
 * removing a publication, or a report on data encryption, ends in `update_derived_flag`, which
 * recomputes the encryption status and must be called with none of its three locks held. Mute
 * changes travel back from a publication through hooks that hold the participant weakly.
 */
#include "room/participant/participant.h"

#include <set>

#include "protocol/text/text_sink.h"
#include "room/participant/sid_text.h"
#include "runtime/log.h"

namespace velmora::room {

namespace vp = velmora_protocol;

namespace {
constexpr const char* kTarget = "velmora::room::participant";
}  // namespace

// --- conversions ------------------------------------------------------------------------------------

ParticipantKind participant_kind_from_proto(int32_t kind) {
  // Only 0..4 mean the same in both numberings. Service 7 becomes Connector, whose own value is 5,
  // so casting a service 5 or 6 would yield Connector or Bridge; they fall through to Standard
  // instead.
  if (kind >= 0 && kind <= 4) return static_cast<ParticipantKind>(kind);
  if (kind == 7) return ParticipantKind::Connector;
  if (kind == 8) return ParticipantKind::Bridge;
  return ParticipantKind::Standard;
}

// Order and duplicates survive, only out-of-range values go: {5, 9, 0, 5} gives {5, 0, 5}.
std::vector<vp::ParticipantKindDetail> participant_kind_details_from_proto(const std::vector<int32_t>& details) {
  std::vector<vp::ParticipantKindDetail> out;
  for (int32_t d : details)
    if (d >= 0 && d <= 5) out.push_back(static_cast<vp::ParticipantKindDetail>(d));
  return out;
}

std::vector<vp::ClientCapability> client_capabilities_from_proto(const std::vector<int32_t>& capabilities) {
  std::vector<vp::ClientCapability> out;
  for (int32_t c : capabilities)
    if (c >= 0 && c <= 2) out.push_back(static_cast<vp::ClientCapability>(c));
  return out;
}

bool same_permission(const std::optional<vp::ParticipantPermission>& a, const std::optional<vp::ParticipantPermission>& b) {
  // One side absent counts as a change even if the other has every flag false, so a first
  // permission record is reported.
  if (!a || !b) return !a && !b;
  return a->can_subscribe == b->can_subscribe && a->can_publish == b->can_publish &&
         a->can_publish_data == b->can_publish_data && a->hidden == b->hidden && a->recorder == b->recorder &&
         a->can_update_metadata == b->can_update_metadata && a->agent == b->agent &&
         a->can_subscribe_metrics == b->can_subscribe_metrics &&
         a->can_manage_agent_session == b->can_manage_agent_session &&
         a->can_publish_sources == b->can_publish_sources;
}

// The first pass finds removed and altered keys, the second adds keys the old map lacked. From
// {a:1, b:2} to {b:3, c:4} the result is {a:"", b:3, c:4}. A key set to an empty value looks the
// same here as a removed one.
std::map<std::string, std::string> changed_attributes(const vp::StringMap& old_map, const vp::StringMap& new_map) {
  std::map<std::string, std::string> changed;
  for (const auto& [key, value] : old_map) {
    auto it = new_map.find(key);
    if (it == new_map.end()) changed[key] = "";
    else if (it->second != value) changed[key] = it->second;
  }
  for (const auto& [key, value] : new_map)
    if (!old_map.contains(key)) changed[key] = value;
  return changed;
}

namespace {
// Numbers outside 0..3 become Joining, which is also the default of a fresh record.
vp::ParticipantState state_from(int32_t state) {
  return state >= 0 && state <= 3 ? static_cast<vp::ParticipantState>(state) : vp::ParticipantState::Joining;
}
vp::DisconnectReason reason_from(int32_t reason) {
  return reason >= 0 && reason <= 16 ? static_cast<vp::DisconnectReason>(reason) : vp::DisconnectReason::UnknownReason;
}
}  // namespace

std::optional<ParticipantRecord> participant_record_from(const vp::ParticipantInfo& info) {
  // The prefix is the only check made; the other fields are taken or mapped to a fallback, so they
  // cannot make the conversion fail.
  if (!info.sid.starts_with("PA_")) return std::nullopt;
  return participant_record_unchecked(info);
}

ParticipantRecord participant_record_unchecked(const vp::ParticipantInfo& info) {
  // Audio level, speaking flag and connection quality are not in the service record as read here,
  // so they keep the defaults 0, false and Excellent.
  ParticipantRecord record;
  record.sid = rtc_engine::ParticipantSid{info.sid};
  record.identity = rtc_engine::ParticipantIdentity{info.identity};
  record.name = info.name;
  record.metadata = info.metadata;
  record.kind_details = participant_kind_details_from_proto(info.kind_details);
  record.capabilities = client_capabilities_from_proto(info.capabilities);
  record.permission = info.permission;
  record.attributes = info.attributes;
  record.joined_at_ms = info.joined_at_ms;
  record.client_protocol = info.client_protocol;
  record.state = state_from(info.state);
  record.kind = participant_kind_from_proto(info.kind);
  record.disconnect_reason = reason_from(info.disconnect_reason);
  return record;
}

// The task is detached: the caller gets no result and cannot wait for it, so the task must own
// what it uses and report its own errors.
void spawn_participant_task(const ParticipantInner& inner, runtime::Task<void> task) {
  // Locking the weak pointer keeps the runtime core alive from the running check through the
  // spawn. A core that is gone or stopped leads to the fallback, the runtime the caller is on.
  if (auto core = inner.runtime.lock(); core && runtime::Handle(core).is_running()) {
    runtime::spawn_on(runtime::Handle(std::move(core)), std::move(task)).detach();
  } else if (runtime::Handle::try_current()) {
    runtime::spawn(std::move(task)).detach();
  } else {
    VX_WARN(kTarget, "no runtime to run a participant request on; the request is dropped");
  }
}

// --- the handle -------------------------------------------------------------------------------------

#define VX_READ(field)                              \
  runtime::BlockingSharedLock lock(inner_->info_lock); \
  return inner_->info.field

// The getters built on this macro copy the field while the shared lock is held, so the result
// stays valid after a later update. Two getters called in a row lock separately and may straddle
// an update.
rtc_engine::ParticipantSid ParticipantHandle::sid() const {
  VX_READ(sid);
}
rtc_engine::ParticipantIdentity ParticipantHandle::identity() const {
  VX_READ(identity);
}
std::string ParticipantHandle::name() const { VX_READ(name); }
std::string ParticipantHandle::metadata() const { VX_READ(metadata); }
vp::StringMap ParticipantHandle::attributes() const { VX_READ(attributes); }
ParticipantKind ParticipantHandle::kind() const { VX_READ(kind); }
std::vector<vp::ParticipantKindDetail> ParticipantHandle::kind_details() const { VX_READ(kind_details); }
std::vector<vp::ClientCapability> ParticipantHandle::capabilities() const { VX_READ(capabilities); }
std::optional<vp::ParticipantPermission> ParticipantHandle::permission() const { VX_READ(permission); }
vp::ParticipantState ParticipantHandle::state() const { VX_READ(state); }
vp::DisconnectReason ParticipantHandle::disconnect_reason() const { VX_READ(disconnect_reason); }
int64_t ParticipantHandle::joined_at_ms() const { VX_READ(joined_at_ms); }
int32_t ParticipantHandle::client_protocol() const { VX_READ(client_protocol); }
float ParticipantHandle::audio_level() const { VX_READ(audio_level); }
bool ParticipantHandle::is_speaking() const { VX_READ(is_speaking); }
ConnectionQuality ParticipantHandle::connection_quality() const { VX_READ(connection_quality); }
// One lock covers the whole copy, so fields that must agree with each other should be read through
// this.
ParticipantRecord ParticipantHandle::record() const {
  runtime::BlockingSharedLock lock(inner_->info_lock);
  return inner_->info;
}

#undef VX_READ

// Kept outside the record under its own lock, so `record()` does not carry it and reading it does
// not touch `info_lock`.
bool ParticipantHandle::is_encrypted() const {
  runtime::BlockingSharedLock lock(inner_->encrypted_lock);
  return inner_->is_encrypted;
}

// Const because the write goes through the shared pointer: other handles on the same participant
// see it. No callback is raised.
void ParticipantHandle::set_audio_level(float level) const {
  runtime::BlockingLock lock(inner_->info_lock);
  inner_->info.audio_level = level;
}
void ParticipantHandle::set_is_speaking(bool speaking) const {
  runtime::BlockingLock lock(inner_->info_lock);
  inner_->info.is_speaking = speaking;
}
void ParticipantHandle::set_connection_quality(ConnectionQuality quality) const {
  runtime::BlockingLock lock(inner_->info_lock);
  inner_->info.connection_quality = quality;
}

// No lock is needed, as the engine is fixed at construction. The reference lasts only as long as
// something keeps the shared state alive.
const rtc_engine::RtcEngine& ParticipantHandle::rtc_engine() const {
  return inner_->rtc_engine;
}
ParticipantEvents& ParticipantHandle::events() const { return *inner_->events; }

// --- the weak handle --------------------------------------------------------------------------------

WeakParticipant::WeakParticipant(const Participant& participant) : inner_(participant.inner()) {
  // Just one of the two weak pointers is filled; the other stays empty, and `lock()` tells the
  // kind by which one can be locked.
  if (const LocalParticipant* local = participant.local()) local_ = local->local();
  if (const RemoteParticipant* remote = participant.remote()) remote_ = remote->remote();
}

std::optional<Participant> WeakParticipant::lock() const {
  std::shared_ptr<ParticipantInner> inner = inner_.lock();
  if (!inner) return std::nullopt;
  // `inner` is moved only inside a branch that returns, so the remote attempt below still finds it
  // intact.
  if (auto local = local_.lock()) return Participant(LocalParticipant(std::move(inner), std::move(local)));
  if (auto remote = remote_.lock())
    return Participant(RemoteParticipant(std::move(inner), std::move(remote)));
  return std::nullopt;
}

// Gives none for a local participant as well, since its `remote_` was left empty.
std::optional<RemoteParticipant> WeakParticipant::lock_remote() const {
  std::shared_ptr<ParticipantInner> inner = inner_.lock();
  std::shared_ptr<RemoteParticipantInner> remote = remote_.lock();
  if (!inner || !remote) return std::nullopt;
  return RemoteParticipant(std::move(inner), std::move(remote));
}

// --- the shared operations --------------------------------------------------------------------------

const ParticipantHandle& Participant::handle() const {
  // The explicit return type matters: without it the lambda would return a copy, and the reference
  // handed out would dangle. As written it points into this `Participant` and is valid while that
  // lives.
  return std::visit([](const auto& p) -> const ParticipantHandle& { return p; }, participant_);
}

bool Participant::update_info(const vp::ParticipantInfo& info) const {
  if (!info.sid.starts_with("PA_")) {
    // The record comes from the service: one of the wrong form leaves the participant as it was.
    VX_WARN(kTarget, "ignoring participant record with invalid sid: " + info.sid);
    return false;
  }
  ParticipantInner& inner = *this->inner();
  ParticipantEvents& events = *inner.events;
  // Held to the end, so readers on other threads see the record either before or after the update,
  // not half applied. Audio level, speaking flag and connection quality are left as they were.
  runtime::BlockingLock lock(inner.info_lock);
  ParticipantRecord& r = inner.info;
  r.state = state_from(info.state);
  r.disconnect_reason = reason_from(info.disconnect_reason);
  r.kind = participant_kind_from_proto(info.kind);
  r.kind_details = participant_kind_details_from_proto(info.kind_details);
  r.sid = rtc_engine::ParticipantSid{info.sid};
  r.identity = rtc_engine::ParticipantIdentity{info.identity};
  r.joined_at_ms = info.joined_at_ms;

  // The new value is stored before the comparison, which leaves both old and new at hand for the
  // callback. The next three blocks follow the same pattern.
  std::string old_name = std::exchange(r.name, info.name);
  if (old_name != r.name) events.on_name_changed.call(*this, std::move(old_name), r.name);

  std::string old_metadata = std::exchange(r.metadata, info.metadata);
  if (old_metadata != r.metadata) events.on_metadata_changed.call(*this, std::move(old_metadata), r.metadata);

  vp::StringMap old_attributes = std::exchange(r.attributes, info.attributes);
  if (auto changed = changed_attributes(old_attributes, r.attributes); !changed.empty())
    events.on_attributes_changed.call(*this, std::move(changed));

  auto old_permission = std::exchange(r.permission, info.permission);
  if (!same_permission(old_permission, r.permission)) events.on_permission_changed.call(*this, r.permission);

  // These two have no callback, and they are set after the callbacks above have run.
  r.client_protocol = info.client_protocol;
  r.capabilities = client_capabilities_from_proto(info.capabilities);
  return true;
}

namespace {

// The participant's side of a publication's mute hook: the room hears of it, and a local publication's
// change first goes to the service as a mute request.
runtime::Task<void> set_track_muted_task(TrackPublication publication, rtc_engine::RtcEngine engine,
                                         bool muted) {
  // The coroutine takes its publication and engine by value because it is detached and can outlive
  // the hook that started it.
  vp::MuteTrackRequest request;
  request.sid = publication.sid().value;
  request.muted = muted;
  auto muting = engine.mute_track(std::move(request));
  auto r = co_await std::move(muting);
  // Nobody awaits this task, so a refused request shows up only in the log.
  if (!r) VX_ERROR(kTarget, std::string(muted ? "could not mute track: " : "could not unmute track: ") + r.error().debug_string());
}

// The forwarder holds its participant weakly: the participant holds the publication, and through it
// this hook.
std::function<void(TrackPublication)> mute_forwarder(const Participant& of, bool muted) {
  return [weak = WeakParticipant(of), muted](TrackPublication publication) {
    // The strong handle is held for the rest of the call, so the participant cannot go away while
    // its callback runs.
    const std::optional<Participant> participant = weak.lock();
    if (!participant) return;
    const std::shared_ptr<ParticipantInner>& inner = participant->inner();
    ParticipantEvents& events = *inner->events;
    auto& slot = muted ? events.on_track_muted : events.on_track_unmuted;
    // The request is spawned before the callback is called, but not waited for: the room may hear
    // of the mute before the service has answered.
    slot.with([&](const auto& callback) {
      if (publication.local())
        spawn_participant_task(*inner, set_track_muted_task(publication, inner->rtc_engine, muted));
      callback(*participant, publication);
    });
  };
}

}  // namespace

void Participant::add_publication(const TrackPublication& publication) const {
  ParticipantInner& inner = *this->inner();
  {
    runtime::BlockingLock lock(inner.publications_lock);
    // `second` is true only for a new sid. With the count at 4, a new sid makes it 5 and storing
    // that sid again leaves it at 5. The count must match the map's size because the destructor of
    // `ParticipantInner` subtracts that size.
    const bool added = inner.track_publications.insert_or_assign(publication.sid().value, publication).second;
    if (added && inner.mirror) ++inner.mirror->publications;
    // Wired before the lock is released, so a publication found in the map already has its hooks.
    publication.on_muted().set(mute_forwarder(*this, true));
    publication.on_unmuted().set(mute_forwarder(*this, false));
  }
  // Outside the block on purpose: `update_derived_flag` locks `publications_lock` itself and would
  // block on the exclusive lock held above.
  update_derived_flag();
}

std::optional<TrackPublication> Participant::remove_publication(const rtc_engine::TrackSid& sid) const {
  ParticipantInner& inner = *this->inner();
  std::optional<TrackPublication> removed;
  {
    runtime::BlockingLock lock(inner.publications_lock);
    if (auto it = inner.track_publications.find(sid.value); it != inner.track_publications.end()) {
      // Moved out before the erase, which destroys the map's element.
      removed.emplace(std::move(it->second));
      inner.track_publications.erase(it);
      if (inner.mirror) --inner.mirror->publications;
      // Empty hooks replace the forwarders, so a later mute of the removed publication neither
      // reaches this participant's slots nor sends a request.
      removed->on_muted().set([](TrackPublication) {});
      removed->on_unmuted().set([](TrackPublication) {});
    } else {
      VX_WARN(kTarget, "could not find publication to remove: " + debug_text(sid));
    }
  }
  // Removing the only unencrypted publication can turn the status on, and removing the last one
  // turns it off.
  update_derived_flag();
  return removed;
}

void Participant::update_derived_flag() const {
  ParticipantInner& inner = *this->inner();
  bool value = false;
  bool changed = false;
  {
    // Both inputs stay locked until the result is stored. A publication added meanwhile has to
    // wait and then recomputes, so a result worked out without it cannot overwrite the newer one.
    // The locks must be taken in this order, as the header declares.
    runtime::BlockingSharedLock publications(inner.publications_lock);
    runtime::BlockingSharedLock data(inner.data_encryption_lock);
    // Starts false for an empty map, so a participant without publications is not encrypted even
    // when its data is.
    bool all = !inner.track_publications.empty();
    for (const auto& [sid, publication] : inner.track_publications) {
      if (publication.handle().encryption_type() == vp::EncryptionType::None) {
        all = false;
        break;
      }
    }
    // An unknown data state does not count against the participant: two encrypted publications
    // give true with no report or a report of true, and false once unencrypted data was seen.
    value = inner.data_encryption ? all && *inner.data_encryption : all;
    runtime::BlockingLock encrypted(inner.encrypted_lock);
    // Compared and stored under one exclusive lock, so when two calls reach the same new value
    // only one of them sees a change.
    changed = inner.is_encrypted != value;
    inner.is_encrypted = value;
  }
  // Called after the locks are released, so the callback can read the encryption status and the
  // publications.
  if (changed) inner.events->on_encryption_status_changed.call(*this, value);
}

// The state moves from unknown to true or false, and from true to false, but not back. Reports of
// true, true, false, true store true, change nothing, store false, then change nothing.
void Participant::set_data_encryption(bool encrypted) const {
  ParticipantInner& inner = *this->inner();
  {
    runtime::BlockingLock lock(inner.data_encryption_lock);
    if (!inner.data_encryption) {
      inner.data_encryption = encrypted;
    } else if (*inner.data_encryption && !encrypted) {
      inner.data_encryption = false;
    } else {
      // Nothing changed, so the recomputation is skipped; this is the usual path for repeated
      // reports.
      return;
    }
  }
  update_derived_flag();
}

// Empty until the first report, which differs from a stored false.
std::optional<bool> Participant::data_encryption() const {
  runtime::BlockingSharedLock lock(inner()->data_encryption_lock);
  return inner()->data_encryption;
}

// Participants keep their order, and one without publications still gets an entry with an empty
// list. The order within a list is that of an unordered map, so callers cannot rely on it.
std::vector<std::pair<RemoteParticipant, std::vector<RemoteTrackPublication>>> collect_remote_publications(
    const std::vector<RemoteParticipant>& participants) {
  std::vector<std::pair<RemoteParticipant, std::vector<RemoteTrackPublication>>> out;
  for (const auto& participant : participants) {
    std::vector<RemoteTrackPublication> publications;
    for (auto& [sid, publication] : participant.track_publications()) publications.push_back(publication);
    out.emplace_back(participant, std::move(publications));
  }
  return out;
}

}  // namespace velmora::room
