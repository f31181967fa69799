// The signal client over the in-memory service, on the paused clock: the join wait, the validation
// request, sending and queueing, the keep-alive and the resumption's new stream.
#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <variant>

#include "fake_transport.h"
#include "paused.h"
#include "runtime/log_capture.h"
#include "runtime/task.h"
#include "signal_client/signal_client.h"

namespace velmora_api {
namespace {

namespace sr = velmora_protocol::signal_request;
namespace sresp = velmora_protocol::signal_response;
namespace rt = velmora::runtime;
using velmora::log::Level;
using velmora::runtime::Task;
using velmora_test::FakeConnector;
using velmora_test::FakeHttp;
using velmora_test::join_message;
using velmora_test::ms_since;
using velmora_test::mute;
using velmora_test::request_bytes;
using velmora_test::run_paused;

constexpr const char* kTarget = "velmora_api::signal_client";

sr::Message add_track(std::string cid) {
  velmora_protocol::AddTrackRequest r;
  r.cid = std::move(cid);
  return sr::AddTrack{std::move(r)};
}
sr::Message offer(std::string sdp) {
  velmora_protocol::SessionDescription d;
  d.type = "offer";
  d.sdp = std::move(sdp);
  return sr::Offer{std::move(d)};
}

struct Service {
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
  SignalTransport transport() const { return {connector, http}; }
  void accept(std::optional<sresp::Message> greeting = join_message()) {
    connector->plans.push_back({std::nullopt, false, std::move(greeting)});
  }
  void refuse(TransportError e) { connector->plans.push_back({std::move(e), false, std::nullopt}); }
  // The requests a connection received, pings left out.
  std::vector<Bytes> requests(std::size_t connection = 0) const {
    std::vector<Bytes> out;
    for (const Bytes& b : connector->connections.at(connection)->sent) {
      if (velmora_test::request_field(b) != 16) out.push_back(b);
    }
    return out;
  }
};

SignalOptions v0_options() {
  SignalOptions o;
  o.single_pc_mode = false;
  return o;
}

// Sends through the client and lets the stream's tasks run.
Task<void> send_all(const SignalClient& client, std::vector<sr::Message> requests) {
  for (sr::Message& m : requests) CO_DO(client.send(std::move(m)));
}

TEST(SignalAttempt, JoinWait) {
  run_paused([&]() -> Task<void> {
    Service service;
    // Another message first, the JoinResponse 2 s later: the other one is dropped.
    service.accept(sresp::Message(sresp::RefreshToken{"x"}));
    const auto start = rt::Instant::now();
    rt::spawn_detached([](std::shared_ptr<FakeConnector> c) -> Task<void> {
      co_await rt::sleep(std::chrono::seconds(2));
      c->connections.at(0)->push(join_message());
    }(service.connector));
    CO_LET(joined, SignalClient::try_connect("ws://h", "tok", v0_options(), std::nullopt, service.transport()));
    EXPECT_EQ(ms_since(start), 2000);
    CO_ASSERT_TRUE(joined.ok());
    EXPECT_EQ(joined.value().join_response.room->name, "the room");
    EXPECT_EQ(joined.value().inner->url, "ws://h");
    EXPECT_FALSE(joined.value().inner->single_pc_mode);

    // No JoinResponse: the wait ends 5 s after the stream opened.
    service.accept(std::nullopt);
    const auto second = rt::Instant::now();
    CO_LET(silent, SignalClient::try_connect("ws://h", "tok", v0_options(), std::nullopt, service.transport()));
    EXPECT_EQ(ms_since(second), 5000);
    EXPECT_EQ(silent.error().to_string(), "failed to receive velmora_protocol::JoinResponse");

    // The service closes before a JoinResponse.
    service.accept(std::nullopt);
    rt::spawn_detached([](std::shared_ptr<FakeConnector> c) -> Task<void> {
      co_await rt::sleep(std::chrono::milliseconds(10));
      c->connections.at(2)->close_from_server();
    }(service.connector));
    CO_LET(closed, SignalClient::try_connect("ws://h", "tok", v0_options(), std::nullopt, service.transport()));
    EXPECT_EQ(closed.error().to_string(), "connection closed before message received");
    EXPECT_TRUE(service.http->calls.empty());
  });
}

TEST(SignalAttempt, ValidationDecidesTheError) {
  struct Case {
    FakeHttp::Answer answer;
    std::string want;
    long long elapsed_ms;
  };
  const std::vector<Case> cases = {
      {FakeHttp::respond(401, "bad token"), "Client(401, \"bad token\")", 0},
      {FakeHttp::respond(503, "later"), "Server(503, \"later\")", 0},
      {FakeHttp::respond(200, "fine"), "Handshake { status: 500 }", 0},
      {FakeHttp::respond(302, ""), "Handshake { status: 500 }", 0},
      {FakeHttp::respond(0, "zero"), "Server(502, \"zero\")", 0},
      {FakeHttp::respond(1000, "big"), "Server(502, \"big\")", 0},
      {FakeHttp::respond(404, "caf\xC3"), "Client(404, \"caf\xEF\xBF\xBD\")", 0},
      // A long body is cut after 1024 bytes, never inside a character.
      {FakeHttp::respond(401, std::string(5000, 'x')), "Client(401, \"" + std::string(1024, 'x') + "...\")", 0},
      {FakeHttp::respond(401, std::string(1023, 'x') + "\xC3\xA9" + std::string(9, 'y')),
       "Client(401, \"" + std::string(1023, 'x') + "...\")", 0},
      {FakeHttp::Answer{std::nullopt, TransportError::connection("refused"), std::nullopt}, "Handshake { status: 500 }", 0},
      {FakeHttp::never(), "Handshake { status: 500 }", 3000},
  };
  for (const Case& c : cases) {
    run_paused([&]() -> Task<void> {
      Service service;
      service.refuse(TransportError::http(500));
      service.http->handler = [&](const std::string&) { return c.answer; };
      const auto start = rt::Instant::now();
      CO_LET(r, SignalClient::try_connect("wss://h/base", "tok", v0_options(), std::nullopt, service.transport()));
      EXPECT_EQ(r.error().debug_string(), c.want);
      EXPECT_EQ(ms_since(start), c.elapsed_ms);
      CO_ASSERT_TRUE(service.http->calls.size() == 1u);
      // The validation URL: https, "validate" after the path, the join query kept; the same token.
      EXPECT_EQ(service.http->calls[0].first.rfind("https://h/base/rtc/validate?sdk=velm&", 0), 0u)
          << service.http->calls[0].first;
      EXPECT_EQ(service.http->calls[0].second, (HeaderList{{"Authorization", "Bearer tok"}}));
    });
  }
}

TEST(SignalAttempt, PathFallbackAndTokenCheck) {
  velmora::log::ScopedCapture log;
  run_paused([&]() -> Task<void> {
    Service service;
    // Without single_pc_mode a 404 is not a reason to fall back: it is validated.
    service.refuse(TransportError::http(404));
    service.http->handler = [](const std::string&) { return FakeHttp::respond(404, "no room"); };
    CO_LET(v0, SignalClient::try_connect("ws://h", "tok", v0_options(), std::nullopt, service.transport()));
    EXPECT_EQ(v0.error().to_string(), "client error: 404 Not Found - no room");
    EXPECT_EQ(service.connector->calls.size(), 1u);

    // v1 answers 404, v0 works: the stream counts as opened on v0.
    service.refuse(TransportError::http(404));
    service.accept();
    CO_LET(fell_back, SignalClient::try_connect("ws://h", "tok", SignalOptions{}, std::nullopt, service.transport()));
    CO_ASSERT_TRUE(fell_back.ok());
    EXPECT_FALSE(fell_back.value().inner->single_pc_mode);
    EXPECT_EQ(service.connector->calls.at(1).url.rfind("ws://h/rtc/v1?join_request=", 0), 0u);
    EXPECT_EQ(service.connector->calls.at(2).url.rfind("ws://h/rtc?sdk=velm&", 0), 0u);

    // A token that cannot be a header: no connection, no validation.
    CO_LET(bad, SignalClient::try_connect("ws://h", "a\nb", SignalOptions{}, std::nullopt, service.transport()));
    EXPECT_EQ(bad.error().kind(), SignalError::Kind::TokenFormat);
    EXPECT_EQ(service.connector->calls.size(), 3u);
    EXPECT_EQ(service.http->calls.size(), 1u);
  });
  EXPECT_EQ(log.sink().matching(kTarget, "signal connection failed on v0 path: Handshake { status: 404 }").size(), 1u);
  EXPECT_EQ(log.sink().matching(kTarget, "signal connection failed on v1 path: Handshake { status: 404 }").size(), 1u);
  EXPECT_EQ(log.sink().matching(kTarget, "v1 path not found (404), falling back to v0 path").size(), 1u);
  EXPECT_TRUE(log.sink().matching(kTarget, "signal connection successful").empty());
  EXPECT_EQ(log.sink().matching(kTarget, "signal connection failed on v1 path: TokenFormat").size(), 1u);
}

TEST(SignalAttempt, ValidateUrl) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wss://h/rtc/v1?join_request=abc%3D", "https://h/rtc/v1/validate?join_request=abc%3D"},
      {"ws://h:7880/base/rtc?sdk=velm#frag", "http://h:7880/base/rtc/validate?sdk=velm#frag"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(build_validate_url(*Url::parse(in)).href(), want);
}

// Each kind is looked up by its type, never by its position in the request's alternatives: every kind
// of the request, built by its type and identified by the field number it is written with, gets the
// answer of the service's table (fields 1, 2, 3, 8, 12 and 13 pass; every other field, later ones
// included, waits).
template <std::size_t... I>
void check_every_kind(std::index_sequence<I...>) {
  std::set<std::uint64_t> fields;
  auto check = [&fields](sr::Message message) {
    const std::uint64_t field = velmora_test::request_field(request_bytes(message));
    ASSERT_NE(field, 0u);
    fields.insert(field);
    const bool want = field == 1 || field == 2 || field == 3 || field == 8 || field == 12 || field == 13;
    EXPECT_EQ(is_pass_through(message), want) << "field " << field;
  };
  (check(sr::Message(std::in_place_index<I + 1>)), ...);
  EXPECT_EQ(fields.size(), sizeof...(I));  // each kind has a field of its own
  EXPECT_FALSE(is_pass_through(sr::Message{}));  // no kind at all
}

TEST(SignalSend, PassThroughIsDecidedByKindForEveryKind) {
  static_assert(std::is_same_v<std::variant_alternative_t<0, sr::Message>, std::monostate>);
  check_every_kind(std::make_index_sequence<std::variant_size_v<sr::Message> - 1>());
}

TEST(SignalSend, HeldBackWhileReconnectingPassThroughSentAnyway) {
  run_paused([&]() -> Task<void> {
    Service service;
    service.accept(join_message(0, 1000));  // no keep-alive pings in the way
    CO_LET(connected, SignalClient::connect("ws://h", "tok", v0_options(), std::nullopt, service.transport()));
    auto& client = *connected.value().client;
    client.inner()->reconnecting = true;
    velmora_protocol::TrickleRequest trickle;
    trickle.candidate_init = "{}";
    velmora_protocol::LeaveRequest leave;
    std::vector<sr::Message> held = {mute("TR_1"), sr::PingRequest{}, add_track("c1")};
    std::vector<sr::Message> passed = {offer("v=0"), sr::Answer{}, sr::Trickle{trickle}, sr::Leave{leave},
                                       sr::SyncState{}, sr::OptionChoice{}};
    std::vector<Bytes> passed_bytes;
    for (const auto& m : passed) passed_bytes.push_back(request_bytes(m));
    CO_DO(send_all(client, held));
    CO_DO(send_all(client, passed));
    EXPECT_EQ(service.connector->connections.at(0)->sent, passed_bytes);

    client.inner()->reconnecting = false;
    CO_DO(client.flush_queue());
    std::vector<Bytes> want = passed_bytes;
    for (const auto& m : held) want.push_back(request_bytes(m));
    EXPECT_EQ(service.connector->connections.at(0)->sent, want);
    CO_DO(client.shutdown());
  });
}

TEST(SignalSend, WithoutAStreamAndAfterFailures) {
  velmora::log::ScopedCapture log;
  run_paused([&]() -> Task<void> {
    Service service;
    service.accept(join_message(0, 1000));  // no keep-alive pings in the way
    CO_LET(connected, SignalClient::connect("ws://h", "tok", v0_options(), std::nullopt, service.transport()));
    auto client = connected.value().client;
    auto inner = client->inner();
    auto& conn = *service.connector->connections.at(0);

    // A WebSocket write error loses the request without a log line; the stream is over after it.
    conn.fail_next_send = TransportError::closed();
    CO_DO(client->send(mute("TR_lost")));
    // SendError: a request that is not pass-through goes to the end of the queue, a pass-through one is dropped.
    CO_DO(client->send(mute("TR_1")));
    {
      auto q = co_await inner->queue.lock();
      EXPECT_EQ(q->size(), 1u);
    }
    // The next send flushes first: the queued request fails again and is dropped with an error line.
    CO_DO(client->send(offer("dropped")));

    // No stream: pass-through dropped while resuming, others queued.
    CO_DO(client->close_stream(true));
    inner->reconnecting = true;
    CO_DO(client->send(offer("no stream")));
    inner->reconnecting = false;
    CO_DO(client->send(add_track("c2")));
    CO_DO(client->flush_queue());  // nothing to send on: the queue stays
    {
      auto q = co_await inner->queue.lock();
      EXPECT_EQ(q->size(), 1u);
    }
    // A new stream: the next send flushes the queue first, in order, then goes itself.
    service.accept(std::nullopt);
    CO_LET(opened, SignalStream::connect(*Url::parse("ws://h/rtc"), "tok", std::chrono::seconds(5), service.connector));
    {
      auto slot = co_await inner->stream.write();
      *slot = std::move(opened.value().first);
    }
    CO_DO(client->send(offer("after")));
    EXPECT_EQ(service.requests(1),
              (std::vector<Bytes>{request_bytes(add_track("c2")), request_bytes(offer("after"))}));
    CO_DO(client->shutdown());
    CO_DO(client->shutdown());  // a second shutdown is harmless
  });
  const std::string dash = "\xE2\x80\x94";
  EXPECT_EQ(log.sink().matching(kTarget, "dropping pass-through signal " + dash + " send failed").size(), 1u);
  EXPECT_EQ(log.sink().matching(kTarget, "dropping pass-through signal " + dash + " no stream available").size(), 1u);
  EXPECT_EQ(log.sink().matching(kTarget, "failed to send queued signal: failed to send message to the server").size(), 1u);
}

TEST(SignalSend, FailedQueuedRequestIsLoggedAndDropped) {
  velmora::log::ScopedCapture log;
  run_paused([&]() -> Task<void> {
    Service service;
    service.accept(join_message(0, 1000));  // no keep-alive pings in the way
    CO_LET(connected, SignalClient::connect("ws://h", "tok", v0_options(), std::nullopt, service.transport()));
    auto client = connected.value().client;
    client->inner()->reconnecting = true;
    std::vector<sr::Message> two = {mute("TR_1"), mute("TR_2")};
    CO_DO(send_all(*client, std::move(two)));
    service.connector->connections.at(0)->fail_next_send = TransportError::closed();
    client->inner()->reconnecting = false;
    CO_DO(client->flush_queue());
    auto q = co_await client->inner()->queue.lock();
    EXPECT_TRUE(q->empty());  // failed requests are never put back
    q.unlock();
    CO_DO(client->shutdown());
  });
  EXPECT_EQ(log.sink().matching(kTarget, "failed to send queued signal: transport closed").size(), 1u);
  EXPECT_EQ(log.sink().matching(kTarget, "failed to send queued signal: failed to send message to the server").size(), 1u);
}

// The events of a client until the Close, with the paused clock's time of each.
struct Seen {
  std::vector<std::string> events;
  std::vector<long long> at_ms;
};
Task<Seen> drain(SignalEventReceiver& events, rt::Instant start) {
  Seen seen;
  for (;;) {
    auto e = co_await events.recv();
    if (!e) break;
    seen.at_ms.push_back(ms_since(start));
    if (auto* close = std::get_if<SignalEvent::Close>(&e->value)) {
      seen.events.push_back("close: " + close->reason);
      break;
    }
    seen.events.push_back("message " + std::to_string(std::get<SignalEvent::Message>(e->value).message->index()));
  }
  co_return seen;
}

// When each message of a connection was sent, in milliseconds after `start`.
std::vector<long long> sent_ms(const velmora_test::FakeConnection& conn, rt::Instant start) {
  std::vector<long long> out;
  for (const auto& at : conn.sent_at) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at - start).count());
  return out;
}

