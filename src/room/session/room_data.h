// The room's data parts: the incoming stream manager, the outgoing streams, the call server and
// client, the local and remote data-track managers, with the tasks that connect them to the session. Made at connect; the close of the room
// stops their tasks (each manager gets its shutdown input once).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/data_stream/incoming.h"
#include "data/data_stream/outgoing.h"
#include "data/data_track/local/manager.h"
#include "data/data_track/remote/manager.h"
#include "room/rpc/rpc_client.h"
#include "room/rpc/rpc_error.h"
#include "room/rpc/rpc_server.h"
#include "runtime/broadcast.h"
#include "runtime/task.h"
#include "rtc_engine/session_events.h"

namespace velmora::room {

class RoomSession;
class RoomDataState;

class RoomData {
 public:
  // Makes the managers and spawns the data tasks; they end with the room's close signal.
  static std::shared_ptr<RoomData> start(const std::shared_ptr<RoomSession>& session,
                                         const runtime::broadcast::Sender<std::monostate>& close_tx);

  // Inputs from the engine's events.
  void stream_input(data_stream::IncomingStreamInput input) const;
  void sender_left(const std::string& identity) const;
  void serve_v1_request(rpc::V1Request request) const;
  // The service's data-track answers and received data-track packets, for the two managers (dropped
  // when a manager cannot take them).
  void local_data_track_input(velmora::rtc_engine::LocalDataTrackInput input) const;
  void remote_data_track_input(velmora::rtc_engine::RemoteDataTrackInput input) const;
  // After a full restart: the local manager publishes its tracks again, the remote manager resends its
  // subscriptions; an input a manager cannot take is lost.
  void restarted() const;
  // The local data-track manager's input (publish, unpublish, query).
  const data_track::LocalDataTrackManagerInput& local_data_tracks() const;

  // What a user of the room sends.
  runtime::Task<runtime::Outcome<data_stream::TextStreamInfo, data_stream::StreamError>> send_text(
      std::string text, data_stream::TextStreamOptions options) const;
  // Opens a byte (or any) stream in the full form: header now, chunks and trailer by the caller.
  runtime::Task<runtime::Outcome<data_stream::RawStream, data_stream::StreamError>> open_stream(
      data_stream::StreamInfo info, std::vector<std::string> destinations) const;
  // Publishes one call packet through the session as reliable data; a failure is the engine's error.
  runtime::Task<RoomResult<void>> publish_packet(velmora_protocol::DataPacket packet) const;
  const std::shared_ptr<rpc::RpcServer>& rpc_server() const;
  const std::shared_ptr<rpc::RpcClient>& rpc_client() const;

  // Waits for the data tasks after the close signal was sent.
  runtime::Task<void> join_tasks() const;

  explicit RoomData(std::shared_ptr<RoomDataState> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<RoomDataState> state_;
};

}  // namespace velmora::room
