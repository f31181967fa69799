#include "room/data_tasks/data_tasks.h"

#include <random>
#include <utility>

#include "data/data_track/info.h"
#include "rtc_engine/rtc_session.h"
#include "runtime/log.h"
#include "runtime/oneshot.h"
#include "runtime/overloaded.h"
#include "runtime/select.h"

namespace velmora::room::data_tasks {

namespace vp = velmora_protocol;
namespace sr = velmora_protocol::signal_request;
namespace ds = data_stream;
namespace dt = data_track;

namespace {

constexpr const char* kSessionTarget = "velmora::rtc_engine::rtc_session";

// The guard of a real engine with the RtcSession under it.
class EngineGuardedSession final : public GuardedDataTrackSession {
 public:
  explicit EngineGuardedSession(rtc_engine::SessionGuard guard) : guard_(std::move(guard)) {}

  runtime::Task<rtc_engine::EngineResult<void>> ensure_data_track_publisher() override {
    auto rtc = guard_.session() ? guard_.session()->rtc_session() : nullptr;
    if (!rtc)
      co_return rtc_engine::EngineResult<void>::failure(
          rtc_engine::EngineError::internal("session has no data channels"));
    co_return co_await rtc->inner()->ensure_publisher_connected(rtc->inner()->data_track_dc);
  }
  void queue_data_track_frame(std::vector<std::vector<uint8_t>> packets) override {
    auto rtc = guard_.session() ? guard_.session()->rtc_session() : nullptr;
    if (rtc) rtc->inner()->queue_data_track_frame(std::move(packets));
  }
  runtime::Task<void> send_signal(vp::signal_request::Message request) override {
    if (guard_.session()) co_await guard_.session()->send_request(std::move(request));
  }

 private:
  rtc_engine::SessionGuard guard_;
};

class EngineDataTrackEngine final : public DataTrackEngine {
 public:
  explicit EngineDataTrackEngine(rtc_engine::RtcEngine engine) : engine_(std::move(engine)) {}
  runtime::Task<std::unique_ptr<GuardedDataTrackSession>> guarded_session() override {
    auto guard = co_await engine_.session_guard();
    if (!guard) co_return nullptr;
    co_return std::make_unique<EngineGuardedSession>(std::move(guard).value());
  }

 private:
  rtc_engine::RtcEngine engine_;
};

class EnginePacketPublisher final : public DataPacketPublisher {
 public:
  explicit EnginePacketPublisher(rtc_engine::RtcEngine engine) : engine_(std::move(engine)) {}
  runtime::Task<rtc_engine::EngineResult<void>> publish_data(vp::DataPacket packet,
                                                             rtc_engine::DataPacketKind kind,
                                                             bool identity_present) override {
    return engine_.publish_data(std::move(packet), kind, identity_present);
  }