TEST(SignalPing, FirstPingAtOnceThenEveryIntervalUntilTheTimeout) {
  run_paused([&]() -> Task<void> {
    Service service;
    service.accept(join_message(2, 7));
    CO_LET(connected, SignalClient::connect("ws://h", "tok", v0_options(), std::nullopt, service.transport()));
    const auto start = rt::Instant::now();
    auto& conn = *service.connector->connections.at(0);
    // A message at 4 s moves the deadline to 11 s; pings do not move it.
    rt::spawn_detached([](std::shared_ptr<velmora_test::FakeConnection> c) -> Task<void> {
      co_await rt::sleep(std::chrono::seconds(4));
      c->push(sresp::Pong{5});
    }(service.connector->connections.at(0)));
    CO_LET(seen, drain(connected.value().events, start));
    EXPECT_EQ(seen.events, (std::vector<std::string>{"message 17", "close: ping timeout"}));
    EXPECT_EQ(seen.at_ms, (std::vector<long long>{4000, 11000}));
    for (const Bytes& sent : conn.sent) {
      EXPECT_EQ(velmora_test::request_field(sent), 16u);
      EXPECT_EQ(velmora_test::ping_of(sent).rtt, 0);
    }
    EXPECT_EQ(sent_ms(conn, start), (std::vector<long long>{0, 2000, 4000, 6000, 8000, 10000}));
    co_await rt::sleep(std::chrono::milliseconds(1));
    EXPECT_TRUE(conn.closed);  // the task closed the stream at its end
    auto slot = co_await connected.value().client->inner()->stream.read();
    EXPECT_FALSE(*slot);
    slot.unlock();
    CO_DO(connected.value().client->shutdown());
  });
}

