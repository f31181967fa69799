// The signal client against the loopback fake signalling service, over real sockets: the v1 join with
// the offer, the v0 fallback, the validation error, queueing while resuming, the keep-alive, the ends of
// the stream, the region fallback and the resumption's new stream. Keep-alive settings are whole seconds,
// so the timed cases take a few seconds of real time each.
#include <gtest/gtest.h>

#include "fake_signal_service.h"
#include "fake_transport.h"
#include "paused.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "signal_client/region_url_provider.h"
#include "signal_client/signal_client.h"

namespace velmora_api {
namespace {

namespace sr = velmora_protocol::signal_request;
namespace sresp = velmora_protocol::signal_response;
namespace rt = velmora::runtime;
using velmora::runtime::Task;
using velmora_test::FakeSignalService;
using velmora_test::mute;
using velmora_test::ServiceScript;
using Clock = std::chrono::steady_clock;

// Every host name is this machine.
class LoopbackResolver final : public Resolver {
 public:
  // The host argument is dropped and the port kept, so a made-up name such as up.velmora.cloud
  // leads to the fake service's own port on 127.0.0.1.
  velmora::runtime::Task<ResolveResult> resolve(std::string, std::uint16_t port) override {
    co_return ResolveResult::success(std::vector<ResolvedAddress>{{"127.0.0.1", port}});
  }
};

SignalTransport loopback_transport() {
  TransportOptions o;
  // Every variable reads as unset, so the environment of the machine that runs the tests cannot
  // change how the transport behaves.
  o.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  o.resolver = std::make_shared<LoopbackResolver>();
  // The connector and the requester get the same options, so WebSocket connects and plain HTTP
  // requests resolve names alike.
  return {std::make_shared<NativeWebSocketConnector>(o), std::make_shared<NativeHttpRequester>(o)};
}

// Blocks until the coroutine has finished, so a test may read its locals and the service's records
// afterwards without waiting. The closure must outlive the task, because a coroutine lambda finds
// its captures in the closure object and not in its own frame; the by-value parameter sees to
// that.
template <class F>
void run_real(F body) {
  auto built = rt::Runtime::Builder::multi_thread().worker_threads(2).build();
  built.runtime->block_on(body());
}

std::string base(const FakeSignalService& service, const std::string& host = "127.0.0.1") {
  return "ws://" + host + ":" + std::to_string(service.port());
}

// The result is signed: it is negative when b lies before a, which the ping test relies on.
long long ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

// The requests the service received, pings left out.
std::vector<Bytes> requests_of(const FakeSignalService& service) {
  std::vector<Bytes> out;
  for (const auto& r : service.received()) {
    // Field 16 is the ping request. Pings come on a timer of their own, so leaving them in would
    // make exact comparisons of the list depend on timing.
    if (velmora_test::request_field(r.bytes) != 16) out.push_back(r.bytes);
  }
  return out;
}

// Waits (at most 5 s) until the service has received `count` requests other than pings.
Task<void> wait_for_requests(const FakeSignalService& service, std::size_t count) {
  // Polls every 10 ms and simply returns when the deadline passes, without failing the test; the
  // caller has to compare the requests afterwards. The count covers everything since the service
  // started, not just what is new since the last wait.
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (requests_of(service).size() < count && Clock::now() < until) co_await rt::sleep(std::chrono::milliseconds(10));
}

// The next event within 5 s, as text.
Task<std::string> next_event(SignalEventReceiver& events) {
  // The three ways of getting no message stay apart: "(nothing)" for 5 s of silence, "(end)" for a
  // finished channel, and "close: ..." for a close event. A message is named by its position in
  // the variant, so Pong reads "message 17"; a new alternative placed before it would shift that
  // number.
  CO_LET(got, rt::timeout(std::chrono::seconds(5), events.recv()));
  if (!got.ok()) co_return "(nothing)";
  if (!got.value()) co_return "(end)";
  if (auto* close = std::get_if<SignalEvent::Close>(&got.value()->value)) co_return "close: " + close->reason;
  co_return "message " + std::to_string(std::get<SignalEvent::Message>(got.value()->value).message->index());
}

// Builds an equal value on each call, so a test can hand one to connect and compare what arrived
// with another. The id and the track map are filled in so that losing either on the way shows up.
velmora_protocol::SessionDescription the_offer() {
  velmora_protocol::SessionDescription offer;
  offer.type = "offer";
  offer.sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n";
  offer.id = 3;
  offer.mid_to_track_id = {{"0", "TR_desk"}};
  return offer;
}

// An accepted v1 join needs a single request: the offer travels inside the join_request parameter,
// and the client comes out with single_pc_mode set.
TEST(SignalService, V1JoinCarriesTheOffer) {
  FakeSignalService service({});
  run_real([&]() -> Task<void> {
    CO_LET(connected, SignalClient::connect(base(service), "tok-1", SignalOptions{}, the_offer(), loopback_transport()));
    CO_ASSERT_TRUE(connected.ok());
    EXPECT_EQ(connected.value().join_response.room->name, "loopback room");
    EXPECT_TRUE(connected.value().client->inner()->single_pc_mode);
    CO_DO(connected.value().client->shutdown());
  });
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  // rfind with position 0 can match only at the very start, so this is a prefix test; the encoded
  // join request behind it is read back below.
  EXPECT_EQ(requests[0].target.rfind("/rtc/v1?join_request=", 0), 0u);
  EXPECT_EQ(requests[0].authorization, "Bearer tok-1");
  // The service reads the join request back to its fields.
  auto join = service.last_v1_join();
  ASSERT_TRUE(join && join->client_info && join->publisher_offer);
  EXPECT_EQ(join->publisher_offer->type, "offer");
  EXPECT_EQ(join->publisher_offer->sdp, the_offer().sdp);
  EXPECT_EQ(join->publisher_offer->id, 3u);
  EXPECT_EQ(join->publisher_offer->mid_to_track_id, the_offer().mid_to_track_id);
  // The default SDK name, which v0 spells out as "velm", goes into the v1 join as the number 1.
  EXPECT_EQ(join->client_info->sdk, 1);
  EXPECT_EQ(join->client_info->version, "0.8.3");
  EXPECT_EQ(join->client_info->protocol, 17);
  EXPECT_FALSE(join->reconnect);
}

// A 404 on the v1 path sends the client straight on to v0. That query has no place for the offer,
// so the offer stays behind and single_pc_mode is false.
TEST(SignalService, V1NotFoundFallsBackToV0WithoutTheOffer) {
  ServiceScript script;
  script.v1_status = 404;
  FakeSignalService service(script);
  run_real([&]() -> Task<void> {
    CO_LET(connected, SignalClient::connect(base(service), "tok", SignalOptions{}, the_offer(), loopback_transport()));
    CO_ASSERT_TRUE(connected.ok());
    EXPECT_FALSE(connected.value().client->inner()->single_pc_mode);
    CO_DO(connected.value().client->shutdown());
  });
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);  // no validation on this road
  EXPECT_EQ(requests[0].target.rfind("/rtc/v1?join_request=", 0), 0u);
  // The prefix stops at "&os=" because the value after it depends on the machine running the test.
  EXPECT_EQ(requests[1].target.rfind("/rtc?sdk=velm&os=", 0), 0u);
  EXPECT_EQ(requests[1].target.find("join_request"), std::string::npos);
  EXPECT_NE(requests[1].target.find("&capabilities=CAP_PACKET_TRAILER%2CCAP_COMPRESSION_DEFLATE_RAW"),
            std::string::npos);
}

// When v0 is refused as well, the client asks the validate path for the reason. The status and
// body of that answer become the error that connect returns.
TEST(SignalService, UnauthorizedValidationEndsTheAttempt) {
  ServiceScript script;
  script.v1_status = 404;
  script.v0_status = 401;
  script.validate_status = 401;
  script.validate_body = "token expired";
  FakeSignalService service(script);
  run_real([&]() -> Task<void> {
    CO_LET(failed, SignalClient::connect(base(service), "tok", SignalOptions{}, the_offer(), loopback_transport()));
    // The same error in its two forms: the debug text has just the status and the body, the
    // readable one adds the reason phrase of the status.
    EXPECT_EQ(failed.error().debug_string(), "Client(401, \"token expired\")");
    EXPECT_EQ(failed.error().to_string(), "client error: 401 Unauthorized - token expired");
    // Leaves time for a stray retry to reach the service. Without the pause, the count of three
    // below could be taken before a late fourth request arrived.
    co_await rt::sleep(std::chrono::milliseconds(200));
  });
  // v1, v0, then the validation of the v0 URL, and no retry.
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The validation is a plain HTTP request, not a WebSocket upgrade, and it carries the same
  // bearer token.
  EXPECT_FALSE(requests[2].upgrade);
  EXPECT_EQ(requests[2].target.rfind("/rtc/validate?sdk=velm&", 0), 0u);
  EXPECT_EQ(requests[2].authorization, "Bearer tok");
}

TEST(SignalService, HeldBackWhileResumingAndFlushedInOrder) {
  FakeSignalService service({});
  velmora_protocol::TrickleRequest trickle;
  trickle.candidate_init = R"({"candidate":"c"})";
  velmora_protocol::AddTrackRequest add;
  add.cid = "desk";
  run_real([&]() -> Task<void> {
    CO_LET(connected, SignalClient::connect(base(service), "tok", SignalOptions{}, std::nullopt, loopback_transport()));
    CO_ASSERT_TRUE(connected.ok());
    auto client = connected.value().client;
    // The flag is set by hand to put the client into its queueing state while the connection stays
    // up, so whatever is let through can be seen at the service.
    client->inner()->reconnecting = true;
    // Both sends complete although nothing goes out yet: the mute and the added track wait in the
    // queue until flush_queue.
    CO_DO(client->send(mute("TR_1")));
    CO_DO(client->send(sr::AddTrack{add}));
    CO_DO(client->send(sr::Trickle{trickle}));  // pass-through: goes at once
    CO_DO(wait_for_requests(service, 1));
    EXPECT_EQ(requests_of(service), (std::vector<Bytes>{velmora_test::request_bytes(sr::Trickle{trickle})}));
    client->inner()->reconnecting = false;
    CO_DO(client->flush_queue());
    // Three and not two, because the trickle that already went through is part of the count.
    CO_DO(wait_for_requests(service, 3));
    CO_DO(client->shutdown());
  });
  // The trickle has overtaken the two earlier requests; those keep the order in which they were
  // sent.
  EXPECT_EQ(requests_of(service),
            (std::vector<Bytes>{velmora_test::request_bytes(sr::Trickle{trickle}), velmora_test::request_bytes(mute("TR_1")),
                                velmora_test::request_bytes(sr::AddTrack{add})}));
}

TEST(SignalService, FirstPingAtOnceThenEveryInterval) {
  ServiceScript script;
  script.ping_interval = 1;
  // Far longer than the 2.4 s this test runs, so a ping timeout cannot end the stream in the
  // middle of the measurement.
  script.ping_timeout = 10;
  FakeSignalService service(script);
  Clock::time_point joined;
  run_real([&]() -> Task<void> {
    CO_LET(connected, SignalClient::connect(base(service), "tok", SignalOptions{}, std::nullopt, loopback_transport()));
    CO_ASSERT_TRUE(connected.ok());
    joined = Clock::now();
    // Pings are due at about 0, 1000 and 2000 ms; stopping at 2400 leaves the third one 400 ms of
    // slack and ends well before a fourth at 3000.
    co_await rt::sleep(std::chrono::milliseconds(2400));
    CO_DO(connected.value().client->shutdown());
  });
  std::vector<Clock::time_point> pings;
  for (const auto& r : service.received()) {
    if (velmora_test::request_field(r.bytes) == 16) pings.push_back(r.at);
  }
  // Loose bounds: the tests may share two busy cores.
  ASSERT_GE(pings.size(), 3u);
  // There is an upper bound only: the first ping may reach the service before `joined` is taken,
  // which makes the difference negative.
  EXPECT_LT(ms_between(joined, pings[0]), 400);
  EXPECT_NEAR(ms_between(pings[0], pings[1]), 1000, 400);
  // Measured from the first ping rather than the second, so a late second ping does not move the
  // time expected for the third.
  EXPECT_NEAR(ms_between(pings[0], pings[2]), 2000, 400);
}

TEST(SignalService, SilentServiceEndsInPingTimeoutAndABoundedClose) {
  ServiceScript script;
  script.ping_interval = 1;
  script.ping_timeout = 2;
  script.after = ServiceScript::After::Silent;  // it neither reads nor answers our close frame
  FakeSignalService service(script);
  run_real([&]() -> Task<void> {
    CO_LET(connected, SignalClient::connect(base(service), "tok", SignalOptions{}, std::nullopt, loopback_transport()));
    CO_ASSERT_TRUE(connected.ok());
    const auto joined = Clock::now();
    CO_LET(event, next_event(connected.value().events));
    EXPECT_EQ(event, "close: ping timeout");
    // EXPECT_NEAR accepts 1400 to 2600 ms here, around the two-second ping timeout counted from
    // the join.
    EXPECT_NEAR(ms_between(joined, Clock::now()), 2000, 600);
    // The ping task's close sends the close frame and shuts the socket a few seconds later at the most.
    const auto closing = Clock::now();
    CO_DO(connected.value().client->shutdown());
    // The service never answers the close frame, so a shutdown that waited for the answer without
    // a limit would hang here.
    EXPECT_LT(ms_between(closing, Clock::now()), 3500);
  });
}

TEST(SignalService, StreamClosedWhenTheServiceCloses) {
  FakeSignalService service({});
  run_real([&]() -> Task<void> {
    CO_LET(connected, SignalClient::connect(base(service), "tok", SignalOptions{}, std::nullopt, loopback_transport()));
    CO_ASSERT_TRUE(connected.ok());
    // Pushed right before the close: the message must still come out as an event, ahead of the
    // close event.
    service.push(sresp::Pong{7});
    service.close_current();
    auto& events = connected.value().events;
    CO_LET(first, next_event(events));
    CO_LET(second, next_event(events));
    EXPECT_EQ(first, "message 17");
    EXPECT_EQ(second, "close: stream closed");
    CO_DO(connected.value().client->shutdown());
  });
}

TEST(SignalService, RegionFallbackAndTheCachedList) {
  // A host of its own on every run: the region cache lives as long as the process.
  static int runs = 0;
  // With --gtest_repeat the first run uses main1.velmora.cloud and the second main2.velmora.cloud,
  // so a later run does not find the list cached by an earlier one.
  const std::string main_host = "main" + std::to_string(++runs) + ".velmora.cloud";
  ServiceScript script;
  // The main host and the first region both refuse, so connect has to fetch the region list, fail
  // on "down" and go on to "up".
  script.refused_hosts = {main_host, "down.velmora.cloud"};
  script.regions_body =
      R"({"regions":[{"region":"a","url":"ws://down.velmora.cloud:{port}"},{"region":"b","url":"ws://up.velmora.cloud:{port}"}]})";
  // A minute of freshness spans both connects, so the second one can use the list fetched by the
  // first.
  script.cache_control = "public, max-age=60";
  FakeSignalService service(script);
  const std::string up = "ws://up.velmora.cloud:" + std::to_string(service.port());
  auto region_fetches = [&] {
    int n = 0;
    for (const auto& r : service.requests()) n += r.target == "/settings/regions" ? 1 : 0;
    return n;
  };
  run_real([&]() -> Task<void> {
    const auto transport = loopback_transport();
    CO_LET(first, SignalClient::connect(base(service, main_host), "tok", SignalOptions{}, std::nullopt, transport));
    CO_ASSERT_TRUE(first.ok());
    // The client reports the region URL it ended up on, not the main URL passed to connect.
    EXPECT_EQ(first.value().client->clone_text_field(), up);
    CO_DO(first.value().client->shutdown());
    // The failed region URL left the cache; the list is still fresh, so the next connect asks nobody.
    EXPECT_EQ(RegionCache::process().get(main_host).urls, (RegionUrls{up}));
    CO_LET(second, SignalClient::connect(base(service, main_host), "tok", SignalOptions{}, std::nullopt, transport));
    CO_ASSERT_TRUE(second.ok());
    CO_DO(second.value().client->shutdown());
  });
  // Two connects but one fetch: the second found its region in the cache.
  EXPECT_EQ(region_fetches(), 1);
  for (const auto& r : service.requests()) {
    if (r.target == "/settings/regions") {
      EXPECT_EQ(r.authorization, "Bearer tok");
    }
  }
}

TEST(SignalService, ResumedStreamRelaysOnTheSameEvents) {
  FakeSignalService service({});
  run_real([&]() -> Task<void> {
    CO_LET(connected, SignalClient::connect(base(service), "tok", SignalOptions{}, std::nullopt, loopback_transport()));
    CO_ASSERT_TRUE(connected.ok());
    auto client = connected.value().client;
    auto& events = connected.value().events;
    // Ends the stream but not the event channel: the same receiver gets the close event first and,
    // after the reconnect, the messages of the new stream.
    CO_DO(client->shutdown());
    CO_LET(closed, next_event(events));
    EXPECT_EQ(closed, "close: stream closed");
    // Takes no arguments, so the URL, the token and the participant sid must all come from what
    // the client kept from its first connect.
    CO_LET(resumed, client->reconnect_stream());
    CO_ASSERT_TRUE(resumed.ok());
    service.push(sresp::Pong{9});
    CO_LET(relayed, next_event(events));
    EXPECT_EQ(relayed, "message 17");
    // The same order as in the queueing test: the flag goes down first, then the queue is flushed.
    client->inner()->reconnecting = false;
    CO_DO(client->flush_queue());
    CO_DO(client->shutdown());
  });
  // The service keeps the latest join, so this is the one from reconnect_stream and not the one
  // from the first connect.
  auto join = service.last_v1_join();
  ASSERT_TRUE(join.has_value());
  EXPECT_TRUE(join->reconnect);
  EXPECT_EQ(join->participant_sid, "PA_loop");
  EXPECT_FALSE(join->publisher_offer.has_value());
}

}  // namespace
}  // namespace velmora_api
