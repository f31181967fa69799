// Calls between two participants in one process: each has a call server and client, its own stream
// managers, and a stand-in room that carries packets to the other; plus the client's answer handling
// and time-outs against a scripted room, and the error and attribute rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>

#include "data/data_stream/incoming.h"
#include "data/data_stream/outgoing.h"
#include "room/rpc/rpc_client.h"
#include "room/rpc/rpc_error.h"
#include "room/rpc/rpc_server.h"
#include "runtime/log_capture.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace velmora::room::rpc {
namespace {

namespace ds = velmora::data_stream;
using runtime::Task;
using PublishResult = RoomResult<void>;

// The application's side of a call, which this client leaves to its users: a version 1 request
// whose caller waits 7 s for the acknowledgement, then the rest of its response timeout. The two
// time-outs answer with codes of this test's own.
constexpr runtime::Duration kAckTimeout = std::chrono::milliseconds(7000);

// What one call needs. response_timeout covers the whole call, counted from just before the
// request is built, so time spent sending and waiting for the acknowledgement is taken off the
// wait for the answer.
struct PerformRpcParams {
  std::string destination_identity;
  std::string method;
  std::string payload;
  runtime::Duration response_timeout = kDefaultResponseTimeout;
};

// The counter is not reset between tests, so each id is new within the process and a late answer
// to one call cannot match another.
std::string random_request_id() {
  static uint64_t next = 0;
  return "call-" + std::to_string(++next);
}

// Makes one call: registers the id, publishes the request, waits for the acknowledgement, then for
// the answer. Failures come back as an RpcResult with code 1505 (not sent), 1501 (no
// acknowledgement) or 1502 (no answer).
Task<RpcResult> perform_rpc(std::shared_ptr<RpcClient> client, std::shared_ptr<RpcRoom> room, PerformRpcParams params) {
  const std::string id = random_request_id();
  // Registration has to come before publishing: ScriptedRoom acknowledges and answers from inside
  // publish_rpc_packet, and the client treats an id it does not know as unexpected.
  auto call = client->register_call(id);
  const auto started = runtime::Instant::now();
  vp::RpcRequest request;
  request.id = id;
  request.method = std::move(params.method);
  request.payload = std::move(params.payload);
  const auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(params.response_timeout).count();
  // The field is 32 bits wide. Clamping before the cast sends 0 for a negative timeout and
  // 4294967295 for one that is too long, where a bare cast would wrap around.
  request.response_timeout_ms = static_cast<uint32_t>(std::clamp<int64_t>(timeout_ms, 0, UINT32_MAX));
  request.version = kPacketVersion;
  auto packet = rpc_packet(vp::data_packet::RpcRequest{std::move(request)}, std::move(params.destination_identity));
  auto sent = co_await room->publish_rpc_packet(std::move(packet));
  if (!sent.ok()) {
    // No answer can come for a request that was not sent, so both waiting entries are dropped
    // here; the tests check that none is left pending.
    client->forget_call(id);
    co_return RpcResult::failure(RpcError::built_in(kSendFailed, sent.error().debug_string()));
  }
  auto acked = co_await runtime::timeout(kAckTimeout, call.ack.recv());
  if (!acked.ok()) {
    // An answer that came before its acknowledgement still counts.
    auto early = call.response.try_recv();
    // The possible answer was taken out with try_recv, which does not wait, before the call is
    // forgotten. After this the client no longer knows the id, so a later answer counts as
    // unexpected.
    client->forget_call(id);
    if (auto* r = std::get_if<RpcResult>(&early)) co_return std::move(*r);
    co_return RpcResult::failure(RpcError::truncated(1501, "Connection timeout", std::nullopt));
  }
  const auto spent = runtime::Instant::now().duration_since(started);
  // With a 10 s timeout and an acknowledgement after 4 s, 6 s are left. If more time was spent
  // than allowed, the wait is zero and not a negative duration.
  const auto left = params.response_timeout > spent ? params.response_timeout - spent : runtime::Duration::zero();
  auto answer = co_await runtime::timeout(left, call.response.recv());
  // Two outcomes end up as 1502: the time ran out, or the channel closed without delivering an
  // answer.
  if (!answer.ok() || !answer.value()) {
    client->forget_call(id);
    co_return RpcResult::failure(RpcError::truncated(1502, "Response timeout", std::nullopt));
  }
  // No forget_call is needed on this path: the acknowledgement and the answer have both been
  // handled, and the tests find no pending entry afterwards.
  co_return std::move(*std::move(answer).value());
}

// The clock starts paused and everything runs on one thread, so tests can wait through long
// time-outs and compare elapsed time for equality, with no tolerance.
std::unique_ptr<runtime::Runtime> paused_runtime() {
  auto r = runtime::Runtime::Builder::current_thread().start_paused(true).build();
  EXPECT_TRUE(r.ok()) << r.error;
  return std::move(r.runtime);
}

// Tells the outgoing streams that whoever they ask about speaks protocol 2 and can inflate raw
// deflate, while listing no remote identities. Senders here therefore name their destination
// themselves.
struct NoRemotes : ds::DestinationInfoProvider {
  int32_t client_protocol(const std::string&) const override { return 2; }
  std::vector<vp::ClientCapability> capabilities(const std::string&) const override {
    return {vp::ClientCapability::CapCompressionDeflateRaw};
  }
  std::vector<std::string> remote_identities() const override { return {}; }
};

// One participant: its call server and client and stream managers; what it publishes reaches `other`
// with its identity, as the room service forwards data packets.
struct Participant : RpcRoom, std::enable_shared_from_this<Participant> {
  std::string identity;
  // Weak because the two participants point at each other; shared pointers both ways would keep
  // both alive for good.
  std::weak_ptr<Participant> other;
  std::shared_ptr<RpcServer> server = std::make_shared<RpcServer>();
  std::shared_ptr<RpcClient> client = std::make_shared<RpcClient>();
  std::optional<ds::PacketRequestReceiver> packet_receiver;  // (before the sender: make_channel fills it)
  ds::PacketRequestSender packet_sender;
  std::optional<ds::OutgoingStreamManager> outgoing;
  std::shared_ptr<ds::IncomingStreamHandle> incoming;
  std::optional<runtime::mpsc::Receiver<ds::IncomingStreamEvent>> events;
  std::optional<ds::IncomingStreamManager> manager;
  std::vector<vp::DataPacket> received;                    // call packets that arrived here
  std::vector<std::pair<std::string, std::string>> answer_streams;  // request id, text (when kept here)
  bool keep_answer_streams = false;
  // Makes publish_rpc_packet fail. Streams do not pass through that method, so they still reach
  // the other side.
  bool publish_fails = false;

