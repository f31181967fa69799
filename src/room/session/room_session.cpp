/*
 * Turns the engine's events into changes of the room's state and into events for its listeners.
 * on_engine_event picks a handler by the event's type; the handlers for room info and connection
 * state write info_ under info_mutex_ and announce the change through the dispatcher. The resume
 * handlers answer the engine only after that. A final disconnection starts close in a task of its
 * own, which takes the room handle, closes the engine, signals the tasks to end, joins them and
 * clears the dispatcher last.
 */
#include "room/session/room_session.h"

#include <mutex>
#include <set>
#include <utility>

#include "protocol/messages/enums.h"
#include "room/session/plugin.h"
#include "room/session/room_data.h"
#include "runtime/log.h"
#include "runtime/overloaded.h"

namespace velmora::room {

// Returns a copy made under the shared lock, so its fields belong together. Code that already
// holds info_mutex_ must read info_ directly instead of calling this.
RoomInfo RoomSession::info() const {
  runtime::BlockingSharedLock lock(info_mutex_);
  return info_;
}

// Returns true only on a real change, which callers use to announce a transition once. The event
// is dispatched with the lock still held, so state events leave in the order in which the states
// were stored.
bool RoomSession::update_connection_state(ConnectionState state) {
  runtime::BlockingLock lock(info_mutex_);
  if (info_.connection_state == state) return false;
  info_.connection_state = state;
  dispatcher.dispatch(room_event::ConnectionStateChanged{state});
  return true;
}

runtime::Task<void> RoomSession::on_engine_event(rtc_engine::EngineEvent event) {
  namespace se = rtc_engine::session_event;
  namespace ee = rtc_engine::engine_event;
  // event is the coroutine's own copy, so the handlers take it by non-const reference and may move
  // parts out of it; nothing reads it afterwards. There is no catch-all, so a new engine event
  // does not compile until it is routed here.
  std::visit(
      runtime::Overloaded{
          [this](se::ParticipantUpdate& e) { handle_participant_update(e.updates); },
          [this](ee::ParticipantReconcile& e) {
            // The set drops duplicates and holds plain strings, the form reconcile_participants
            // takes.
            std::set<std::string> identities;
            for (const auto& identity : e.seen_identities) identities.insert(identity.value);
            reconcile_participants(identities);
          },
          [this](se::MediaTrack& e) { handle_media_track(std::move(e)); },
          [this](se::Data& e) { handle_data(std::move(e)); },
          [this](se::ChatMessage& e) { handle_chat_message(std::move(e)); },
          [this](se::Transcription& e) { handle_transcription(std::move(e)); },
          [this](se::SipDTMF& e) { handle_sip_dtmf(std::move(e)); },
          [this](se::RpcRequest& e) { handle_rpc_request(std::move(e)); },
          [this](se::RpcResponse& e) {
            rpc_client->handle_response(std::move(e.request_id), std::move(e.payload), std::move(e.error),
                                        std::move(e.compressed_payload));
          },
          [this](se::RpcAck& e) { rpc_client->handle_ack(std::move(e.request_id)); },
          [this](se::SpeakersChanged& e) { handle_speakers_changed(e.speakers); },
          [this](se::ConnectionQuality& e) { handle_connection_quality(e.updates); },
          [this](se::RoomUpdate& e) { handle_room_update(e.room); },
          [this](se::RoomMoved& e) { handle_room_moved(e.moved); },
          [this](ee::Resuming& e) { handle_resuming(std::move(e.tx)); },
          [this](ee::Resumed& e) { handle_resumed(std::move(e.tx)); },
          [this](ee::SignalResumed& e) { handle_signal_resumed(std::move(e.tx)); },
          [this](ee::Restarting& e) { handle_restarting(std::move(e.tx)); },
          [this](ee::Restarted& e) { handle_restarted(std::move(e.tx)); },
          [this](ee::SignalRestarted& e) { handle_signal_restarted(e.join_response, std::move(e.tx)); },
          [this](ee::Disconnected& e) { handle_disconnected(e.reason); },
          [this](se::LocalTrackSubscribed& e) { handle_local_track_subscribed(e.track_sid); },
          // Served requests (their answers go out through the room's outgoing data streams), data-stream
          // chunks and trailers and the data-track inputs belong to the room's data parts.
          [this](se::DataStreamHeader& e) { handle_data_stream_header(e); },
          [this](se::DataStreamChunk& e) { handle_data_stream_chunk(std::move(e)); },
          [this](se::DataStreamTrailer& e) { handle_data_stream_trailer(std::move(e)); },
          [this](se::DataChannelBufferedAmountLowThresholdChanged& e) {
            handle_buffered_amount_threshold(e.kind, e.threshold);
          },
          [this](se::RefreshToken& e) { handle_refresh_token(e.url, e.token); },
          [this](se::TrackMuted& e) { handle_track_muted(e.sid, e.muted); },
          [this](se::SubscribedQualityUpdate& e) { handle_subscribed_quality_update(e.update); },
          [this](rtc_engine::LocalDataTrackInput& e) {
            // Without data parts the input is dropped.
            if (data) data->local_data_track_input(std::move(e));
          },
          [this](rtc_engine::RemoteDataTrackInput& e) {
            if (data) data->remote_data_track_input(std::move(e));
          },
      },
      event.value);
  co_return;
}

// The lock is held to the end, so the metadata event and the RoomUpdated after it describe one
// update with no other change between them.
void RoomSession::handle_room_update(const velmora_protocol::Room& room) {
  runtime::BlockingLock lock(info_mutex_);
  bool changed = false;
  if (room.metadata != info_.metadata) {
    // std::exchange stores the new text and hands back the old one in one step, so the event can
    // carry both.
    std::string old = std::exchange(info_.metadata, room.metadata);
    dispatcher.dispatch(room_event::RoomMetadataChanged{std::move(old), room.metadata});
    changed = true;
  }
  // An empty sid keeps the stored one, while a non-empty one of another form clears it. Neither
  // case sets changed, so a sid alone does not cause RoomUpdated.
  if (!room.sid.empty()) {
    if (is_room_sid(room.sid)) {
      info_.sid = room.sid;
      room_sid.resolve(room.sid);
    } else {
      info_.sid.reset();
    }
  }
  if (room.name != info_.name) {
    info_.name = room.name;
    changed = true;
  }
  auto store = [&changed](auto& stored, const auto& value) {
    if (stored != value) {
      stored = value;
      changed = true;
    }
  };
  store(info_.empty_timeout, room.empty_timeout);
  store(info_.departure_timeout, room.departure_timeout);
  store(info_.max_participants, room.max_participants);
  store(info_.num_participants, room.num_participants);
  store(info_.num_publishers, room.num_publishers);
  store(info_.active_recording, room.active_recording);
  // Stored without setting changed, but before the dispatch, so a RoomUpdated sent for another
  // field carries it.
  info_.creation_time_ms = room.creation_time_ms;
  if (changed) dispatcher.dispatch(room_event::RoomUpdated{info_});
}

// Plugins get the token before the listeners hear of it.
void RoomSession::handle_refresh_token(const std::string& url, const std::string& token) {
  for (auto& plugin : plugin::registered_plugins()) plugin->update_token(url, token);
  dispatcher.dispatch(room_event::TokenRefreshed{token});
}

void RoomSession::handle_buffered_amount_threshold(rtc_engine::DataPacketKind kind, uint64_t threshold) {
  runtime::BlockingLock lock(info_mutex_);
  (kind == rtc_engine::DataPacketKind::Lossy ? info_.lossy_threshold : info_.reliable_threshold) = threshold;
  dispatcher.dispatch(room_event::DataChannelBufferedAmountLowThresholdChanged{kind, threshold});
}

// A second Resuming while already Reconnecting sends no further events, but its ack is still
// answered.
void RoomSession::handle_resuming(rtc_engine::EngineAck tx) {
  if (update_connection_state(ConnectionState::Reconnecting)) dispatcher.dispatch(room_event::Reconnecting{});
  (void)tx.send(std::monostate{});
}

// Reconnected is dispatched even when the state was already Connected, unlike Reconnecting, which
// needs a change.
void RoomSession::handle_resumed(rtc_engine::EngineAck tx) {
  update_connection_state(ConnectionState::Connected);
  dispatcher.dispatch(room_event::Reconnected{});
  (void)tx.send(std::monostate{});
  // The permissions again; their outcome is not looked at.
  // (The task holds its own copy of the participant, which the request reads when it runs.)
  runtime::spawn_detached([](LocalParticipant local) -> runtime::Task<void> {
    auto sending = local.send_subscription_permission();
    co_await std::move(sending);
  }(local_participant));
}

// A repeated disconnection finds the state already Disconnected and returns, so only the first one
// logs and starts a close.
void RoomSession::handle_disconnected(velmora_protocol::DisconnectReason reason) {
  if (!update_connection_state(ConnectionState::Disconnected)) return;
  dispatcher.dispatch(room_event::Disconnected{reason});
  const auto reason_name = velmora_protocol::enum_number_name<velmora_protocol::DisconnectReason>(
      static_cast<int32_t>(reason));
  // A reason without a known name is logged as its number.
  const std::string reason_text =
      reason_name ? std::string(*reason_name) : std::to_string(static_cast<int32_t>(reason));
  VX_INFO(kRoomTarget, "Disconnected from room \"" + info().name + "\" with reason: " + reason_text);
  // Every final disconnection closes the room, whatever reason number the service gave: the room
  // never asks for its own disconnect here, and a room left open would leave the program running
  // without a connection.
  runtime::spawn_detached([](std::shared_ptr<RoomSession> self, velmora_protocol::DisconnectReason r) -> runtime::Task<void> {
    // close joins the room's tasks, so it runs detached instead of being awaited by the handler;
    // self keeps the session alive until it is done.
    auto closing = self->close(r);
    (void)co_await std::move(closing);
  }(shared_from_this(), reason));
}

// Whoever takes the handle does the closing; a later or concurrent call finds it empty and gets
// already_closed. The handle's lock covers only the taking, so such a call fails at once instead
// of waiting for the whole close.
runtime::Task<RoomResult<void>> RoomSession::close(velmora_protocol::DisconnectReason reason) {
  std::optional<RoomHandle> taken;
  {
    auto guard = co_await handle.lock();
    taken = std::move(*guard);
    // Needed because a moved-from optional still counts as engaged; without it a second call would
    // take an emptied handle.
    guard->reset();
  }
  if (!taken) co_return RoomResult<void>::failure(RoomError::already_closed());

  // One at a time; each unpublish that succeeds is announced as LocalTrackUnpublished.
  for (const auto& [sid, publication] : local_participant.track_publications()) {
    (void)local_participant.unpublish_track(publication.sid());
  }

  auto closing = rtc_engine.close(reason);
  co_await std::move(closing);
  e2ee_manager->cleanup();

  (void)taken->close_tx.send(std::monostate{});
  // Joined only after the close signal above, since that signal is what ends the data tasks.
  if (data) {
    auto joining_data = data->join_tasks();
    co_await std::move(joining_data);
  }
  auto joining = taken->room_task.join();
  auto joined = co_await std::move(joining);
  // The error is only logged: the close goes on and still reports success.
  if (!joined) {
    // A task that ended abnormally is a fault of the room; the listeners still learn that the room
    // has ended.
    VX_ERROR(kRoomTarget, "Tasks should not panic: " + joined.error().to_string());
  }
  // Comes after both joins, so events the tasks dispatch while ending still reach the dispatcher
  // before it is cleared.
  dispatcher.clear();
  co_return RoomResult<void>::success();
}

// The local identity is tried first, then the remote ones; a state for an identity that matches
// neither is dropped without an event.
void RoomSession::on_e2ee_state_changed(const std::string& participant_identity,
                                        webrtc::FrameCryptionState state) {
  std::optional<Participant> participant;
  if (participant_identity == local_participant.identity().value) {
    participant.emplace(local_participant);
  } else if (auto remote = remote_participant_by_identity(participant_identity)) {
    participant.emplace(std::move(*remote));
  } else {
    return;
  }
  dispatcher.dispatch(room_event::E2eeStateChanged{std::move(*participant), state});
}

// Lists the tracks whose subscription differs from the default. With auto_subscribe true, a
// subscribed track is skipped (true != true fails) and an unsubscribed one is listed; with false
// it is the reverse. The shared lock keeps the participant map unchanged during the walk.
std::vector<std::string> RoomSession::track_sids_for_sync(bool auto_subscribe) const {
  std::vector<std::string> sids;
  runtime::BlockingSharedLock lock(participants_mutex_);
  for (const auto& [identity, participant] : remote_participants_) {
    for (const auto& [sid, publication] : participant.track_publications()) {
      if (publication.is_subscribed() != auto_subscribe) sids.push_back(publication.sid().value);
    }
  }
  return sids;
}

std::vector<velmora_protocol::TrackPublishedResponse> RoomSession::published_tracks_for_sync() const {
  return local_participant.published_tracks_for_sync();
}

}  // namespace velmora::room
