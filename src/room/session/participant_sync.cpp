// The room's mirror of the other members: remote participants created, updated and removed from the
// service's records, the local participant updated from its own, and the removals the room makes on
// its own (reconciliation, a restart). No event is dispatched and no record applied while the
// participants' map is locked: the handlers work on copies.
#include <algorithm>
#include <shared_mutex>
#include <utility>

#include "room/session/room_session.h"
#include "room/session/room_data.h"
#include "runtime/log.h"

namespace velmora::room {

bool is_participant_sid(const std::string& text) { return text.size() >= 3 && text.compare(0, 3, "PA_") == 0; }
bool is_track_sid(const std::string& text) { return text.size() >= 3 && text.compare(0, 3, "TR_") == 0; }

std::optional<RemoteParticipant> RoomSession::remote_participant_by_identity(const std::string& identity) const {
  runtime::BlockingSharedLock lock(participants_mutex_);
  auto it = remote_participants_.find(identity);
  if (it == remote_participants_.end()) return std::nullopt;
  return it->second;
}

std::optional<RemoteParticipant> RoomSession::remote_participant_by_sid(const std::string& sid) const {
  runtime::BlockingSharedLock lock(participants_mutex_);
  auto by_sid = identity_by_sid_.find(sid);
  if (by_sid == identity_by_sid_.end()) return std::nullopt;
  auto it = remote_participants_.find(by_sid->second);
  if (it == remote_participants_.end()) return std::nullopt;
  return it->second;
}

bool RoomSession::has_room_for(const velmora_protocol::ParticipantInfo& info) const {
  if (!mirror_->full()) return true;
  runtime::BlockingSharedLock lock(participants_mutex_);
  return remote_participants_.contains(info.identity);
}

void RoomSession::warn_skipped_participants(std::size_t count) {
  if (count == 0) return;
  VX_WARN(kRoomTarget, "skipping " + std::to_string(count) + " participants: the room mirrors " +
                           std::to_string(kMaxRemoteRecords) + " remote participants and tracks already");
}

std::vector<RemoteParticipant> RoomSession::remote_participants() const {
  runtime::BlockingSharedLock lock(participants_mutex_);
  std::vector<RemoteParticipant> out;
  out.reserve(remote_participants_.size());
  for (const auto& [identity, participant] : remote_participants_) out.push_back(participant);
  return out;
}

std::optional<RemoteParticipant> RoomSession::create_participant(const velmora_protocol::ParticipantInfo& info) {
  auto created = RemoteParticipant::create(rtc_engine, info, options.auto_subscribe, mirror_);
  if (!created) return std::nullopt;
  install_remote_callbacks(*created, dispatcher, e2ee_manager);
  std::optional<RemoteParticipant> replaced;  // released after the lock, without an event
  {
    runtime::BlockingLock lock(participants_mutex_);
    auto [it, inserted] = remote_participants_.try_emplace(info.identity, *created);
    if (!inserted) {
      replaced.emplace(std::move(it->second));
      it->second = *created;
      const std::string old_sid = replaced->sid().value;
      if (auto by_sid = identity_by_sid_.find(old_sid); by_sid != identity_by_sid_.end() && by_sid->second == info.identity)
        identity_by_sid_.erase(by_sid);
    }
    identity_by_sid_[created->sid().value] = info.identity;
    mirror_->participants = remote_participants_.size();
  }
  return created;
}

void RoomSession::handle_participant_update(const std::vector<velmora_protocol::ParticipantInfo>& infos) {
  using velmora_protocol::ParticipantState;
  std::vector<Participant> updated;
  std::size_t skipped = 0;  // new members past the room's bound
  for (const auto& info : infos) {
    if (!is_participant_sid(info.sid)) {
      VX_WARN(kRoomTarget, "skipping a participant record without a participant sid: " + info.sid);
      continue;
    }
    // The local participant's own record (by sid or identity) never touches a remote participant.
    if (info.sid == local_participant.sid().value || info.identity == local_participant.identity().value) {
      Participant(local_participant).update_info(info);
      updated.emplace_back(local_participant);
      continue;
    }
    // A member that rejoined under a new sid leaves and arrives as two participants.
    if (auto same_identity = remote_participant_by_identity(info.identity);
        same_identity && same_identity->sid().value != info.sid) {
      handle_participant_disconnect(*same_identity);
    }
    auto known = remote_participant_by_sid(info.sid);
    if (info.state == static_cast<int32_t>(ParticipantState::Disconnected)) {
      if (known) {
        known->update_info(info);
        handle_participant_disconnect(*known);
      }
      continue;
    }
    if (known) {
      const auto before = known->state();
      const std::string old_identity = known->identity().value;
      known->update_info(info);
      if (known->identity().value != old_identity) {
        // Renamed under its sid: the map, keyed by the current identity, moves it to the new key (a
        // member that held the new identity under another sid has left above).
        runtime::BlockingLock lock(participants_mutex_);
        auto it = remote_participants_.find(old_identity);
        if (it != remote_participants_.end() && it->second.same(*known)) {
          remote_participants_.erase(it);
          remote_participants_.insert_or_assign(known->identity().value, *known);
          identity_by_sid_[known->sid().value] = known->identity().value;
          mirror_->participants = remote_participants_.size();
        }
      }
      if (before != ParticipantState::Active && known->state() == ParticipantState::Active) {
        dispatcher.dispatch(room_event::ParticipantActive{*known});
      }
      updated.emplace_back(*known);
      continue;
    }
    if (!has_room_for(info)) {
      ++skipped;
      continue;
    }
    auto created = create_participant(info);
    if (!created) continue;
    dispatcher.dispatch(room_event::ParticipantConnected{*created});
    if (created->state() == ParticipantState::Active) dispatcher.dispatch(room_event::ParticipantActive{*created});
    // Its publications arrive now, after the connected event.
    created->update_info(info);
  }
  warn_skipped_participants(skipped);
  if (!updated.empty()) dispatcher.dispatch(room_event::ParticipantsUpdated{std::move(updated)});
}

void RoomSession::handle_participant_disconnect(const RemoteParticipant& participant) {
  for (const auto& [sid, publication] : participant.track_publications()) {
    participant.remove_publication(publication.sid());
  }
  {
    // Found as itself, not by its identity: the record that says it left may also have renamed it.
    runtime::BlockingLock lock(participants_mutex_);
    // By its sid through the index; a scan only where the index names another member (a join
    // response that gave two members one sid).
    auto it = remote_participants_.end();
    auto by_sid = identity_by_sid_.find(participant.sid().value);
    if (by_sid != identity_by_sid_.end()) it = remote_participants_.find(by_sid->second);
    if (it == remote_participants_.end() || !it->second.same(participant)) {
      it = std::find_if(remote_participants_.begin(), remote_participants_.end(),
                        [&](const auto& entry) { return entry.second.same(participant); });
    }
    if (it != remote_participants_.end()) {
      if (by_sid != identity_by_sid_.end() && by_sid->second == it->first) identity_by_sid_.erase(by_sid);
      remote_participants_.erase(it);
      mirror_->participants = remote_participants_.size();
    }
  }
  // The incoming-stream manager hears first, so its unfinished streams end before anyone learns the
  // participant has gone.
  if (data) data->sender_left(participant.identity().value);
  dispatcher.dispatch(room_event::ParticipantDisconnected{participant});
}

void RoomSession::reconcile_participants(const std::set<std::string>& identities) {
  std::vector<RemoteParticipant> absent;
  {
    runtime::BlockingSharedLock lock(participants_mutex_);
    for (const auto& [identity, participant] : remote_participants_) {
      if (!identities.contains(participant.identity().value)) absent.push_back(participant);
    }
  }
  for (const auto& participant : absent) {
    VX_INFO(kRoomTarget, "synthesizing disconnect for absent participant: " + participant.identity().value);
    handle_participant_disconnect(participant);
  }
}

void RoomSession::handle_room_moved(const velmora_protocol::RoomMovedResponse& moved) {
  const auto session = rtc_engine.session();
  handle_refresh_token(session ? session->signal_url() : std::string(), moved.token);
  if (moved.participant) {
    Participant(local_participant).update_info(*moved.participant);
    dispatcher.dispatch(room_event::ParticipantsUpdated{{Participant(local_participant)}});
  }
  std::set<std::string> identities;
  for (const auto& other : moved.other_participants) identities.insert(other.identity);
  reconcile_participants(identities);
  handle_participant_update(moved.other_participants);
  if (moved.room) handle_room_update(*moved.room);
  runtime::BlockingSharedLock lock(info_mutex_);
  dispatcher.dispatch(room_event::RoomMoved{info_});
}

void RoomSession::handle_restarting(rtc_engine::EngineAck tx) {
  for (const auto& participant : remote_participants()) handle_participant_disconnect(participant);
  if (update_connection_state(ConnectionState::Reconnecting)) dispatcher.dispatch(room_event::Reconnecting{});
  (void)tx.send(std::monostate{});
}

void RoomSession::handle_signal_restarted(const velmora_protocol::JoinResponse& join,
                                          rtc_engine::EngineAck tx) {
  if (join.participant) Participant(local_participant).update_info(*join.participant);
  handle_participant_update(join.other_participants);
  if (join.room) {
    handle_room_update(*join.room);
  } else {
    VX_WARN(kRoomTarget, "join response after a restart without a room record");
  }
  (void)tx.send(std::monostate{});
}

}  // namespace velmora::room