  // The outgoing manager needs packet_sender, which the initializer list has already filled. The
  // incoming side comes as three parts: the input that receive() pushes to, the events that
  // route_streams reads, and the manager that start() hands to its task.
  explicit Participant(std::string id) : identity(std::move(id)), packet_sender(make_channel()) {
    outgoing.emplace(packet_sender, std::make_shared<NoRemotes>());
    auto created = ds::IncomingStreamManager::create(std::nullopt);
    incoming = std::move(created.input);
    events.emplace(std::move(created.output));
    manager.emplace(std::move(created.manager));
  }
  ds::PacketRequestSender make_channel() {
    auto ch = ds::create_packet_request_channel();
    packet_receiver.emplace(std::move(ch.second));
    return std::move(ch.first);
  }

  Task<PublishResult> publish_rpc_packet(vp::DataPacket packet) override {
    if (publish_fails) {
      co_return PublishResult::failure(
          RoomError::engine(rtc_engine::EngineError::internal("data channel closed")));
    }
    // The packet is delivered by a direct call before this coroutine finishes. If the other
    // participant is gone, the packet is dropped and success is still reported.
    if (auto o = other.lock()) o->receive(std::move(packet), identity);
    co_return PublishResult::success();
  }
  ds::OutgoingStreamManager& outgoing_streams() override { return *outgoing; }

  // Sorts an arriving packet by its kind: requests go to the server, acknowledgements and
  // responses to the client, stream parts to the incoming manager.
  void receive(vp::DataPacket p, const std::string& from) {
    auto self = shared_from_this();
    if (auto* r = std::get_if<vp::data_packet::RpcRequest>(&p.value)) {
      const auto& q = r->value;
      V1Request request{from, q.id, q.method, q.payload, std::chrono::milliseconds(q.response_timeout_ms), q.version};
      // Spawned and not awaited, because receive() runs inside the sender's own publish. Waiting
      // for the handler here would hold up the sender until the method had finished.
      runtime::spawn_detached(RpcServer::handle_v1_request(server, self, std::move(request)));
    } else if (auto* a = std::get_if<vp::data_packet::RpcAck>(&p.value)) {
      // Acknowledgements and responses are recorded in order of arrival, requests and stream parts
      // are not. Tests rely on this when they expect the acknowledgement at index 0 and an error
      // packet at index 1.
      received.push_back(p);
      client->handle_ack(a->value.request_id);
    } else if (auto* s = std::get_if<vp::data_packet::RpcResponse>(&p.value)) {
      received.push_back(p);
      auto& v = s->value;
      // Both stay empty when the response carries neither alternative; the client turns that into
      // a success with an empty payload.
      std::optional<std::string> payload;
      std::optional<vp::RpcError> error;
      if (auto* pl = std::get_if<vp::rpc_response::Payload>(&v.value)) payload = pl->value;
      if (auto* e = std::get_if<vp::rpc_response::Error>(&v.value)) error = e->value;
      client->handle_response(v.request_id, payload, error);
    } else if (auto* h = std::get_if<vp::data_packet::StreamHeader>(&p.value)) {
      (void)incoming->push(ds::incoming_input::StreamHeader{ds::StreamInfo::from_header(h->value),
                                                            ds::EncryptionType::None, from});
    } else if (auto* c = std::get_if<vp::data_packet::StreamChunk>(&p.value)) {
      auto& v = c->value;
      (void)incoming->push(ds::incoming_input::StreamChunk{
          ds::ReceivedChunk{v.stream_id, v.content, v.chunk_index, v.version}, ds::EncryptionType::None, from});
    } else if (auto* t = std::get_if<vp::data_packet::StreamTrailer>(&p.value)) {
      auto& v = t->value;
      (void)incoming->push(ds::incoming_input::StreamTrailer{ds::ReceivedTrailer{v.stream_id, v.reason, v.attributes}, from});
    }
  }