 private:
  rtc_engine::RtcEngine engine_;
};

// (Requests are built into named values before they are awaited: g++ 12 destroys aggregate temporaries
// of a co_await expression twice.)

// The local outputs that go to the service, each under the session guard that the caller holds.
runtime::Task<void> publish_data_track(GuardedDataTrackSession& session, dt::local_output::SfuPublishRequest publish) {
  if (auto ready = co_await session.ensure_data_track_publisher(); !ready)
    VX_ERROR(kSessionTarget, "Failed to open data track publish transport: " + ready.error().to_string());
  sr::Message request = sr::PublishDataTrack{dt::publish_request_from_output(publish)};
  co_await session.send_signal(std::move(request));
}

runtime::Task<void> unpublish_data_track(GuardedDataTrackSession& session,
                                         dt::local_output::SfuUnpublishRequest unpublish) {
  vp::UnpublishDataTrackRequest unpublish_request;
  unpublish_request.pub_handle = unpublish.handle.value();
  sr::Message request = sr::UnpublishDataTrack{std::move(unpublish_request)};
  co_await session.send_signal(std::move(request));
}

// One local output, handled to the end under the session guard.
runtime::Task<void> handle_local_output(DataTrackEngine& engine, dt::LocalDataTrackOutput output) {
  auto session = co_await engine.guarded_session();
  if (!session) co_return;  // the engine is closed: dropped without a word
  auto handling = std::visit(
      runtime::Overloaded{
          [&](dt::local_output::SfuPublishRequest& publish) {
            return publish_data_track(*session, std::move(publish));
          },
          [&](dt::local_output::SfuUnpublishRequest& unpublish) {
            return unpublish_data_track(*session, std::move(unpublish));
          },
          [&](dt::local_output::PacketsAvailable& frame) {
            session->queue_data_track_frame(std::move(frame.packets));
            return runtime::ready();
          },
      },
      output);
  co_await std::move(handling);
}

runtime::Task<void> update_data_subscription(DataTrackEngine& engine, dt::remote_output::SfuUpdateSubscription update) {
  auto session = co_await engine.guarded_session();
  if (!session) co_return;
  vp::UpdateDataSubscription subscription;
  subscription.updates.push_back(vp::DataSubscriptionUpdate{update.sid.text(), update.subscribe, std::nullopt});
  sr::Message request = sr::UpdateDataSubscription{std::move(subscription)};
  co_await session->send_signal(std::move(request));
}

runtime::Task<void> handle_remote_output(DataTrackEngine& engine, DataEventSink& events,
                                         dt::RemoteDataTrackOutput output) {
  auto handling = std::visit(
      runtime::Overloaded{
          [&](dt::remote_output::SfuUpdateSubscription& update) {
            return update_data_subscription(engine, std::move(update));
          },
          [&](dt::remote_output::PublicationAdded& added) {
            events.data_track_published(std::make_shared<dt::RemoteDataTrack>(std::move(added.track)));
            return runtime::ready();
          },
          [&](dt::remote_output::PublicationRemoved& removed) {
            events.data_track_unpublished(removed.sid.text());
            return runtime::ready();
          },
      },
      output);
  co_await std::move(handling);
}

// What one pass of a task's loop waits for: the close signal, or the next input (none once the input
// channel is closed and drained).
struct CloseSignalled {};
template <class T>
using Next = std::variant<CloseSignalled, std::optional<T>>;
// The input a pass took, when the close was not signalled.
template <class T>
std::optional<T>& taken_input(Next<T>& next) {
  return std::get<std::optional<T>>(next);
}

// The branches of the selects below: the close signal or the next input; the Shutdown's send or the
// manager's next output.
inline constexpr std::size_t kCloseBranch = 0;
inline constexpr std::size_t kInputBranch = 1;
inline constexpr std::size_t kOutputBranch = 1;

bool coin() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1) != 0;
}

// Whether the close signal is there now: a value, a lag and a gone sender all count.
bool close_pending(CloseListener& close) {
  auto r = close.try_recv();
  auto* error = std::get_if<runtime::broadcast::RecvError>(&r);
  return !error || error->kind != runtime::broadcast::RecvError::Kind::Empty;
}
template <class T>
std::optional<Next<T>> input_pending(runtime::mpsc::Receiver<T>& inputs) {
  auto r = inputs.try_recv();
  if (auto* input = std::get_if<T>(&r)) return Next<T>(std::optional<T>(std::move(*input)));
  if (std::get<runtime::mpsc::TryRecvError>(r) == runtime::mpsc::TryRecvError::Disconnected)
    return Next<T>(std::optional<T>());
  return std::nullopt;
}

// Waits for whichever comes first, the two looked at in a random order on every pass. What is ready
// already is taken here without a race: a select whose two branches are both ready when it starts
// drops the losing branch's value, which would lose an input or the close signal.
template <class T>
runtime::Task<Next<T>> next_or_close(CloseListener& close, runtime::mpsc::Receiver<T>& inputs, bool inputs_open) {
  if (coin()) {
    if (close_pending(close)) co_return CloseSignalled{};
    if (inputs_open)
      if (auto ready = input_pending(inputs)) co_return std::move(*ready);
  } else {
    if (inputs_open)
      if (auto ready = input_pending(inputs)) co_return std::move(*ready);
    if (close_pending(close)) co_return CloseSignalled{};
  }
  auto selected = co_await runtime::select(close.recv(), runtime::branch_if(inputs_open, inputs.recv()));
  if (selected.index() == kCloseBranch) co_return CloseSignalled{};
  co_return Next<T>(std::move(selected.template get<kInputBranch>()));
}

