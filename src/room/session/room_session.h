// The room's shared state and its handling of the engine's events. The Room handle, the room's
// tasks and the callbacks it installs share one RoomSession; the room task hands it every engine
// event, one at a time, each in a task of its own.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "room/e2ee/manager.h"
#include "room/session/event_dispatcher.h"
#include "room/session/promise.h"
#include "room/error/room_error.h"
#include "room/session/room_info.h"
#include "room/session/room_members.h"
#include "room/session/room_options.h"
#include "room/rpc/rpc_client.h"
#include "room/rpc/rpc_server.h"
#include "rtc_engine/engine.h"
#include "runtime/broadcast.h"
#include "runtime/mutex.h"
#include "runtime/task.h"
#include "runtime/thread_safety.h"

namespace velmora::room {

// The log target of the room's own lines, whichever of the room's sources writes them.
inline constexpr const char* kRoomTarget = "velmora::room";
// The most remote participants and media track publications the room mirrors, together (each takes
// 2.5 to 3.5 KiB): far above the members and tracks a room shows, and what bounds the memory a service
// can make the room hold. A further member or track is skipped with a warning; those already there
// are kept and go on following their records.
inline constexpr std::size_t kMaxRemoteRecords = 10000;

using CloseBroadcast = runtime::broadcast::Sender<std::monostate>;
using CloseListener = runtime::broadcast::Receiver<std::monostate>;

// What stops the room's tasks: their join handles and the sender of the close signal.
struct RoomHandle {
  runtime::JoinHandle<void> room_task;
  CloseBroadcast close_tx;
};

class RoomData;

class RoomSession : public std::enable_shared_from_this<RoomSession> {
 public:
  RoomSession(RoomOptions options, rtc_engine::RtcEngine engine, EventDispatcher dispatcher,
              LocalParticipant local, std::shared_ptr<E2eeManager> e2ee, RoomInfo info)
      : options(std::move(options)),
        rtc_engine(std::move(engine)),
        dispatcher(std::move(dispatcher)),
        local_participant(std::move(local)),
        e2ee_manager(std::move(e2ee)),
        info_(std::move(info)) {}

  // Fixed at construction.
  const RoomOptions options;
  const rtc_engine::RtcEngine rtc_engine;
  const EventDispatcher dispatcher;
  const LocalParticipant local_participant;
  const std::shared_ptr<E2eeManager> e2ee_manager;
  // The calls this participant waits on and the methods it answers (each locks its own state).
  const std::shared_ptr<rpc::RpcClient> rpc_client = std::make_shared<rpc::RpcClient>();
  const std::shared_ptr<rpc::RpcServer> rpc_server = std::make_shared<rpc::RpcServer>();
  // Resolved by the room task (the first room update with a sid); awaited by any handle.
  Promise<std::string> room_sid;
  // Set by the connect after the room task's spawn, taken by close; an async lock (held across the
  // wait for the task), so it is not checked by the compiler.
  runtime::Mutex<std::optional<RoomHandle>> handle;
  // The data streams and calls: set once at connect, before the room task starts, then only read (by
  // the room task and close). Not const: RoomData::start needs this session first.
  std::shared_ptr<RoomData> data;

  // A copy of the room's info.
  RoomInfo info() const;
  // Stores the state; on a change dispatches ConnectionStateChanged (under the info lock) and says so.
  bool update_connection_state(ConnectionState state);

  // The handling of one engine event (the room task runs it in a task of its own).
  runtime::Task<void> on_engine_event(rtc_engine::EngineEvent event);

  // Participant synchronisation.
  void handle_participant_update(const std::vector<velmora_protocol::ParticipantInfo>& infos);
  // A remote participant made from a record (its tracks not yet applied), with the room's callbacks,
  // in the map under its identity (replacing any); none for a record without a participant sid.
  std::optional<RemoteParticipant> create_participant(const velmora_protocol::ParticipantInfo& info);
  // Whether the member of this record may be added: it is held already, or the room mirrors fewer
  // than kMaxRemoteRecords participants and tracks. The caller warns of those skipped.
  bool has_room_for(const velmora_protocol::ParticipantInfo& info) const;
  // One warning for `count` members skipped by has_room_for.
  static void warn_skipped_participants(std::size_t count);
  void handle_participant_disconnect(const RemoteParticipant& participant);
  void reconcile_participants(const std::set<std::string>& identities);
  void handle_room_moved(const velmora_protocol::RoomMovedResponse& moved);
  void handle_restarting(rtc_engine::EngineAck tx);
  void handle_signal_restarted(const velmora_protocol::JoinResponse& join, rtc_engine::EngineAck tx);
  std::optional<RemoteParticipant> remote_participant_by_identity(const std::string& identity) const;
  std::optional<RemoteParticipant> remote_participant_by_sid(const std::string& sid) const;
  std::vector<RemoteParticipant> remote_participants() const;
  std::vector<Participant> active_speakers() const;