TEST(SignalPing, MissedTicksGoOutBackToBack) {
  run_paused([&]() -> Task<void> {
    Service service;
    service.accept(join_message(1, 100));
    CO_LET(connected, SignalClient::connect("ws://h", "tok", v0_options(), std::nullopt, service.transport()));
    const auto start = rt::Instant::now();
    auto& conn = *service.connector->connections.at(0);
    conn.send_delay = std::chrono::milliseconds(3500);  // the first ping's send holds the task up
    co_await rt::sleep(std::chrono::milliseconds(100));
    conn.send_delay = {};
    co_await rt::sleep(std::chrono::milliseconds(4100));
    EXPECT_EQ(sent_ms(conn, start), (std::vector<long long>{3500, 3500, 3500, 3500, 4000}));
    CO_DO(connected.value().client->shutdown());
  });
}

TEST(SignalPing, PongRefreshTokenAndStreamEnd) {
  run_paused([&]() -> Task<void> {
    Service service;
    service.accept(join_message(1, 100));
    CO_LET(connected, SignalClient::connect("ws://h", "tok", v0_options(), std::nullopt, service.transport()));
    auto client = connected.value().client;
    auto& conn = *service.connector->connections.at(0);
    velmora_protocol::Pong pong;
    pong.last_ping_timestamp = rt::wall_clock_ms() - 40;
    conn.push(sresp::PongResp{pong});
    conn.push(sresp::Pong{123});  // the bare number changes nothing
    conn.push(sresp::RefreshToken{"tok2"});
    co_await rt::sleep(std::chrono::milliseconds(1500));
    const std::int64_t rtt = velmora_test::ping_of(conn.sent.at(1)).rtt;
    EXPECT_GE(rtt, 40);
    EXPECT_LT(rtt, 1000);
    EXPECT_EQ(client->token(), "tok2");
    conn.close_from_server();
    CO_LET(seen, drain(connected.value().events, rt::Instant::now()));
    EXPECT_EQ(seen.events, (std::vector<std::string>{"message 19", "message 17", "message 15", "close: stream closed"}));
    CO_DO(client->shutdown());
  });
}

