// The room's data streams and calls: the managers made at connect, the data tasks spawned with the
// room's close signal, and the room's side of their interfaces (events, destinations, call packets).
#include "room/room/room_data.h"

#include <mutex>
#include <utility>

#include "room/data_tasks/data_tasks.h"
#include "room/room/room_session.h"
#include "runtime/log.h"

namespace velmora::room {

namespace ds = data_stream;

// The state behind RoomData: it answers the data tasks as the room's sink, call room and
// destination provider. It holds the room weakly (the room holds it).
class RoomDataState final : public data_tasks::DataEventSink,
                            public rpc::RpcRoom,
                            public ds::DestinationInfoProvider,
                            public std::enable_shared_from_this<RoomDataState> {
 public:
  // Leaves outgoing_ empty: its destination provider needs a weak pointer to this very object,
  // which exists only once make_shared has returned. RoomData::start completes the set-up with
  // set_outgoing.
  RoomDataState(std::weak_ptr<RoomSession> session, EventDispatcher dispatcher, ds::PacketRequestSender packets,
                std::shared_ptr<ds::IncomingStreamHandle> incoming, std::shared_ptr<rpc::RpcServer> server,
                std::shared_ptr<rpc::RpcClient> client)
      : session_(std::move(session)),
        dispatcher_(std::move(dispatcher)),
        packets_(std::move(packets)),
        incoming_(std::move(incoming)),
        server_(std::move(server)),
        client_(std::move(client)) {}

  // Must run before anything sends text or calls outgoing_streams(), since both dereference
  // outgoing_ without testing it.
  void set_outgoing(std::shared_ptr<const ds::DestinationInfoProvider> provider) {
    outgoing_.emplace(packets_, std::move(provider));
  }

  // DataEventSink.
  void data_track_published(std::shared_ptr<data_track::RemoteDataTrack> track) override {
    dispatcher_.dispatch(room_event::DataTrackPublished{std::move(track)});
  }
  void data_track_unpublished(std::string sid) override {
    dispatcher_.dispatch(room_event::DataTrackUnpublished{std::move(sid)});
  }
  // The data tasks know the sender as a plain string; this and the following sink methods wrap it
  // in a ParticipantIdentity for the event.
  void text_stream_opened(std::shared_ptr<ds::TextStreamReader> reader, std::string topic,
                          std::string participant_identity) override {
    dispatcher_.dispatch(
        room_event::TextStreamOpened{std::move(reader), std::move(topic), ParticipantIdentity{std::move(participant_identity)}});
  }
  void byte_stream_opened(std::shared_ptr<ds::ByteStreamReader> reader, std::string topic,
                          std::string participant_identity) override {
    dispatcher_.dispatch(
        room_event::ByteStreamOpened{std::move(reader), std::move(topic), ParticipantIdentity{std::move(participant_identity)}});
  }
  void stream_chunk_received(velmora_protocol::Chunk chunk, std::string participant_identity) override {
    dispatcher_.dispatch(room_event::StreamChunkReceived{std::move(chunk), ParticipantIdentity{std::move(participant_identity)}});
  }
  void stream_trailer_received(velmora_protocol::Trailer trailer, std::string participant_identity) override {
    dispatcher_.dispatch(
        room_event::StreamTrailerReceived{std::move(trailer), ParticipantIdentity{std::move(participant_identity)}});
  }

  // RpcRoom.
  runtime::Task<runtime::Outcome<void, std::string>> publish_rpc_packet(velmora_protocol::DataPacket packet) override {
    // The packet goes out through packets_, the queue whose receiving end publish_data_task holds.
    // The stream error is flattened to its text because RpcRoom reports failures as strings.
    auto sending = ds::send_packet(packets_, std::move(packet));
    auto sent = co_await std::move(sending);
    if (!sent) co_return runtime::Outcome<void, std::string>::failure(sent.error().to_string());
    co_return runtime::Outcome<void, std::string>::success();
  }
  // The reference points into this state, so whoever uses it must keep the state alive meanwhile.
  ds::OutgoingStreamManager& outgoing_streams() override { return *outgoing_; }

  // DestinationInfoProvider.
  int32_t client_protocol(const std::string& identity) const override {
    // An unknown identity and a room that is already gone both give 0, so a caller cannot tell
    // them from a participant whose protocol is 0.
    auto participant = remote(identity);
    return participant ? participant->client_protocol() : 0;
  }
  std::vector<velmora_protocol::ClientCapability> capabilities(const std::string& identity) const override {
    auto participant = remote(identity);
    return participant ? participant->capabilities() : std::vector<velmora_protocol::ClientCapability>{};
  }
  std::vector<std::string> remote_identities() const override {
    std::vector<std::string> out;
    // A room that is gone yields an empty list, the same answer as a room without remote
    // participants.
    if (auto room = session_.lock()) {
      for (const auto& p : room->remote_participants()) out.push_back(p.identity().value);
    }
    return out;
  }

  // Shared lookup for the two queries above. The strong reference to the room lasts only for this
  // call, so a query does not prolong the room's life afterwards.
  std::optional<RemoteParticipant> remote(const std::string& identity) const {
    auto room = session_.lock();
    if (!room) return std::nullopt;
    return room->remote_participant_by_identity(identity);
  }

  std::weak_ptr<RoomSession> session_;
  // A copy of its own, so the sink methods can dispatch without locking the room.
  EventDispatcher dispatcher_;
  // Copied into the outgoing manager and used directly by open_stream and publish_rpc_packet, so
  // their packets all feed the one publishing task.
  ds::PacketRequestSender packets_;
  std::shared_ptr<ds::IncomingStreamHandle> incoming_;
  std::shared_ptr<rpc::RpcServer> server_;
  std::shared_ptr<rpc::RpcClient> client_;
  std::optional<ds::OutgoingStreamManager> outgoing_;
  // Guards tasks_ alone: start stores the handles under it and join_tasks takes them out.
  std::mutex tasks_mutex_;
  std::vector<runtime::JoinHandle<void>> tasks_;
};

namespace {
// The destination provider the outgoing manager keeps: the state, held weakly.
class WeakDestinations final : public ds::DestinationInfoProvider {
 public:
  // Weak because the state owns outgoing_, which is given this provider; a strong pointer would
  // close a ring and the state would never be freed.
  explicit WeakDestinations(std::weak_ptr<RoomDataState> state) : state_(std::move(state)) {}
  int32_t client_protocol(const std::string& identity) const override {
    auto s = state_.lock();
    return s ? s->client_protocol(identity) : 0;
  }
  std::vector<velmora_protocol::ClientCapability> capabilities(const std::string& identity) const override {
    auto s = state_.lock();
    return s ? s->capabilities(identity) : std::vector<velmora_protocol::ClientCapability>{};
  }
  std::vector<std::string> remote_identities() const override {
    auto s = state_.lock();
    return s ? s->remote_identities() : std::vector<std::string>{};
  }