// Puts `value` into the channel, waiting for room, and marks `sent` once it is in (or the channel
// has closed): a select may cancel this wait, and then nothing was sent.
template <class In>
runtime::Task<void> send_marked(const runtime::mpsc::Sender<In>& input, In value, bool& sent) {
  (void)co_await input.send(std::move(value));
  sent = true;
}

// Hands a data-track manager its Shutdown at close. The manager may be held up on its full output
// channel, which only this task drains, with its input channel full as well; an offer without waiting
// would then be lost and the manager would never end. So the Shutdown waits for room, and what the
// manager outputs meanwhile is taken and dropped (the room is closing), until the Shutdown is in or
// the manager has gone.
template <class Shutdown, class In, class Out>
runtime::Task<void> shut_manager_down(const runtime::mpsc::Sender<In>& input, runtime::mpsc::Receiver<Out>& outputs) {
  bool sent = false;
  bool outputs_open = true;
  while (!sent) {
    In shutdown{Shutdown{}};
    auto sending = send_marked(input, std::move(shutdown), sent);
    auto selected = co_await runtime::select(std::move(sending), runtime::branch_if(outputs_open, outputs.recv()));
    if (selected.index() == kOutputBranch && !selected.template get<kOutputBranch>()) outputs_open = false;
  }
}

bool on_call_topic(const std::optional<std::string>& topic) { return topic && is_call_topic(*topic); }

void route_incoming(ds::IncomingStreamEvent item, DataEventSink& events, const RpcRouting& rpc) {
  std::visit(
      runtime::Overloaded{
          [&](ds::incoming_event::TextStreamOpened& opened) {
            std::string topic = opened.reader.info().topic;
            if (topic == rpc::kRequestTopic) {
              runtime::spawn_detached(rpc::RpcServer::handle_v2_request_stream(
                  rpc.server, rpc.room, std::move(opened.reader), std::move(opened.sender_identity)));
            } else if (topic == rpc::kResponseTopic) {
              runtime::spawn_detached(rpc::RpcClient::handle_v2_response_stream(rpc.client, std::move(opened.reader)));
            } else {
              events.text_stream_opened(std::make_shared<ds::TextStreamReader>(std::move(opened.reader)),
                                        std::move(topic), std::move(opened.sender_identity));
            }
          },
          [&](ds::incoming_event::ByteStreamOpened& opened) {
            std::string topic = opened.reader.info().topic;
            if (is_call_topic(topic)) return;  // the reader is released, nothing is said
            events.byte_stream_opened(std::make_shared<ds::ByteStreamReader>(std::move(opened.reader)),
                                      std::move(topic), std::move(opened.sender_identity));
          },
          [&](ds::incoming_event::ChunkReceived& received) {
            if (on_call_topic(received.topic)) return;
            auto& c = received.chunk;
            vp::Chunk chunk;
            chunk.stream_id = std::move(c.stream_id);
            chunk.chunk_index = c.chunk_index;
            chunk.content = std::move(c.content);
            chunk.version = c.version;
            chunk.iv = vp::Bytes{};
            events.stream_chunk_received(std::move(chunk), std::move(received.sender_identity));
          },
          [&](ds::incoming_event::TrailerReceived& received) {
            if (on_call_topic(received.topic)) return;
            auto& t = received.trailer;
            vp::Trailer trailer;
            trailer.stream_id = std::move(t.stream_id);
            trailer.reason = std::move(t.reason);
            trailer.attributes = std::move(t.attributes);
            events.stream_trailer_received(std::move(trailer), std::move(received.sender_identity));
          },
      },
      item);
}

}  // namespace

bool is_call_topic(const std::string& topic) { return topic == rpc::kRequestTopic || topic == rpc::kResponseTopic; }

std::shared_ptr<DataTrackEngine> data_track_engine(rtc_engine::RtcEngine engine) {
  return std::make_shared<EngineDataTrackEngine>(std::move(engine));
}
std::shared_ptr<DataPacketPublisher> data_packet_publisher(rtc_engine::RtcEngine engine) {
  return std::make_shared<EnginePacketPublisher>(std::move(engine));
}