  // Per-participant state and application data.
  void handle_speakers_changed(const std::vector<velmora_protocol::SpeakerInfo>& speakers);
  void handle_connection_quality(const std::vector<velmora_protocol::ConnectionQualityInfo>& updates);
  void handle_data(rtc_engine::session_event::Data data);
  void handle_chat_message(rtc_engine::session_event::ChatMessage chat);
  void handle_sip_dtmf(rtc_engine::session_event::SipDTMF dtmf);
  void handle_local_track_subscribed(const std::string& track_sid);
  void handle_data_stream_header(const rtc_engine::session_event::DataStreamHeader& header);
  void handle_data_stream_chunk(rtc_engine::session_event::DataStreamChunk chunk);
  void handle_data_stream_trailer(rtc_engine::session_event::DataStreamTrailer trailer);
  void handle_rpc_request(rtc_engine::session_event::RpcRequest request);
  void handle_transcription(rtc_engine::session_event::Transcription transcription);
  void handle_media_track(rtc_engine::session_event::MediaTrack media);
  void handle_track_muted(const std::string& sid, bool muted);
  // Dynacast layer control (only with the `dynacast` option).
  void handle_subscribed_quality_update(const velmora_protocol::SubscribedQualityUpdate& update);

  // Restart: acknowledges, then republishes every local track in a task of its own.
  void handle_restarted(rtc_engine::EngineAck tx);
  static runtime::Task<void> republish_all(std::shared_ptr<RoomSession> self,
                                           std::unordered_map<std::string, LocalTrackPublication> publications);

  // A frame cryptor's state for a participant the room knows (the local one first); others dropped.
  void on_e2ee_state_changed(const std::string& participant_identity, webrtc::FrameCryptionState state);

  // Room info, token refresh.
  void handle_room_update(const velmora_protocol::Room& room);
  void handle_refresh_token(const std::string& url, const std::string& token);
  void handle_buffered_amount_threshold(rtc_engine::DataPacketKind kind, uint64_t threshold);

  // Recovery steps answered in the room task's handler.
  void handle_resuming(rtc_engine::EngineAck tx);
  void handle_resumed(rtc_engine::EngineAck tx);
  // Starts a task that sends the sync state, then acknowledges.
  void handle_signal_resumed(rtc_engine::EngineAck tx);
  runtime::Task<void> send_sync_state();
  // The sync state's member parts: the remote tracks whose wish differs from auto-subscribe, and
  // the local publications with their tracks.
  std::vector<std::string> track_sids_for_sync(bool auto_subscribe) const;
  std::vector<velmora_protocol::TrackPublishedResponse> published_tracks_for_sync() const;

  // The final disconnection: reports it and (unless the room itself asked for it) closes the room.
  void handle_disconnected(velmora_protocol::DisconnectReason reason);
  // Closes the room once: the engine, the room's tasks, then every listener's channel.
  runtime::Task<RoomResult<void>> close(velmora_protocol::DisconnectReason reason);

 private:
  // The room's info: written by the room task's handlers and by update_connection_state (the connect,
  // the recovery and close), read by any handle. The events of a change are dispatched under it.
  mutable runtime::BlockingSharedMutex info_mutex_;
  RoomInfo info_ VX_GUARDED_BY(info_mutex_);
  // The remote members: written by the room task (and the connect, before it starts), read by any
  // handle, the room's data and the sync state.
  mutable runtime::BlockingSharedMutex participants_mutex_;
  // By identity, and the same members' identities by sid.
  std::unordered_map<std::string, RemoteParticipant> remote_participants_ VX_GUARDED_BY(participants_mutex_);
  std::unordered_map<std::string, std::string> identity_by_sid_ VX_GUARDED_BY(participants_mutex_);
  // The members and their publications, against kMaxRemoteRecords (the members' count follows the map;
  // atomics).
  const std::shared_ptr<MirrorCount> mirror_ = std::make_shared<MirrorCount>(kMaxRemoteRecords);
  // The active speakers: written by the room task, read by any handle.
  mutable runtime::BlockingSharedMutex speakers_mutex_;
  std::vector<Participant> active_speakers_ VX_GUARDED_BY(speakers_mutex_);
};

// The room's callbacks on a participant's slots, each turning the call into one room event.
// The local track and the remote subscription callbacks let the encryption manager act first.
void install_local_callbacks(const LocalParticipant& participant, const EventDispatcher& dispatcher,
                             std::shared_ptr<E2eeManager> e2ee);
void install_remote_callbacks(const RemoteParticipant& participant, const EventDispatcher& dispatcher,
                              std::shared_ptr<E2eeManager> e2ee);

// Whether `text` is a participant sid ("PA_") or a track sid ("TR_").
bool is_participant_sid(const std::string& text);
bool is_track_sid(const std::string& text);

// Where an arriving remote track belongs: the stream id "participant|stream", the track id resolved
// by the connection mode (the mid's recorded track id in single peer connection mode, else a "TR"
// stream part), each step logged as it happens; none when the track cannot be placed.
struct ArrivingTrack {
  rtc_engine::ParticipantSid participant_sid;
  rtc_engine::TrackSid track_sid;
};
std::optional<ArrivingTrack> place_arriving_track(
    const std::string& stream_id, const std::string& native_track_id, bool single_pc_mode,
    const std::optional<std::string>& mid, const std::function<std::optional<std::string>(const std::string&)>& track_id_for_mid);

// The room's event loop: one engine event at a time, each in a task of its own, watched for 10 s;
// ends between two events when the close signal comes.
runtime::Task<void> room_task(std::shared_ptr<RoomSession> session, rtc_engine::EngineEvents events,
                              CloseListener close_rx);
// The same loop over any handling of an event.
using EngineEventHandler = std::function<runtime::Task<void>(rtc_engine::EngineEvent)>;
runtime::Task<void> room_task_with(rtc_engine::EngineEvents events, CloseListener close_rx,
                                   EngineEventHandler handler);

}  // namespace velmora::room
