// The room's data tasks: the loops that carry traffic between the data managers and the RTC session.
//
// - local_data_track_task: the local data-track manager's outputs become publish and unpublish requests
//   to the service and frames on the publisher's "_data_track" channel.
// - remote_data_track_task: the remote data-track manager's outputs become subscription requests to the
//   service and the room's data-track events.
// - incoming_stream_task: what the incoming stream manager reports becomes room events, except call
//   streams ("vx.rpc_request", "vx.rpc_response"), which are served by the call server and client.
// - publish_data_task: the outgoing streams' packets, published one at a time on the reliable channel,
//   each answered in the order it was asked.
//
// Each task waits on its input and on the room's close signal at once (in a random order on every pass)
// and handles one input to the end before it waits again. The close signal ends it; a task that feeds a
// manager first sends that manager its shutdown input (once; a data-track task waits for room for it,
// dropping what the manager still outputs meanwhile). A data-track task whose manager closed its output
// ends without one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "data/data_stream/incoming.h"
#include "data/data_stream/outgoing.h"
#include "data/data_stream/readers.h"
#include "data/data_track/local/manager.h"
#include "data/data_track/remote/manager.h"
#include "protocol/messages/data_packet.h"
#include "protocol/messages/signal_request.h"
#include "room/rpc/rpc_client.h"
#include "room/rpc/rpc_server.h"
#include "rtc_engine/engine.h"
#include "runtime/broadcast.h"
#include "runtime/mpsc.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace velmora::room::data_tasks {

// A receiver of the room's close signal (a value, a lag and a gone sender all mean "close").
using CloseListener = runtime::broadcast::Receiver<std::monostate>;

// The session as a data-track task uses it while it holds the engine's session guard; the guard is
// released when this object goes.
class GuardedDataTrackSession {
 public:
  virtual ~GuardedDataTrackSession() = default;
  // Waits until the publisher is connected and its "_data_track" channel open (at most 15 s, failing
  // when the session closes).
  virtual runtime::Task<rtc_engine::EngineResult<void>> ensure_data_track_publisher() = 0;
  // Queues one frame on the "_data_track" channel (a newer frame displaces one still waiting).
  virtual void queue_data_track_frame(std::vector<std::vector<uint8_t>> packets) = 0;
  // Hands a request to the session's signal client; no failure is reported.
  virtual runtime::Task<void> send_signal(velmora_protocol::signal_request::Message request) = 0;
};

// The engine side of the data-track tasks.
class DataTrackEngine {
 public:
  virtual ~DataTrackEngine() = default;
  // Waits for the engine's session guard (a recovery holds it); null once the engine is closed.
  virtual runtime::Task<std::unique_ptr<GuardedDataTrackSession>> guarded_session() = 0;
};
// Over the room's engine.
std::shared_ptr<DataTrackEngine> data_track_engine(rtc_engine::RtcEngine engine);

// The engine side of the publish-data loop.
class DataPacketPublisher {
 public:
  virtual ~DataPacketPublisher() = default;
  // Publishes through the session; `identity_present` false lets the session fill in the local
  // participant's identity and sid.
  virtual runtime::Task<rtc_engine::EngineResult<void>> publish_data(velmora_protocol::DataPacket packet,
                                                                     rtc_engine::DataPacketKind kind,
                                                                     bool identity_present) = 0;
};
// Over the room's engine.
std::shared_ptr<DataPacketPublisher> data_packet_publisher(rtc_engine::RtcEngine engine);

// Where the tasks' room events go; the room turns each call into its own event and dispatches it to
// every listener. Called from the task, one call at a time, in the order the managers produced them.
class DataEventSink {
 public:
  virtual ~DataEventSink() = default;
  virtual void data_track_published(std::shared_ptr<data_track::RemoteDataTrack> track) = 0;
  virtual void data_track_unpublished(std::string sid) = 0;
  // The reader sits in a shared cell that every listener's copy of the event shares.
  virtual void text_stream_opened(std::shared_ptr<data_stream::TextStreamReader> reader, std::string topic,
                                  std::string participant_identity) = 0;
  virtual void byte_stream_opened(std::shared_ptr<data_stream::ByteStreamReader> reader, std::string topic,
                                  std::string participant_identity) = 0;
  // The chunk carries an empty iv.
  virtual void stream_chunk_received(velmora_protocol::Chunk chunk, std::string participant_identity) = 0;
  virtual void stream_trailer_received(velmora_protocol::Trailer trailer, std::string participant_identity) = 0;
};

// What the call streams are handed to: the room's call server (with the room it answers through, kept
// alive by each request task) and its call client.
struct RpcRouting {
  std::shared_ptr<rpc::RpcServer> server;
  std::shared_ptr<rpc::RpcClient> client;
  std::shared_ptr<rpc::RpcRoom> room;
};

// `manager_input` is a sender of the manager's input channel (the room's `local_data_track_tx`).
runtime::Task<void> local_data_track_task(std::shared_ptr<DataTrackEngine> engine,
                                          runtime::mpsc::Receiver<data_track::LocalDataTrackOutput> outputs,
                                          runtime::mpsc::Sender<data_track::LocalDataTrackInput> manager_input,
                                          CloseListener close);

// `manager_input` is a sender of the manager's input channel (the room's `remote_data_track_tx`).
runtime::Task<void> remote_data_track_task(std::shared_ptr<DataTrackEngine> engine,
                                           runtime::mpsc::Receiver<data_track::RemoteDataTrackOutput> outputs,
                                           runtime::mpsc::Sender<data_track::RemoteDataTrackInput> manager_input,
                                           std::shared_ptr<DataEventSink> events, CloseListener close);

// The published local data tracks for the sync state of a resumption: asks the local manager (waiting
// for room in its input channel) and turns each track of its answer into a publish response. Empty
// when the manager is gone, or has not answered within `limit`: a manager held up on its full output
// channel while the engine's recovery holds the session (so the data-track task cannot drain it) would
// otherwise hold up that recovery, which waits for the sync state.
runtime::Task<std::vector<velmora_protocol::PublishDataTrackResponse>> published_data_tracks_for_sync(
    runtime::mpsc::Sender<data_track::LocalDataTrackInput> manager_input, runtime::Duration limit);

// `manager_input` is the room's `incoming_stream_tx`.
runtime::Task<void> incoming_stream_task(runtime::mpsc::Receiver<data_stream::IncomingStreamEvent> outputs,
                                         std::shared_ptr<DataEventSink> events, CloseListener close,
                                         std::shared_ptr<data_stream::IncomingStreamHandle> manager_input,
                                         RpcRouting rpc);

runtime::Task<void> publish_data_task(data_stream::PacketRequestReceiver requests,
                                      std::shared_ptr<DataPacketPublisher> engine, CloseListener close);

// Whether a topic is one of the two call topics (compared byte for byte).
bool is_call_topic(const std::string& topic);

}  // namespace velmora::room::data_tasks