 private:
  std::weak_ptr<RoomDataState> state_;
};
}  // namespace

// Wires the parts together: the incoming manager's output feeds incoming_stream_task, its input is
// kept by the state for stream_input, and the packet channel ends in publish_data_task. The
// session's RPC server and client must be set beforehand, as they are copied here.
std::shared_ptr<RoomData> RoomData::start(const std::shared_ptr<RoomSession>& session,
                                          const runtime::broadcast::Sender<std::monostate>& close_tx) {
  auto created = ds::IncomingStreamManager::create(session->options.incoming_stream_limit);
  auto [packet_tx, packet_rx] = ds::create_packet_request_channel();
  auto state = std::make_shared<RoomDataState>(session, session->dispatcher, packet_tx, created.input,
                                               session->rpc_server, session->rpc_client);
  // Has to come before the tasks are spawned: incoming_stream_task receives the state as its call
  // room and may ask for the outgoing streams as soon as it runs.
  state->set_outgoing(std::make_shared<WeakDestinations>(state));

  std::vector<runtime::JoinHandle<void>> tasks;
  tasks.push_back(runtime::spawn(ds::IncomingStreamManager::task(std::move(created.manager))));
  // This task and the publishing one each get their own close receiver; the manager's task above
  // gets none.
  tasks.push_back(runtime::spawn(data_tasks::incoming_stream_task(
      std::move(created.output), state, close_tx.subscribe(), created.input,
      data_tasks::RpcRouting{session->rpc_server, session->rpc_client, state})));
  tasks.push_back(runtime::spawn(data_tasks::publish_data_task(
      std::move(packet_rx), data_tasks::data_packet_publisher(session->rtc_engine), close_tx.subscribe())));
  {
    std::lock_guard lock(state->tasks_mutex_);
    state->tasks_ = std::move(tasks);
  }
  return std::make_shared<RoomData>(std::move(state));
}

// Common entry for chunks, trailers and departures. It returns nothing, so the caller does not
// learn whether the input was taken.
void RoomData::stream_input(ds::IncomingStreamInput input) const {
  (void)state_->incoming_->push(std::move(input));  // a manager that has ended drops it
}

void RoomData::sender_left(const std::string& identity) const {
  stream_input(ds::incoming_input::SenderLeft{identity});
}

// The call runs detached and is not recorded in tasks_, so join_tasks does not wait for it. It is
// handed the server and the state as shared pointers, not this RoomData.
void RoomData::serve_v1_request(rpc::V1Request request) const {
  runtime::spawn_detached(rpc::RpcServer::handle_v1_request(state_->server_, state_, std::move(request)));
}

runtime::Task<runtime::Outcome<ds::TextStreamInfo, ds::StreamError>> RoomData::send_text(
    std::string text, ds::TextStreamOptions options) const {
  // The copy lives in the coroutine's frame and keeps outgoing_ alive during the wait, even if
  // this RoomData is destroyed meanwhile.
  auto state = state_;
  auto sending = state->outgoing_->send_text(std::move(text), std::move(options));
  co_return co_await std::move(sending);
}

runtime::Task<runtime::Outcome<ds::RawStream, ds::StreamError>> RoomData::open_stream(
    ds::StreamInfo info, std::vector<std::string> destinations) const {
  // Bypasses the outgoing manager and opens the stream straight on the packet queue that manager
  // also uses.
  auto opening = ds::RawStream::open(std::move(info), std::move(destinations), std::nullopt, state_->packets_);
  co_return co_await std::move(opening);
}

// Shares the RPC packet path, so a failure comes back as the same error text.
runtime::Task<runtime::Outcome<void, std::string>> RoomData::publish_packet(velmora_protocol::DataPacket packet) const {
  auto state = state_;
  auto publishing = state->publish_rpc_packet(std::move(packet));
  co_return co_await std::move(publishing);
}

// Both accessors return references into the state; copy the pointer to hold on to it for longer.
const std::shared_ptr<rpc::RpcServer>& RoomData::rpc_server() const { return state_->server_; }
const std::shared_ptr<rpc::RpcClient>& RoomData::rpc_client() const { return state_->client_; }

// Waits without a time limit, so the close signal should be sent first. The handles are taken out
// under the lock and awaited outside it: the first call gets all three, a second finds none and
// returns at once, even if the first is still waiting.
runtime::Task<void> RoomData::join_tasks() const {
  std::vector<runtime::JoinHandle<void>> tasks;
  {
    std::lock_guard lock(state_->tasks_mutex_);
    tasks = std::move(state_->tasks_);
    // Move assignment leaves the source vector in an unspecified state; clearing it makes sure
    // that no handle is joined twice.
    state_->tasks_.clear();
  }
  for (auto& task : tasks) {
    auto joining = task.join();
    auto joined = co_await std::move(joining);
    // A failed task is only logged, so the remaining ones are still joined.
    if (!joined) VX_ERROR("velmora::room", "Tasks should not panic: " + joined.error().to_string());
  }
}

void RoomSession::handle_data_stream_chunk(session_event::DataStreamChunk chunk) {
  // Chunks that arrive while there is no RoomData are dropped without a log line.
  if (!data) return;
  // The chunk's iv is not passed on.
  data->stream_input(ds::incoming_input::StreamChunk{
      ds::ReceivedChunk{std::move(chunk.chunk.stream_id), std::move(chunk.chunk.content), chunk.chunk.chunk_index,
                        chunk.chunk.version},
      chunk.encryption_type, std::move(chunk.participant_identity)});
}

void RoomSession::handle_data_stream_trailer(session_event::DataStreamTrailer trailer) {
  if (!data) return;
  data->stream_input(ds::incoming_input::StreamTrailer{
      ds::ReceivedTrailer{std::move(trailer.trailer.stream_id), std::move(trailer.trailer.reason),
                          std::move(trailer.trailer.attributes)},
      std::move(trailer.participant_identity)});
}

void RoomSession::handle_rpc_request(session_event::RpcRequest request) {
  // Tested before `data`, so the warning appears even when there is nothing to serve the request;
  // the identity is dereferenced below.
  if (!request.caller_identity) {
    VX_WARN("velmora::room", "Received RPC request with null caller identity");
    return;
  }
  if (!data) return;
  // The cast truncates toward zero if the runtime's duration has a coarser unit than the request's
  // timeout.
  data->serve_v1_request(rpc::V1Request{std::move(request.caller_identity->value), std::move(request.request_id),
                                        std::move(request.method), std::move(request.payload),
                                        std::chrono::duration_cast<runtime::Duration>(request.response_timeout),
                                        request.version});
}

}  // namespace velmora::room
