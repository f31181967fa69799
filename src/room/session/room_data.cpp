// The room's data streams and calls: the managers made at connect, the data tasks spawned with the
// room's close signal, and the room's side of their interfaces (events, destinations, call packets).
#include "room/session/room_data.h"

#include <utility>

#include "room/data_tasks/data_tasks.h"
#include "room/e2ee/data_track_crypto.h"
#include "room/error/room_error.h"
#include "room/session/room_session.h"
#include "rtc_engine/engine_error.h"
#include "runtime/log.h"
#include "runtime/overloaded.h"
#include "runtime/thread_safety.h"

namespace velmora::room {

namespace ds = data_stream;

// The state behind RoomData: it answers the data tasks as the room's sink, call room and
// destination provider. It holds the room weakly (the room holds it).
class RoomDataState final : public data_tasks::DataEventSink,
                            public rpc::RpcRoom,
                            public ds::DestinationInfoProvider,
                            public std::enable_shared_from_this<RoomDataState> {
 public:
  // The session arrives as a weak pointer because RoomSession owns RoomData, which owns this
  // state; a strong one here would close a cycle and neither would be freed. outgoing_ and the
  // track members stay empty at this point, so the object is not complete until RoomData::start
  // has filled them.
  RoomDataState(std::weak_ptr<RoomSession> session, EventDispatcher dispatcher, ds::PacketRequestSender packets,
                std::shared_ptr<data_tasks::DataPacketPublisher> publisher,
                std::shared_ptr<ds::IncomingStreamHandle> incoming, std::shared_ptr<rpc::RpcServer> server,
                std::shared_ptr<rpc::RpcClient> client)
      : session_(std::move(session)),
        dispatcher_(std::move(dispatcher)),
        packets_(std::move(packets)),
        publisher_(std::move(publisher)),
        incoming_(std::move(incoming)),
        server_(std::move(server)),
        client_(std::move(client)) {}

  // Separate from the constructor because the provider needs a weak pointer to this state, and
  // that exists only once make_shared has returned. It must run before outgoing_streams or
  // send_text is used.
  void set_outgoing(std::shared_ptr<const ds::DestinationInfoProvider> provider) {
    outgoing_.emplace(packets_, std::move(provider));
  }

  // DataEventSink.
  void data_track_published(std::shared_ptr<data_track::RemoteDataTrack> track) override {
    // The sink methods keep no state of their own: each wraps its arguments into a room event and
    // dispatches it at once, so they work even after the session itself is gone.
    dispatcher_.dispatch(room_event::DataTrackPublished{std::move(track)});
  }
  void data_track_unpublished(std::string sid) override {
    dispatcher_.dispatch(room_event::DataTrackUnpublished{std::move(sid)});
  }
  void text_stream_opened(std::shared_ptr<ds::TextStreamReader> reader, std::string topic,
                          std::string participant_identity) override {
    // The identity comes in as a plain string and is wrapped into ParticipantIdentity here, so
    // listeners get the same identity type as in the other stream events.
    dispatcher_.dispatch(
        room_event::TextStreamOpened{std::move(reader), std::move(topic),
                                     rtc_engine::ParticipantIdentity{std::move(participant_identity)}});
  }
  void byte_stream_opened(std::shared_ptr<ds::ByteStreamReader> reader, std::string topic,
                          std::string participant_identity) override {
    dispatcher_.dispatch(
        room_event::ByteStreamOpened{std::move(reader), std::move(topic),
                                     rtc_engine::ParticipantIdentity{std::move(participant_identity)}});
  }
  void stream_chunk_received(velmora_protocol::Chunk chunk, std::string participant_identity) override {
    // Chunk and trailer events pass on the protocol messages as they were given; nothing here
    // checks that a matching stream was opened or that a listener still reads it.
    dispatcher_.dispatch(room_event::StreamChunkReceived{
        std::move(chunk), rtc_engine::ParticipantIdentity{std::move(participant_identity)}});
  }
  void stream_trailer_received(velmora_protocol::Trailer trailer, std::string participant_identity) override {
    dispatcher_.dispatch(room_event::StreamTrailerReceived{
        std::move(trailer), rtc_engine::ParticipantIdentity{std::move(participant_identity)}});
  }

  // RpcRoom. A call packet goes straight to the session as reliable data (the session fills in the
  // sender), so that a failure names the engine error behind it.
  runtime::Task<RoomResult<void>> publish_rpc_packet(velmora_protocol::DataPacket packet) override {
    // The coroutine reaches publisher_ through `this`, so whoever awaits it has to keep the state
    // alive until it ends; RoomData::publish_packet does that with a local shared pointer.
    auto publishing =
        publisher_->publish_data(std::move(packet), rtc_engine::DataPacketKind::Reliable, false);
    auto published = co_await std::move(publishing);
    if (!published) co_return RoomResult<void>::failure(RoomError::engine(published.error()));
    co_return RoomResult<void>::success();
  }
  // Dereferences the optional without a check: valid only after set_outgoing, which start calls
  // before it spawns the task that receives this state as its call room.
  ds::OutgoingStreamManager& outgoing_streams() override { return *outgoing_; }

  // DestinationInfoProvider.
  int32_t client_protocol(const std::string& identity) const override {
    // A participant that is not in the room, or a room that is already gone, gives protocol 0, so
    // the caller cannot tell these cases from a participant that reports 0 itself.
    auto participant = remote(identity);
    return participant ? participant->client_protocol() : 0;
  }
  std::vector<velmora_protocol::ClientCapability> capabilities(const std::string& identity) const override {
    // Unknown participants give an empty list, matching the 0 of client_protocol: a destination
    // that cannot be looked up counts as having no capabilities.
    auto participant = remote(identity);
    return participant ? participant->capabilities() : std::vector<velmora_protocol::ClientCapability>{};
  }
  std::vector<std::string> remote_identities() const override {
    // The room is locked only while the identities are copied out. The result is a snapshot:
    // participants may join or leave before it is used, and it is empty once the room is gone.
    std::vector<std::string> out;
    if (auto room = session_.lock()) {
      for (const auto& p : room->remote_participants()) out.push_back(p.identity().value);
    }
    return out;
  }

  // Folds two cases into none, a room that no longer exists and an identity that is not in it, so
  // client_protocol and capabilities need only one check each.
  std::optional<RemoteParticipant> remote(const std::string& identity) const {
    auto room = session_.lock();
    if (!room) return std::nullopt;
    return room->remote_participant_by_identity(identity);
  }

  // Fixed at construction.
  const std::weak_ptr<RoomSession> session_;
  const EventDispatcher dispatcher_;
  // The sending end of the channel that publish_data_task drains. outgoing_ is built over it and
  // open_stream writes to it directly, so both kinds of stream share one way out.
  const ds::PacketRequestSender packets_;
  // The publisher that publish_data_task also uses. Call packets go to it directly instead of
  // through packets_, which lets the sender await the result of its own packet.
  const std::shared_ptr<data_tasks::DataPacketPublisher> publisher_;
  // The input of the incoming stream manager, shared with incoming_stream_task;
  // RoomData::stream_input pushes the session's chunks, trailers and departures into it.
  const std::shared_ptr<ds::IncomingStreamHandle> incoming_;
  // The same server and client objects as the session's, shared rather than made anew, so a method
  // registered or a call pending there is seen from here too.
  const std::shared_ptr<rpc::RpcServer> server_;
  const std::shared_ptr<rpc::RpcClient> client_;
  // Set by start (they need the state first), before the room's data is handed out; only read afterwards.
  std::optional<ds::OutgoingStreamManager> outgoing_;
  // Owns the local manager's input: start moves it in whole, after taking the separate sender that
  // local_data_track_task needs.
  std::optional<data_track::LocalDataTrackManagerInput> local_tracks_;
  std::optional<runtime::mpsc::Sender<data_track::RemoteDataTrackInput>> remote_tracks_;
  // Never read, only held: the handle it is taken from goes out of scope when start returns, and
  // this member makes the guard last as long as the state.
  std::shared_ptr<data_track::RemoteDataTrackManagerHandle::ReleaseGuard> remote_guard_;
  // The data tasks' handles: stored by start, taken by join_tasks (the room's close).
  runtime::BlockingMutex tasks_mutex_;
  // Empty before start stores the handles and again after the first join_tasks, so a later
  // join_tasks finds nothing to wait for.
  std::vector<runtime::JoinHandle<void>> tasks_ VX_GUARDED_BY(tasks_mutex_);
};

namespace {
// The destination provider the outgoing manager keeps: the state, held weakly.
class WeakDestinations final : public ds::DestinationInfoProvider {
 public:
  // Weak because the state owns outgoing_, which keeps this provider: a strong pointer would make
  // the state own itself. Once the state is gone the methods answer with 0 or an empty list, the
  // same defaults the state gives for an unknown participant.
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

// Builds the channels and managers first, then the state that ties them together, then spawns the
// tasks, and hands out RoomData last, when every optional member of the state is filled. Nothing
// here waits, so the caller can set session->data before it spawns the room task that delivers
// engine events.
std::shared_ptr<RoomData> RoomData::start(const std::shared_ptr<RoomSession>& session,
                                          const runtime::broadcast::Sender<std::monostate>& close_tx) {
  auto created = ds::IncomingStreamManager::create(session->options.incoming_stream_limit);
  auto [packet_tx, packet_rx] = ds::create_packet_request_channel();
  auto publisher = data_tasks::data_packet_publisher(session->rtc_engine);
  auto state = std::make_shared<RoomDataState>(session, session->dispatcher, packet_tx, publisher, created.input,
                                               session->rpc_server, session->rpc_client);
  // Has to come before the tasks are spawned: incoming_stream_task gets the state as its call room
  // and may ask for outgoing_streams, which needs outgoing_ set.
  state->set_outgoing(std::make_shared<WeakDestinations>(state));

  std::vector<runtime::JoinHandle<void>> tasks;
  // The manager tasks, this one and the two for data tracks below, are given no close
  // subscription; the other four tasks get one each from close_tx.
  tasks.push_back(runtime::spawn(ds::IncomingStreamManager::task(std::move(created.manager))));
  // The state is passed twice in different roles: as the sink that turns stream events into room
  // events, and inside RpcRouting as the room through which calls send their packets.
  tasks.push_back(runtime::spawn(data_tasks::incoming_stream_task(
      std::move(created.output), state, close_tx.subscribe(), created.input,
      data_tasks::RpcRouting{session->rpc_server, session->rpc_client, state})));
  // Takes the only receiver of the packet channel, so every packet written through packets_ leaves
  // by this task.
  tasks.push_back(runtime::spawn(data_tasks::publish_data_task(std::move(packet_rx), publisher, close_tx.subscribe())));

  // Data tracks, encrypted through the room's manager when the room was given encryption options;
  // without them an encrypted frame that arrives is dropped.
  std::shared_ptr<data_track::DataTrackEncryptionProvider> encryption;
  std::shared_ptr<data_track::DataTrackDecryptionProvider> decryption;
  // Testing the manager alone is not enough, since it is made at connect even without encryption
  // options; the key provider is what shows that options were given. When the test fails both
  // providers stay null and the data track managers are created without them.
  if (session->e2ee_manager && session->e2ee_manager->key_provider()) {
    // The local identity is read once, here, and handed to the encryption provider along with the
    // manager.
    encryption = make_data_track_encryption_provider(session->e2ee_manager, session->local_participant.identity().value);
    decryption = make_data_track_decryption_provider(session->e2ee_manager);
  }
  auto local = data_track::LocalDataTrackManager::create(std::move(encryption));
  auto remote = data_track::RemoteDataTrackManager::create(std::move(decryption));
  auto engine = data_tasks::data_track_engine(session->rtc_engine);
  tasks.push_back(runtime::spawn(data_track::LocalDataTrackManager::task(std::move(local.manager))));
  tasks.push_back(runtime::spawn(data_track::RemoteDataTrackManager::task(std::move(remote.manager))));
  tasks.push_back(runtime::spawn(data_tasks::local_data_track_task(engine, std::move(local.output.receiver()),
                                                                    local.input.sender(), close_tx.subscribe())));
  // The sender for the state, the guard and the sender for the task are all taken out of the
  // handle before the next spawn moves its receiver away.
  state->remote_tracks_.emplace(remote.handle.sender());
  state->remote_guard_ = remote.handle.guard();
  auto remote_sender = remote.handle.sender();
  tasks.push_back(runtime::spawn(data_tasks::remote_data_track_task(engine, std::move(remote.handle.receiver()),
                                                                     remote_sender, state, close_tx.subscribe())));
  // Kept until after local_data_track_task has been given its sender, because this moves the whole
  // input into the state.
  state->local_tracks_.emplace(std::move(local.input));
  {
    // Stored before RoomData exists, so any join_tasks call sees the complete set of seven
    // handles.
    runtime::BlockingLock lock(state->tasks_mutex_);
    state->tasks_ = std::move(tasks);
  }
  return std::make_shared<RoomData>(std::move(state));
}

void RoomData::stream_input(ds::IncomingStreamInput input) const {
  (void)state_->incoming_->push(std::move(input));  // a manager that has ended drops it
}

// Takes the same route into the incoming manager as chunks and trailers, so the manager learns of
// the departure through its ordinary input.
void RoomData::sender_left(const std::string& identity) const {
  stream_input(ds::incoming_input::SenderLeft{identity});
}

void RoomData::serve_v1_request(rpc::V1Request request) const {
  // Detached, so a slow method handler does not hold up the caller; its handle is not in tasks_,
  // and join_tasks therefore does not wait for requests still being served.
  runtime::spawn_detached(rpc::RpcServer::handle_v1_request(state_->server_, state_, std::move(request)));
}

runtime::Task<runtime::Outcome<ds::TextStreamInfo, ds::StreamError>> RoomData::send_text(
    std::string text, ds::TextStreamOptions options) const {
  // The local copy keeps the state, and with it outgoing_, alive across the wait even if this
  // RoomData is released meanwhile.
  auto state = state_;
  auto sending = state->outgoing_->send_text(std::move(text), std::move(options));
  co_return co_await std::move(sending);
}

runtime::Task<runtime::Outcome<ds::RawStream, ds::StreamError>> RoomData::open_stream(
    ds::StreamInfo info, std::vector<std::string> destinations) const {
  // Opens the stream directly over the packet channel, without the outgoing manager: the caller
  // supplies the finished stream info and names the destinations itself.
  auto opening = ds::RawStream::open(std::move(info), std::move(destinations), std::nullopt, state_->packets_);
  co_return co_await std::move(opening);
}

runtime::Task<RoomResult<void>> RoomData::publish_packet(velmora_protocol::DataPacket packet) const {
  // Holds the state while the packet is being sent. The packet takes the path of call packets, so
  // it goes out as reliable data and a failure carries the engine's error.
  auto state = state_;
  auto publishing = state->publish_rpc_packet(std::move(packet));
  co_return co_await std::move(publishing);
}

const std::shared_ptr<rpc::RpcServer>& RoomData::rpc_server() const { return state_->server_; }
const std::shared_ptr<rpc::RpcClient>& RoomData::rpc_client() const { return state_->client_; }

// Only waits: it sends no close signal, so the room's close has to signal the tasks itself. The
// tasks are joined in the order they were spawned, and one that failed is logged without stopping
// the wait for the rest.
runtime::Task<void> RoomData::join_tasks() const {
  std::vector<runtime::JoinHandle<void>> tasks;
  {
    // The handles are moved out so that the blocking lock is released before the first co_await;
    // holding it across a wait could block a thread. The clear makes tasks_ certainly empty, which
    // a moved-from vector is not guaranteed to be.
    runtime::BlockingLock lock(state_->tasks_mutex_);
    tasks = std::move(state_->tasks_);
    state_->tasks_.clear();
  }
  for (auto& task : tasks) {
    auto joining = task.join();
    auto joined = co_await std::move(joining);
    if (!joined) VX_ERROR("velmora::room", "Tasks should not panic: " + joined.error().to_string());
  }
}

namespace {
// A signal message whose data-track content does not convert is refused whole: nothing of it reaches
// a manager, and the refusal is logged as the failed handling of that message.
void log_unconverted_signal(const data_track::Error& error) {
  VX_ERROR(kRoomTarget,
           "failed to handle signal: " + rtc_engine::EngineError::internal(error.text).debug_string());
}
}  // namespace

void RoomData::local_data_track_input(velmora::rtc_engine::LocalDataTrackInput input) const {
  namespace li = data_track::local_input;
  using Converted = std::optional<data_track::LocalDataTrackInput>;
  // None when the content does not convert (the refusal is logged).
  Converted converted = std::visit(
      runtime::Overloaded{
          [](velmora::rtc_engine::LocalDataTrackInput::SfuPublishResponse& published) -> Converted {
            // A response with info is an acceptance. Its handle then comes out of the converted
            // info and published.handle is not looked at; only the refusal path below uses that
            // field.
            if (published.info) {
              velmora_protocol::PublishDataTrackResponse response;
              response.info = std::move(published.info);
              auto accepted = data_track::sfu_publish_response_from_signal(std::move(response));
              if (!accepted) {
                log_unconverted_signal(accepted.error());
                return std::nullopt;
              }
              auto& [handle, info] = accepted.value();
              return li::SfuPublishResponse{handle, data_track::SfuPublishResult::success(std::move(info))};
            }
            // The refusal's reason gives the kind (not allowed, duplicate or invalid name, else internal
            // with the service's message).
            auto handle = data_track::Handle::from_u32(published.handle);
            // Without a usable handle the refusal cannot be matched to a pending publication, so
            // it is logged and goes no further.
            if (!handle) {
              log_unconverted_signal(data_track::Error{handle.error().text()});
              return std::nullopt;
            }
            std::optional<std::pair<data_track::Handle, data_track::PublishError>> refused;
            if (published.refusal) refused = data_track::sfu_publish_error_from_response(*published.refusal);
            // Empty both when the service sent no refusal and when the refusal did not convert.
            // Either way the publication still gets a failure, of kind Internal, instead of being
            // left without an answer.
            if (!refused) {
              data_track::PublishError error;
              error.kind = data_track::PublishError::Kind::Internal;
              error.internal = data_track::Error{"SFU rejected: no reason given"};
              refused.emplace(handle.value(), std::move(error));
            }
            // Only the error of the pair is used; the handle is the one converted from
            // published.handle above, also when the refusal names one.
            return li::SfuPublishResponse{handle.value(),
                                          data_track::SfuPublishResult::failure(std::move(refused->second))};
          },
          [](velmora::rtc_engine::LocalDataTrackInput::SfuUnpublishResponse& unpublished) -> Converted {
            // The engine passes on the bare handle, so a protocol message is rebuilt around it to
            // go through the same conversion and checks as a message from the wire.
            velmora_protocol::UnpublishDataTrackResponse response;
            response.info.emplace().pub_handle = unpublished.handle;
            auto handle = data_track::sfu_unpublish_response_from_signal(response);
            if (!handle) {
              log_unconverted_signal(handle.error());
              return std::nullopt;
            }
            return li::SfuUnpublishResponse{handle.value()};
          },
      },
      input.value);
  if (converted && state_->local_tracks_) (void)state_->local_tracks_->handle_input(std::move(*converted));
}

void RoomData::remote_data_track_input(velmora::rtc_engine::RemoteDataTrackInput input) const {
  namespace ri = data_track::remote_input;
  using Converted = std::optional<data_track::RemoteDataTrackInput>;
  // None when the content does not convert (the refusal is logged).
  Converted converted = std::visit(
      runtime::Overloaded{
          [](velmora::rtc_engine::RemoteDataTrackInput::SfuPublicationUpdates& updates) -> Converted {
            // Rebuilds the participant records that the converter expects, filling in just the
            // identity and the data tracks. For example, an update with two tracks for "a" and
            // none for "b" gives two records, and the one for "b" has an empty list: it is passed
            // on, not skipped.
            std::vector<velmora_protocol::ParticipantInfo> publishers;
            publishers.reserve(updates.updates.size());
            for (auto& [identity, infos] : updates.updates) {
              velmora_protocol::ParticipantInfo publisher;
              publisher.identity = identity;
              publisher.data_tracks = std::move(infos);
              publishers.push_back(std::move(publisher));
            }
            auto out = data_track::publication_updates_from_participants(std::move(publishers), std::nullopt);
            if (!out) {
              log_unconverted_signal(out.error());
              return std::nullopt;
            }
            return ri::SfuPublicationUpdates{std::move(out).value()};
          },
          [](velmora::rtc_engine::RemoteDataTrackInput::SfuSubscriberHandles& handles) -> Converted {
            velmora_protocol::DataTrackSubscriberHandles message;
            // Turns each handle and sid pair into a map entry: handle 3 with sid "x" becomes
            // sub_handles[3] with track_sid "x".
            for (auto& [value, sid] : handles.handles) message.sub_handles[value].track_sid = std::move(sid);
            auto mapping = data_track::subscriber_handles_from_signal(std::move(message));
            if (!mapping) {
              log_unconverted_signal(mapping.error());
              return std::nullopt;
            }
            return ri::SfuSubscriberHandles{std::move(mapping).value()};
          },
          [](velmora::rtc_engine::RemoteDataTrackInput::PacketReceived& packet) -> Converted {
            // The one input without a refusal: the packet's bytes are moved into shared storage
            // unread, and this function does not parse them.
            return ri::PacketReceived{data_track::SharedBytes(std::move(packet.packet))};
          },
      },
      input.value);
  // This is no coroutine, so the input is offered without waiting and the result of the attempt is
  // not used.
  if (converted && state_->remote_tracks_) (void)state_->remote_tracks_->try_send(std::move(*converted));
}

void RoomData::restarted() const {
  // Only queues one request with each manager and returns; the republishing itself happens later,
  // in the managers' tasks.
  if (state_->local_tracks_)
    (void)state_->local_tracks_->handle_input(data_track::local_input::RepublishTracks{});
  if (state_->remote_tracks_)
    (void)state_->remote_tracks_->try_send(data_track::remote_input::ResendSubscriptionUpdates{});
}

// Valid without a check because start fills the member before it creates RoomData. The reference
// points into the state, so the caller must keep this RoomData while using it.
const data_track::LocalDataTrackManagerInput& RoomData::local_data_tracks() const { return *state_->local_tracks_; }

void RoomSession::handle_data_stream_chunk(rtc_engine::session_event::DataStreamChunk chunk) {
  // A chunk that arrives while the room has no data part is dropped, as are trailers and call
  // requests in the handlers below.
  if (!data) return;
  // The chunk's iv is not passed on.
  data->stream_input(ds::incoming_input::StreamChunk{
      ds::ReceivedChunk{std::move(chunk.chunk.stream_id), std::move(chunk.chunk.content), chunk.chunk.chunk_index,
                        chunk.chunk.version},
      chunk.encryption_type, std::move(chunk.participant_identity)});
}

void RoomSession::handle_data_stream_trailer(rtc_engine::session_event::DataStreamTrailer trailer) {
  if (!data) return;
  data->stream_input(ds::incoming_input::StreamTrailer{
      ds::ReceivedTrailer{std::move(trailer.trailer.stream_id), std::move(trailer.trailer.reason),
                          std::move(trailer.trailer.attributes)},
      std::move(trailer.participant_identity)});
}

void RoomSession::handle_rpc_request(rtc_engine::session_event::RpcRequest request) {
  // Checked first because the identity is dereferenced below. Such a request is dropped with a
  // warning, and no error is sent back since there is no caller to address.
  if (!request.caller_identity) {
    VX_WARN("velmora::room", "Received RPC request with null caller identity");
    return;
  }
  if (!data) return;
  data->serve_v1_request(rpc::V1Request{std::move(request.caller_identity->value), std::move(request.request_id),
                                        std::move(request.method), std::move(request.payload),
                                        std::chrono::duration_cast<runtime::Duration>(request.response_timeout),
                                        request.version});
}

}  // namespace velmora::room