  // The room's packet-forwarding task and its incoming-stream router.
  static Task<void> forward(std::shared_ptr<Participant> self) {
    // Passes on one packet at a time and replies after delivery, so a sender waiting for the reply
    // knows that the other side has received the packet. The loop ends when recv yields nothing.
    for (;;) {
      auto req = co_await self->packet_receiver->recv();
      if (!req) co_return;
      if (auto o = self->other.lock()) o->receive(req->packet, self->identity);
      (void)req->reply.send(ds::PacketReply{true});
    }
  }
  static Task<void> route_streams(std::shared_ptr<Participant> self) {
    for (;;) {
      auto e = co_await self->events->recv();
      if (!e) co_return;
      auto* opened = std::get_if<ds::incoming_event::TextStreamOpened>(&*e);
      // Events other than an opened text stream are skipped.
      if (!opened) continue;
      const auto topic = opened->reader.info().topic;
      if (topic == kRequestTopic) {
        // Each stream gets its own task, since its handler may wait a long time for text; awaiting
        // it here would keep later streams from being routed.
        runtime::spawn_detached(RpcServer::handle_v2_request_stream(self->server, self, std::move(opened->reader),
                                                                    opened->sender_identity));
      } else if (topic == kResponseTopic && self->keep_answer_streams) {
        // The answer goes to the test in place of the client, so its raw text and request id can
        // be checked even though no call was registered.
        runtime::spawn_detached(keep_answer(self, std::move(opened->reader)));
      } else if (topic == kResponseTopic) {
        runtime::spawn_detached(RpcClient::handle_v2_response_stream(self->client, std::move(opened->reader)));
      }
    }
  }
  static Task<void> keep_answer(std::shared_ptr<Participant> self, ds::TextStreamReader reader) {
    // Copied before the reader is moved into read_all, as the id is needed once the text is
    // complete.
    const auto attrs = reader.info().attributes();
    auto text = co_await ds::TextStreamReader::read_all(std::move(reader));
    // A failed read is stored as "error", which then fails the comparison with the expected text.
    // at() throws if the stream has no request id.
    self->answer_streams.emplace_back(attrs.at(kAttrRequestId), text.ok() ? text.value() : "error");
  }
  // Call once per participant, from inside the running runtime: it moves the manager out and
  // spawns three tasks. It cannot be part of the constructor, because shared_from_this needs an
  // owning shared_ptr to exist. Each task holds one, which keeps the participant alive while it
  // runs.
  void start() {
    auto self = shared_from_this();
    runtime::spawn_detached(ds::IncomingStreamManager::task(std::move(*manager)));
    runtime::spawn_detached(forward(self));
    runtime::spawn_detached(route_streams(self));
  }
};

// A connected pair in which the callee offers the methods the tests call. Construction only links
// the two and registers the methods; start() sets the stream tasks going.
struct TwoParticipants {
  std::shared_ptr<Participant> caller = std::make_shared<Participant>("caller");
  std::shared_ptr<Participant> callee = std::make_shared<Participant>("callee");
  TwoParticipants() {
    caller->other = callee;
    callee->other = caller;
    callee->server->register_method("echo", [](RpcInvocation inv) -> Task<RpcResult> {
      // The caller's identity is put in front, so "hello" from the caller comes back as
      // "caller:hello" and the test sees that the identity arrived too.
      co_return RpcResult::success(inv.caller_identity + ":" + inv.payload);
    });
    callee->server->register_method("fail", [](RpcInvocation) -> Task<RpcResult> {
      co_return RpcResult::failure(RpcError::truncated(42, "no luck", std::string("details")));
    });
    callee->server->register_method("throw", [](RpcInvocation) -> Task<RpcResult> {
      throw std::runtime_error("handler blew up");
      // Not reached, but co_return makes the lambda a coroutine. Without it the exception would
      // leave the plain call and not the awaited task.
      co_return RpcResult::success("");
    });
    callee->server->register_method("sized", [](RpcInvocation inv) -> Task<RpcResult> {
      // The payload is the wanted answer length in decimal: "15361" gives 15361 characters.
      co_return RpcResult::success(std::string(std::stoul(inv.payload), 'r'));
    });
    callee->server->register_method("slow", [](RpcInvocation) -> Task<RpcResult> {
      // Longer than the 2 s the caller allows in the packet test, so that call ends with 1502
      // while the handler is still asleep.
      co_await runtime::sleep(std::chrono::seconds(20));
      co_return RpcResult::success("late");
    });
  }
  void start() {
    caller->start();
    callee->start();
  }
  Task<RpcResult> call(std::string method, std::string payload, runtime::Duration timeout = std::chrono::seconds(15)) {
    PerformRpcParams params;
    params.destination_identity = "callee";
    params.method = std::move(method);
    params.payload = std::move(payload);
    params.response_timeout = timeout;
    return perform_rpc(caller->client, caller, std::move(params));
  }
};

// One line per result, so tables can compare text. Brackets appear only when data is present, even
// if empty: "1502 Response timeout" was made by the caller, while "1400 Method not supported at
// destination []" crossed as a packet, whose data field is a plain string.
std::string show(const RpcResult& r) {
  if (r.ok()) return "ok:" + r.value();
  return std::to_string(r.error().code) + " " + r.error().message + (r.error().data ? " [" + *r.error().data + "]" : "");
}

TEST(Calls, PacketCallsBetweenTwoParticipants) {
  log::ScopedCapture capture(log::Level::Error);
  struct Case {
    std::string method, payload, want;
  };
  // The two sized rows sit on either side of the packet answer limit: 15360 bytes pass, 15361
  // become 1504. The throw row shows that the exception's own text does not reach the caller.
  const Case cases[] = {
      {"echo", "hello", "ok:caller:hello"},
      {"missing", "x", "1400 Method not supported at destination []"},
      {"fail", "x", "42 no luck [details]"},
      {"throw", "x", "1500 Application error in method handler []"},
      {"sized", "15360", "ok:" + std::string(15360, 'r')},
      {"sized", "15361", "1504 Response payload too large []"},
      {"slow", "x", "1502 Response timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.payload);
    TwoParticipants room;
    // Declared after the room and so destroyed before it. In the slow case the handler is still
    // sleeping at that point.
    auto rt = paused_runtime();
    const auto got = rt->block_on([&]() -> Task<RpcResult> {
      room.start();
      co_return co_await room.call(c.method, c.payload, std::chrono::seconds(2));
    }());
    EXPECT_EQ(show(got), c.want);
    // Every call is acknowledged first; nothing is left waiting.
    ASSERT_FALSE(room.caller->received.empty());
    EXPECT_TRUE(std::holds_alternative<vp::data_packet::RpcAck>(room.caller->received.front().value));
    // The acknowledgement is addressed back to the identity that the request came from.
    EXPECT_EQ(room.caller->received.front().destination_identities, std::vector<std::string>{"caller"});
    EXPECT_EQ(room.caller->client->pending_acks(), 0u);
    EXPECT_EQ(room.caller->client->pending_responses(), 0u);
  }
  // One record for the whole table: of the seven cases, just one logs this message.
  EXPECT_EQ(capture.sink().matching("velmora::room::rpc::server", "RPC method handler returned an error: ").size(), 1u);
}

// Sends request streams without registering a call, to see which form the answer takes: a text
// comes back as a stream, an error as a packet.
TEST(Calls, StreamRequestsAreAnsweredByStreamOrPacket) {
  log::ScopedCapture capture(log::Level::Error);
  struct Case {
    const char* name;
    ds::Attributes attributes;
    std::string payload;
    std::string want_stream;  // empty when the answer is a packet
    uint32_t want_code;
  };
  auto attrs = [](std::string method, std::optional<std::string> version) {
    // Leaving out the version gives a stream without that attribute, which is a case of its own.
    ds::Attributes a{{kAttrRequestId, "req-1"}, {kAttrMethod, std::move(method)}, {kAttrResponseTimeoutMs, "5000"}};
    if (version) a[kAttrVersion] = *version;
    return a;
  };
  // The version is parsed as a number: "+2" and "02" both count as 2 and get as far as the method
  // lookup or handler, while a missing version and "1" stop at 1404. The first row's 100000 bytes
  // are well over the 15360 allowed in a packet answer.
  const Case cases[] = {
      {"answer of any size as a stream", attrs("sized", "2"), "100000", std::string(100000, 'r'), 0},
      {"version attribute missing", attrs("echo", std::nullopt), "x", "", 1404},
      {"version 1 on a stream", attrs("echo", "1"), "x", "", 1404},
      {"unknown method", attrs("missing", "+2"), "x", "", 1400},
      {"handler error", attrs("fail", "02"), "x", "", 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoParticipants room;
    room.caller->keep_answer_streams = true;
    auto rt = paused_runtime();
    rt->block_on([&]() -> Task<void> {
      room.start();
      ds::TextStreamOptions options;
      options.topic = kRequestTopic;
      options.attributes = c.attributes;
      options.destination_identities.push_back("callee");
      std::string payload = c.payload;
      auto sent = co_await room.caller->outgoing->send_text(std::move(payload), std::move(options));
      EXPECT_TRUE(sent.ok());
      // send_text does not wait for the answer, so this leaves time for the handler and for the
      // answer stream to cross before block_on returns.
      co_await runtime::sleep(std::chrono::seconds(1));
    }());
    ASSERT_FALSE(room.caller->received.empty());
    const auto& ack = std::get<vp::data_packet::RpcAck>(room.caller->received.front().value).value;
    EXPECT_EQ(ack.request_id, "req-1");
    if (!c.want_stream.empty()) {
      ASSERT_EQ(room.caller->answer_streams.size(), 1u);
      EXPECT_EQ(room.caller->answer_streams[0].first, "req-1");
      // Compared inside EXPECT_TRUE so that a failure does not print 100000 characters.
      EXPECT_TRUE(room.caller->answer_streams[0].second == c.want_stream);
      // The acknowledgement is the sole packet: a text answered by stream is not sent as a
      // response packet as well.
      EXPECT_EQ(room.caller->received.size(), 1u);
    } else {
      ASSERT_EQ(room.caller->received.size(), 2u);
      const auto& response = std::get<vp::data_packet::RpcResponse>(room.caller->received[1].value).value;
      EXPECT_EQ(response.request_id, "req-1");
      EXPECT_EQ(std::get<vp::rpc_response::Error>(response.value).value.code, c.want_code);
      // An error answered by packet must not open an answer stream too.
      EXPECT_TRUE(room.caller->answer_streams.empty());
    }
  }
}

// A request stream fed by hand to the callee's server: the method is looked up before the text is
// read, and the text is read only up to 15360 bytes and for 15 s. Each answer goes to the caller.
TEST(Calls, StreamRequestsAreBoundedBeforeAndWhileTheyAreRead) {
  log::ScopedCapture capture(log::Level::Error);
  struct Case {
    const char* name;
    std::string method;
    std::optional<uint64_t> total_length;
    std::vector<std::string> pieces;
    bool ends;         // the stream ends after its pieces; otherwise it stays open
    std::string want;  // the answer stream's text, or the error answer
    runtime::Duration want_elapsed;
  };
  const std::string limit(kMaxRequestBytes, 'q');
  const std::string too_large =
      "1500 Application error in method handler [Failed to read request stream: stream payload exceeds "
      "maximum size]";
  // In the three error rows that queue text, the stream stays open, so the answer cannot be owed
  // to the stream's end: it comes from the method lookup, the byte count or the 15 s limit. The
  // 15360 byte text arrives in two pieces, which shows that the limit applies to the sum.
  const Case cases[] = {
      {"unknown method: answered at once, never read",
       "missing",
       std::nullopt,
       {"abc"},
       false,
       "1400 Method not supported at destination []",
       {}},
      {"text of 15360 bytes",
       "echo",
       std::nullopt,
       {limit.substr(0, 10000), limit.substr(10000)},
       true,
       "caller:" + limit,
       {}},
      {"one byte more", "echo", std::nullopt, {limit, "q"}, false, too_large, {}},
      {"declared one byte more: not read at all", "echo", kMaxRequestBytes + 1, {}, false, too_large, {}},
      {"a text that never ends",
       "echo",
       std::nullopt,
       {"abc"},
       false,
       "1500 Application error in method handler [Failed to read request stream: stream closed abnormally: "
       "request not complete within 15 s]",
       std::chrono::seconds(15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoParticipants room;
    room.caller->keep_answer_streams = true;
    ds::StreamInfo info;
    info.stream_id = "request";
    info.topic = kRequestTopic;
    info.total_length = c.total_length;
    info.attributes = {{kAttrRequestId, "req-1"}, {kAttrMethod, c.method}, {kAttrVersion, "2"}};
    // The reader is made directly and passed to the server, so the test keeps the sending end and
    // can see what was left unread.
    auto created =
        ds::create_reader(ds::TextStreamInfo::from_stream_info(info, ds::EncryptionType::None, {}));
    // Everything is queued before the handler starts, so waiting for text adds no time and most
    // rows expect an elapsed time of zero.
    for (const auto& piece : c.pieces) (void)created.chunk_sender.send(ds::Bytes(piece.begin(), piece.end()));
    // Held in an optional so that it can be dropped early, which is how the stream ends. In the
    // other rows it lives on, so its state can be checked after the handler returns.
    std::optional<ds::ChunkSender> sender(std::move(created.chunk_sender));
    if (c.ends) sender.reset();
    auto rt = paused_runtime();
    runtime::Duration elapsed{};
    rt->block_on([&]() -> Task<void> {
      room.start();
      const auto start = runtime::Instant::now();
      // (a minute at most: a handler that waits on the request for good fails the case)
      auto handling = runtime::timeout(
          std::chrono::minutes(1), RpcServer::handle_v2_request_stream(room.callee->server, room.callee,
                                                                       std::move(created.reader), "caller"));
      (void)co_await std::move(handling);
      // Taken before the extra millisecond below, which would otherwise spoil the exact
      // comparison.
      elapsed = runtime::Instant::now().duration_since(start);
      co_await runtime::sleep(std::chrono::milliseconds(1));  // the answer stream crosses
    }());
    EXPECT_EQ(elapsed, c.want_elapsed);
    ASSERT_FALSE(room.caller->received.empty());
    EXPECT_TRUE(std::holds_alternative<vp::data_packet::RpcAck>(room.caller->received.front().value));
    std::string got;
    // A second packet is an error response. A successful answer leaves just the acknowledgement
    // here and its text in answer_streams.
    if (room.caller->received.size() > 1) {
      const auto& response = std::get<vp::data_packet::RpcResponse>(room.caller->received[1].value).value;
      const auto& e = std::get<vp::rpc_response::Error>(response.value).value;
      got = std::to_string(e.code) + " " + e.message + " [" + e.data + "]";
    } else if (!room.caller->answer_streams.empty()) {
      got = room.caller->answer_streams[0].second;
    }
    EXPECT_TRUE(got == c.want) << got.substr(0, 200);
    if (sender) {
      // The sender is still alive, so a closed channel means that the handler has let go of its
      // reader.
      EXPECT_TRUE(sender->is_closed()) << "the request's reader is kept";
      if (c.method == "missing") {
        // The three bytes of "abc" are still queued, so the unknown method was refused without
        // reading the text.
        EXPECT_EQ(sender->unread(), 3u) << "the request was read";
      }
    }
  }
  const char* server = "velmora::room::rpc::server";
  // Two rows exceed the limit: one by the bytes it sends, the other by the length it declares.
  EXPECT_EQ(capture.sink().matching(server, "Failed to read RPC v2 request stream: PayloadTooLarge").size(),
            2u);
  EXPECT_EQ(
      capture.sink()
          .matching(server,
                    "Failed to read RPC v2 request stream: AbnormalEnd(\"request not complete within 15 s\")")
          .size(),
      1u);
}

// A callee that cannot send leaves the caller waiting, while a caller that cannot send learns of
// it at once.
TEST(Calls, FailedSendsAreLoggedAndReported) {
  log::ScopedCapture capture(log::Level::Error);
  TwoParticipants room;
  room.callee->publish_fails = true;  // the callee can neither acknowledge nor answer
  auto rt = paused_runtime();
  const auto got = rt->block_on([&]() -> Task<RpcResult> {
    room.start();
    co_return co_await room.call("echo", "x");
  }());
  // Neither the acknowledgement nor the answer arrives, so the call ends at the acknowledgement
  // time-out. The log below also shows that the callee went on to answer after its acknowledgement
  // had failed.
  EXPECT_EQ(show(got), "1501 Connection timeout");
  const char* server = "velmora::room::rpc::server";
  EXPECT_EQ(capture.sink().matching(server, "Failed to publish RPC ACK: Engine(").size(), 1u);
  EXPECT_EQ(capture.sink().matching(server, "Failed to publish RPC response: Engine(").size(), 1u);

  room.caller->publish_fails = true;
  // The room is not started again, since start() has already moved the managers out. This call
  // fails while publishing and needs none of those tasks.
  const auto unsent = rt->block_on(room.call("echo", "x"));
  EXPECT_EQ(show(unsent), "1505 Failed to send [Engine(Internal(\"data channel closed\"))]");
  EXPECT_EQ(room.caller->client->pending_acks(), 0u);
}

// A room whose answers the test writes by hand.
struct ScriptedRoom : RpcRoom {
  // Runs inside publish_rpc_packet, so whatever it answers is already with the client when
  // perform_rpc starts to wait.
  std::function<void(const vp::RpcRequest&)> on_request;
  // Present because the interface asks for it. The receiving half of its channel is dropped right
  // away, so nothing would carry its packets.
  ds::OutgoingStreamManager outgoing{ds::create_packet_request_channel().first, std::make_shared<NoRemotes>()};
  Task<PublishResult> publish_rpc_packet(vp::DataPacket p) override {
    // std::get throws for a packet that is not a request, so an unexpected kind does not pass
    // unnoticed.
    if (on_request) on_request(std::get<vp::data_packet::RpcRequest>(p.value).value);
    co_return PublishResult::success();
  }
  ds::OutgoingStreamManager& outgoing_streams() override { return outgoing; }
};

TEST(CallClient, AnswersTimeOutsAndTheirOrder) {
  using Answer = std::function<void(RpcClient&, const std::string&)>;
  struct Case {
    const char* name;
    Answer answer;
    std::string want;
    runtime::Duration want_elapsed;
  };
  const auto compressed = ds::compress_deflate_raw(std::string(5000, 'z') + "!").value();
  // The elapsed times tell the waits apart. An answer without an acknowledgement is found only
  // after the full 7 s. With an acknowledgement at once and no answer, the call lasts its whole 10
  // s. Where both arrive, in either order, no time passes.
  const Case cases[] = {
      {"payload", [](auto& c, auto& id) { c.handle_ack(id); c.handle_response(id, "fine", std::nullopt); }, "ok:fine", {}},
      {"neither payload nor error", [](auto& c, auto& id) { c.handle_ack(id); c.handle_response(id, std::nullopt, std::nullopt); }, "ok:", {}},
      {"compressed payload is inflated",
       [&](auto& c, auto& id) { c.handle_ack(id); c.handle_response(id, std::nullopt, std::nullopt, compressed); },
       "ok:" + std::string(5000, 'z') + "!", {}},
      {"compressed payload that does not inflate",
       [](auto& c, auto& id) { c.handle_ack(id); c.handle_response(id, std::nullopt, std::nullopt, ds::Bytes{0xFF, 0x00}); },
       "1500 Application error in method handler [Failed to inflate compressed response payload: decompression failed]", {}},
      {"long error message is cut",
       [](auto& c, auto& id) {
         c.handle_ack(id);
         // The client cuts a received message too: 300 characters become 256. The empty data
         // string counts as present, hence the "[]" in the expected text.
         c.handle_response(id, std::nullopt, vp::RpcError{7, std::string(300, 'm'), ""});
       },
       "7 " + std::string(256, 'm') + " []", {}},
      {"answer before its acknowledgement", [](auto& c, auto& id) { c.handle_response(id, "early", std::nullopt); c.handle_ack(id); }, "ok:early", {}},
      {"answer without any acknowledgement", [](auto& c, auto& id) { c.handle_response(id, "early", std::nullopt); }, "ok:early", kAckTimeout},
      {"no acknowledgement", [](auto&, auto&) {}, "1501 Connection timeout", kAckTimeout},
      {"acknowledged, never answered", [](auto& c, auto& id) { c.handle_ack(id); }, "1502 Response timeout", std::chrono::seconds(10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<RpcClient>();
    auto room = std::make_shared<ScriptedRoom>();
    room->on_request = [&](const vp::RpcRequest& r) {
      EXPECT_EQ(r.version, 1u);
      // The 10 s set below, as carried by the request in milliseconds.
      EXPECT_EQ(r.response_timeout_ms, 10000u);
      c.answer(*client, r.id);
    };
    auto rt = paused_runtime();
    runtime::Duration elapsed{};
    const auto got = rt->block_on([&]() -> Task<RpcResult> {
      const auto start = runtime::Instant::now();
      PerformRpcParams params;
      params.destination_identity = "callee";
      params.method = "m";
      params.response_timeout = std::chrono::seconds(10);
      auto r = co_await perform_rpc(client, room, std::move(params));
      elapsed = runtime::Instant::now().duration_since(start);
      co_return r;
    }());
    EXPECT_EQ(show(got), c.want);
    EXPECT_EQ(elapsed, c.want_elapsed);
    // Holds for each row, including the time-outs and the early answer: no outcome leaves an entry
    // behind.
    EXPECT_EQ(client->pending_acks(), 0u);
    EXPECT_EQ(client->pending_responses(), 0u);
  }
}

// A response stream for the call: its attributes, then the given items.
ds::TextStreamReader answer_stream(ds::Attributes attributes, std::vector<ds::ChunkItem> items) {
  ds::StreamInfo info;
  info.stream_id = "answer";
  info.topic = kResponseTopic;
  info.attributes = std::move(attributes);
  // The sending end is a local, so it is dropped on return. The stream therefore ends after the
  // queued items, which the reader can still take.
  auto created = ds::create_reader(ds::TextStreamInfo::from_stream_info(info, ds::EncryptionType::None, {}));
  for (auto& item : items) (void)created.chunk_sender.send(std::move(item));
  return std::move(created.reader);
}

TEST(CallClient, ResponseStreamsCompleteTheirCall) {
  log::ScopedCapture capture(log::Level::Error);
  struct Case {
    const char* name;
    bool with_id;
    // An item is either bytes or a StreamError, which lets a row break the stream off after some
    // text.
    std::vector<ds::ChunkItem> items;
    std::string want;
  };
  auto bytes = [](std::string s) { return ds::ChunkItem(ds::Bytes(s.begin(), s.end())); };
  const Case cases[] = {
      {"whole text", true, {bytes("an "), bytes("answer")}, "ok:an answer"},
      {"stream that ends abnormally", true, {bytes("an "), ds::StreamError::abnormal_end("gone")},
       "1500 Application error in method handler [Failed to read response stream: stream closed abnormally: gone]"},
      {"no request id: never read, the call times out", false, {bytes("x")}, "1502 Response timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<RpcClient>();
    auto room = std::make_shared<ScriptedRoom>();
    // The case is const, so its items are copied here and the copy is moved into the stream. That
    // works because the request is published once per case.
    std::vector<ds::ChunkItem> items = c.items;
    room->on_request = [&](const vp::RpcRequest& r) {
      // The acknowledgement is given separately from the stream. The row without a request id
      // therefore gets past the first wait and ends with 1502, not 1501.
      client->handle_ack(r.id);
      ds::Attributes attrs;
      if (c.with_id) attrs[kAttrRequestId] = r.id;
      // on_request is a plain function and cannot await the reading, so it is spawned to run while
      // the call waits for its answer.
      runtime::spawn_detached(RpcClient::handle_v2_response_stream(client, answer_stream(attrs, std::move(items))));
    };
    auto rt = paused_runtime();
    const auto got = rt->block_on([&]() -> Task<RpcResult> {
      PerformRpcParams params;
      params.destination_identity = "callee";
      params.response_timeout = std::chrono::seconds(3);
      co_return co_await perform_rpc(client, room, std::move(params));
    }());
    EXPECT_EQ(show(got), c.want);
  }
  const char* target = "velmora::room::rpc::client";
  EXPECT_EQ(capture.sink().matching(target, "Failed to read RPC v2 response stream: AbnormalEnd(\"gone\")").size(), 1u);
  EXPECT_EQ(capture.sink().matching(target, "RPC v2 response stream missing request_id attribute").size(), 1u);
}

// Answers for an id that was never registered must leave a log record and return, whether they
// come as an acknowledgement, a packet or a stream.
TEST(CallClient, UnexpectedAnswersAreLogged) {
  log::ScopedCapture capture(log::Level::Error);
  auto client = std::make_shared<RpcClient>();
  client->handle_ack("nope");
  client->handle_response("nope", "x", std::nullopt);
  // An answer stream no call waits for is let go unread.
  ds::StreamInfo info;
  info.stream_id = "answer";
  info.topic = kResponseTopic;
  info.attributes = {{kAttrRequestId, "nope"}};
  auto created = ds::create_reader(ds::TextStreamInfo::from_stream_info(info, ds::EncryptionType::None, {}));
  (void)created.chunk_sender.send(ds::Bytes{'x', 'y'});
  auto rt = paused_runtime();
  // (a minute at most: a client that waits on the answer for good fails the test)
  (void)rt->block_on(runtime::timeout(
      std::chrono::minutes(1), RpcClient::handle_v2_response_stream(client, std::move(created.reader))));
  // The test still holds the sender, so a closed channel shows that the reader was dropped, and
  // the two bytes left show that nothing was read.
  EXPECT_TRUE(created.chunk_sender.is_closed());
  EXPECT_EQ(created.chunk_sender.unread(), 2u);
  const char* target = "velmora::room::rpc::client";
  EXPECT_EQ(capture.sink().matching(target, "Ack received for unexpected RPC request: nope").size(), 1u);
  EXPECT_EQ(capture.sink().matching(target, "Response received for unexpected RPC request: nope").size(), 1u);
  EXPECT_EQ(
      capture.sink().matching(target, "Response stream received for unexpected RPC request: nope").size(),
      1u);
}

TEST(CallErrors, TruncationOnWholeCharacters) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::size_t want_len;
  };
  // Limits count bytes, and a character that does not fit whole is left out. 255 letters and a
  // two-byte character make 257 bytes, so the cut falls back to 255; 254 letters and a four-byte
  // character make 258 and fall back to 254.
  const Case cases[] = {
      {std::string(256, 'a'), 256, 256},
      {std::string(257, 'a'), 256, 256},
      {std::string(255, 'a') + "\xC3\xA9", 256, 255},       // bytes 256 and 257 are one character
      {std::string(254, 'a') + "\xF0\x9F\x98\x80", 256, 254},
      {std::string(15361, 'd'), 15360, 15360},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_to_byte_len(c.text, c.limit).size(), c.want_len);
  const auto e = RpcError::truncated(1, std::string(300, 'm'), std::nullopt);
  EXPECT_EQ(e.message.size(), 256u);
  EXPECT_FALSE(e.data.has_value());
  // Absent data becomes an empty string in the packet, so the receiver cannot tell the two apart.
  EXPECT_EQ(e.to_proto().data, "");
  // Data has its own limit of 15360 bytes, apart from the 256 of the message.
  EXPECT_EQ(RpcError::truncated(1, "m", std::string(15361, 'd')).data->size(), 15360u);
}

TEST(CallErrors, RequestAttributesOfAStream) {
  // A value is plain digits with at most one leading plus. Anything else, including a space, a
  // minus sign or 18446744073709551616, which is one more than 64 bits hold, gives the default of
  // 15000 ms. "0" is a valid value and is kept.
  const std::pair<const char*, int64_t> timeouts[] = {
      {"+250", 250}, {"abc", 15000}, {"-5", 15000}, {"", 15000}, {"+", 15000}, {"18446744073709551616", 15000},
      {"0", 0}, {" 5", 15000}, {"++5", 15000},
  };
  for (const auto& [value, ms] : timeouts) {
    const auto a = StreamRequestAttributes::read({{kAttrResponseTimeoutMs, value}});
    EXPECT_EQ(a.response_timeout, std::chrono::milliseconds(ms)) << value;
  }
  // Here the fallback is 0, and the range is 32 bits: 4294967295 is kept, while 4294967296 reads
  // as 0 and does not wrap or saturate.
  const std::pair<const char*, uint32_t> versions[] = {
      {"2", 2}, {"02", 2}, {"+2", 2}, {"4294967296", 0}, {"two", 0}, {"4294967295", 4294967295u},
  };
  for (const auto& [value, v] : versions) {
    EXPECT_EQ(StreamRequestAttributes::read({{kAttrVersion, value}}).version, v) << value;
  }
  // Missing attributes are not an error at this point: they read as an empty id, the default
  // timeout and version 0. The server later answers a request without a version with 1404.
  const auto none = StreamRequestAttributes::read({});
  EXPECT_EQ(none.request_id, "");
  EXPECT_EQ(none.response_timeout, std::chrono::milliseconds(15000));
  EXPECT_EQ(none.version, 0u);
}

}  // namespace
}  // namespace velmora::room::rpc
