#include <utility>

#include "room/session/room.h"
#include "room/session/room_data.h"
#include "room/session/room_session.h"
#include "rtc_engine/rtc_session.h"
#include "runtime/log.h"

namespace velmora::room {

rtc_engine::EngineOptions engine_options_from(const RoomOptions& options) {
  rtc_engine::EngineOptions engine;
  engine.rtc_config = options.rtc_config;
  auto& signal = engine.signal_options;
  signal.sdk_options = options.sdk_options;
  signal.connect_timeout = options.connect_timeout;
  signal.auto_subscribe = options.auto_subscribe;
  signal.adaptive_stream = options.adaptive_stream;
  signal.single_pc_mode = options.single_pc_mode;
  signal.client_protocol_v1 = options.legacy_client_protocol;
  engine.join_retries = options.join_retries;
  engine.single_peer_connection = options.single_pc_mode;
  return engine;
}

runtime::Task<RoomResult<RoomConnected>> Room::connect(std::string url, std::string token, RoomOptions options) {
  auto connecting =
      connect_with(std::move(url), std::move(token), std::move(options), &rtc_engine::rtc_session_connector);
  co_return co_await std::move(connecting);
}

runtime::Task<RoomResult<RoomConnected>> Room::connect_with(std::string url, std::string token, RoomOptions options,
                                                            MakeConnector make_connector) {
  using Result = RoomResult<RoomConnected>;
  // `encryption` (data packets too) wins over `e2ee`; the manager exists without either.
  const bool data_packet_encryption = options.encryption.has_value();
  std::optional<E2eeOptions> chosen = data_packet_encryption ? std::move(options.encryption) : std::move(options.e2ee);
  options.encryption.reset();
  options.e2ee.reset();
  auto e2ee_manager = E2eeManager::create(std::move(chosen), data_packet_encryption);

  auto connector = make_connector(engine_options_from(options), e2ee_manager);
  auto connecting = rtc_engine::RtcEngine::connect_with(std::move(url), std::move(token),
                                                        options.join_retries, std::move(connector));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return Result::failure(RoomError::engine(connected.error()));
  rtc_engine::EngineConnected joined = std::move(connected.value());

  // The packet trailer of injected frames, also when the service sent none.
  if (auto key_provider = e2ee_manager->key_provider()) key_provider->set_sif_trailer(joined.join_response.sif_trailer);

  // The service always sends the room record; a join response without one cannot make a room, and
  // the engine that joined is closed again.
  if (!joined.join_response.room) {
    VX_ERROR(kRoomTarget, "join response without a room record");
    auto closing = joined.engine.close(velmora_protocol::DisconnectReason::ClientInitiated);
    co_await std::move(closing);
    co_return Result::failure(RoomError::internal("join response without a room record"));
  }

  const auto& join = joined.join_response;
  // (The session refuses a join response without the participant's record.)
  LocalParticipant local = LocalParticipant::create(joined.engine, join.participant.value_or(velmora_protocol::ParticipantInfo{}),
                                                    e2ee_manager->encryption_type());
  EventDispatcher dispatcher;
  install_local_callbacks(local, dispatcher, e2ee_manager);
  auto session = std::make_shared<RoomSession>(std::move(options), joined.engine, dispatcher, local, e2ee_manager,
                                               room_info_from(*join.room));
  local.set_room(session);
  // (The manager calls it on a thread of lumeric; it holds the room weakly, so the room can go.)
  e2ee_manager->on_state_changed([weak = std::weak_ptr<RoomSession>(session)](
                                     const std::string& identity, webrtc::FrameCryptionState state) {
    if (auto room = weak.lock()) room->on_e2ee_state_changed(identity, state);
  });

  // The members already in the room: their events find no listener yet.
  std::size_t skipped = 0;
  for (const auto& other : join.other_participants) {
    if (!session->has_room_for(other)) {
      ++skipped;
      continue;
    }
    auto created = session->create_participant(other);
    if (!created) {
      VX_WARN(kRoomTarget, "skipping a participant of the join response without a participant sid: " + other.sid);
      continue;
    }
    created->update_info(other);
  }
  RoomSession::warn_skipped_participants(skipped);
  room_event::Connected connected_event;
  for (auto& [participant, publications] : collect_remote_publications(session->remote_participants())) {
    connected_event.participants_with_tracks.emplace_back(std::move(participant), std::move(publications));
  }

  // The first listener comes after the room is complete, so its first event is Connected.
  RoomEvents events = dispatcher.register_listener();
  dispatcher.dispatch(connected_event);
  session->update_connection_state(ConnectionState::Connected);

  auto [close_tx, close_rx] = runtime::broadcast::channel<std::monostate>(1);
  session->data = RoomData::start(session, close_tx);
  // The room task comes last: engine events sent meanwhile wait in their channel.
  auto task = runtime::spawn(room_task(session, std::move(joined.events), std::move(close_rx)));
  {
    auto guard = co_await session->handle.lock();
    *guard = RoomHandle{std::move(task), std::move(close_tx)};
  }
  co_return Result::success(RoomConnected{Room(session), std::move(events)});
}

LocalParticipant Room::local_participant() const { return session_->local_participant; }

}  // namespace velmora::room