TEST(SignalReconnect, NewStreamOnlyOnTheReconnectResponse) {
  run_paused([&]() -> Task<void> {
    Service service;
    service.accept();
    CO_LET(connected, SignalClient::connect("ws://h", "tok", SignalOptions{}, std::nullopt, service.transport()));
    auto client = connected.value().client;
    auto& events = connected.value().events;
    CO_DO(client->shutdown());
    auto closed = co_await events.recv();
    EXPECT_EQ(std::get<SignalEvent::Close>(closed->value).reason, "stream closed");

    // A leave answers the reconnection: the error carries its reason and action, the flag is cleared.
    velmora_protocol::LeaveRequest leave;
    leave.reason = 3;
    leave.action = 2;
    service.accept(sresp::Message(sresp::Leave{leave}));
    CO_LET(left, client->reconnect_stream());
    EXPECT_EQ(left.error().to_string(), "server sent leave during reconnect: reason=ServerShutdown, action=Reconnect");
    EXPECT_FALSE(client->inner()->reconnecting);

    // Silence: 5 s, and no stream stored.
    service.accept(std::nullopt);
    const auto start = rt::Instant::now();
    CO_LET(silent, client->reconnect_stream());
    EXPECT_EQ(ms_since(start), 5000);
    EXPECT_EQ(silent.error().to_string(), "failed to receive velmora_protocol::ReconnectResponse");
    {
      auto slot = co_await client->inner()->stream.read();
      EXPECT_FALSE(*slot);
    }

    // Other messages are dropped; the ReconnectResponse stores the stream and a new ping task relays on
    // the same event channel. Ordinary requests stay held back until the engine flushes.
    velmora_protocol::ReconnectResponse answer;
    answer.last_message_seq = 7;
    service.accept(sresp::Message(sresp::RefreshToken{"early"}));
    rt::spawn_detached([](std::shared_ptr<FakeConnector> c, velmora_protocol::ReconnectResponse a) -> Task<void> {
      co_await rt::sleep(std::chrono::seconds(1));
      c->connections.back()->push(sresp::Reconnect{a});
      c->connections.back()->push(sresp::Pong{1});
    }(service.connector, answer));
    CO_LET(resumed, client->reconnect_stream());
    CO_ASSERT_TRUE(resumed.ok());
    EXPECT_EQ(resumed.value().last_message_seq, 7u);
    EXPECT_TRUE(client->inner()->reconnecting);
    const auto& url = service.connector->calls.back().url;
    EXPECT_EQ(url.rfind("ws://h/rtc/v1?join_request=", 0), 0u);
    auto relayed = co_await events.recv();
    EXPECT_TRUE(std::holds_alternative<sresp::Pong>(*std::get<SignalEvent::Message>(relayed->value).message));
    CO_DO(client->send(mute("TR_1")));
    co_await rt::sleep(std::chrono::milliseconds(10));
    auto& conn = *service.connector->connections.back();
    EXPECT_TRUE(conn.sent.empty());  // the new task's first ping is held back as well
    client->inner()->reconnecting = false;
    CO_DO(client->flush_queue());
    EXPECT_EQ(service.requests(service.connector->connections.size() - 1), (std::vector<Bytes>{request_bytes(mute("TR_1"))}));
    EXPECT_GE(conn.sent.size(), 2u);  // the mute and at least the new task's first ping
    CO_DO(client->shutdown());
  });
}

}  // namespace
}  // namespace velmora_api