runtime::Task<void> local_data_track_task(std::shared_ptr<DataTrackEngine> engine,
                                          runtime::mpsc::Receiver<dt::LocalDataTrackOutput> outputs,
                                          runtime::mpsc::Sender<dt::LocalDataTrackInput> manager_input,
                                          CloseListener close) {
  for (;;) {
    auto next = co_await next_or_close(close, outputs, true);
    if (std::holds_alternative<CloseSignalled>(next)) {
      co_await shut_manager_down<dt::local_input::Shutdown>(manager_input, outputs);
      co_return;
    }
    auto& output = taken_input(next);
    if (!output) co_return;  // the manager has ended
    co_await handle_local_output(*engine, std::move(*output));
  }
}

runtime::Task<void> remote_data_track_task(std::shared_ptr<DataTrackEngine> engine,
                                           runtime::mpsc::Receiver<dt::RemoteDataTrackOutput> outputs,
                                           runtime::mpsc::Sender<dt::RemoteDataTrackInput> manager_input,
                                           std::shared_ptr<DataEventSink> events, CloseListener close) {
  for (;;) {
    auto next = co_await next_or_close(close, outputs, true);
    if (std::holds_alternative<CloseSignalled>(next)) {
      co_await shut_manager_down<dt::remote_input::Shutdown>(manager_input, outputs);
      co_return;
    }
    auto& output = taken_input(next);
    if (!output) co_return;
    co_await handle_remote_output(*engine, *events, std::move(*output));
  }
}

namespace {
using PublishedInfos = std::vector<std::shared_ptr<dt::DataTrackInfo>>;

runtime::Task<PublishedInfos> query_published(runtime::mpsc::Sender<dt::LocalDataTrackInput> manager_input) {
  auto [tx, rx] = runtime::oneshot::channel<PublishedInfos>();
  auto sending = manager_input.send(dt::local_input::QueryPublished{std::move(tx)});
  if (co_await std::move(sending)) co_return PublishedInfos{};  // the manager has ended
  auto answer = co_await rx.recv();
  if (!answer) co_return PublishedInfos{};  // it went without answering
  co_return std::move(*answer);
}
}  // namespace

runtime::Task<std::vector<vp::PublishDataTrackResponse>> published_data_tracks_for_sync(
    runtime::mpsc::Sender<dt::LocalDataTrackInput> manager_input, runtime::Duration limit) {
  auto answered = co_await runtime::timeout(limit, query_published(std::move(manager_input)));
  std::vector<vp::PublishDataTrackResponse> out;
  if (!answered.ok()) {
    VX_WARN("velmora::room",
            "the sync state lists no data tracks: the data-track manager did not answer in time");
    co_return out;
  }
  for (const auto& info : answered.value()) {
    vp::PublishDataTrackResponse response;
    response.info = dt::published_track_for_sync(*info);
    out.push_back(std::move(response));
  }
  co_return out;
}

runtime::Task<void> incoming_stream_task(runtime::mpsc::Receiver<ds::IncomingStreamEvent> outputs,
                                         std::shared_ptr<DataEventSink> events, CloseListener close,
                                         std::shared_ptr<ds::IncomingStreamHandle> manager_input, RpcRouting rpc) {
  bool outputs_open = true;
  for (;;) {
    auto next = co_await next_or_close(close, outputs, outputs_open);
    if (std::holds_alternative<CloseSignalled>(next)) {
      (void)manager_input->push(ds::incoming_input::Close{});
      co_return;
    }
    auto& item = taken_input(next);
    if (!item) {
      outputs_open = false;  // from now on only the close signal is awaited
      continue;
    }
    route_incoming(std::move(*item), *events, rpc);
  }
}

runtime::Task<void> publish_data_task(ds::PacketRequestReceiver requests, std::shared_ptr<DataPacketPublisher> engine,
                                      CloseListener close) {
  bool requests_open = true;
  for (;;) {
    auto next = co_await next_or_close(close, requests, requests_open);
    if (std::holds_alternative<CloseSignalled>(next)) co_return;  // requests still queued go unanswered with the receiver
    auto& request = taken_input(next);
    if (!request) {
      requests_open = false;
      continue;
    }
    const bool identity_present = !request->packet.participant_identity.empty();
    auto published = co_await engine->publish_data(std::move(request->packet),
                                                   rtc_engine::DataPacketKind::Reliable, identity_present);
    // A requester that gave up no longer waits: its answer is dropped.
    (void)request->reply.send(ds::PacketReply{published.ok()});
  }
}

}  // namespace velmora::room::data_tasks
