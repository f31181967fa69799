// Whole sessions against the local room service (werift at its WebRTC end) in a loopback-only network
// namespace: the v1 join with the offer inside the join request and one peer connection, and the v0
// fallback with a publisher and a subscriber; trickle both ways, the three data channels, data both
// ways, a replayed reliable packet dropped once, a remote track with its stream, and close.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "binding_peer.h"
#include "room_service_client.h"
#include "room_service_wait.h"
#include "rtc_engine/rtc_session.h"
#include "runtime/log_capture.h"
#include "runtime/time.h"

namespace velmora::rtc_engine {
namespace {

using namespace std::chrono_literals;
namespace vp = velmora_protocol;
using e2e::RoomService;

// Both the signalling option and the engine's own switch come from the one argument, so a test
// can't ask for one peer connection on one side and two on the other.
EngineOptions options(bool single_pc) {
  EngineOptions o;
  o.signal_options.single_pc_mode = single_pc;
  o.single_peer_connection = single_pc;
  return o;
}

// The next event that `want` accepts within `limit`; the others are skipped.
runtime::Task<std::optional<SessionEvent>> next_event(SessionEvents& events, std::function<bool(const SessionEvent&)> want,
                                                      runtime::Duration limit) {
  // The deadline is fixed once, so skipped events use up the limit instead of renewing it: with a
  // limit of 20 s and an unwanted event after 15 s, 5 s are left for the wanted one.
  const auto deadline = runtime::Instant::now() + limit;
  for (;;) {
    auto r = co_await runtime::timeout_at(deadline, events.recv());
    // A timeout and the end of the event channel give the same empty result, so a caller can't
    // tell them apart.
    if (!r || !r.value()) co_return std::nullopt;
    // Events that were refused are already taken off the channel. A test must therefore wait for
    // its events in the order they arrive, as a later call can't find one that an earlier call
    // skipped.
    if (want(*r.value())) co_return std::move(*r.value());
  }
}

bool is_data_with(const SessionEvent& e, const std::string& text) {
  const auto* d = std::get_if<session_event::Data>(&e.value);
  return d && std::string(d->payload.begin(), d->payload.end()) == text;
}

vp::DataPacket user_packet(const std::string& text) {
  vp::DataPacket p;
  vp::UserPacket u;
  u.payload = std::vector<uint8_t>(text.begin(), text.end());
  p.value = vp::data_packet::User{std::move(u)};
  return p;
}

using e2e::until;

// The labels of the data packets `identity` sent that the service read, with their payload texts.
std::vector<std::pair<std::string, std::string>> received_by_service(const boost::json::value& answer,
                                                                     const std::string& identity) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& p : answer.at("packets").as_array()) {
    if (p.at("identity").as_string() != identity) continue;
    // The packet is turned back into JSON text, so callers look for a payload by searching that
    // text instead of reading fields.
    out.emplace_back(std::string(p.at("label").as_string()), boost::json::serialize(p.at("packet")));
  }
  return out;
}

size_t count_requests(const boost::json::value& answer, const std::string& identity, const std::string& kind) {
  size_t n = 0;
  for (const auto& r : answer.at("requests").as_array())
    if (r.at("identity").as_string() == identity && r.at("kind").as_string() == kind) ++n;
  return n;
}

// Needs a session whose peer connections are up. It leaves bob joined in room "r", which the v1
// test relies on when it later has him publish a track; `v1` chooses the kind of join he makes.
runtime::Task<void> data_both_ways(RoomService& service, RtcSession& session, SessionEvents& events,
                                   const std::string& identity, bool v1) {
  // Our packets reach the service on the channel of their kind.
  CO_ASSERT((co_await session.publish_data(user_packet("hello reliable"), DataPacketKind::Reliable, false)).ok(), "reliable");
  CO_ASSERT((co_await session.publish_data(user_packet("hello lossy"), DataPacketKind::Lossy, false)).ok(), "lossy");
  // The predicate judges one whole answer at a time, so both packets have to be listed in the same
  // answer, in either order.
  auto got_both = [identity](const boost::json::value& v) {
    auto seen = received_by_service(v, identity);
    bool reliable = false, lossy = false;
    for (const auto& [label, packet] : seen) {  // the payloads in base64
      // The quotes are part of the searched text, so the whole JSON string must equal the payload
      // and a longer payload that merely contains it doesn't count.
      reliable |= label == "_reliable" && packet.find("\"aGVsbG8gcmVsaWFibGU=\"") != std::string::npos;
      lossy |= label == "_lossy" && packet.find("\"aGVsbG8gbG9zc3k=\"") != std::string::npos;
    }
    return reliable && lossy;
  };
  EXPECT_TRUE(co_await until(service, "data", {}, got_both, 10s));

  // A scripted participant's packet arrives as a session event.
  service.control("script_join", {{"identity", "bob"}, {"room", "r"}, {"v1", v1}});
  service.control("script_send", {{"identity", "bob"}, {"label", "_reliable"}, {"text", "from bob"}});
  auto from_bob = co_await next_event(events, [](const SessionEvent& e) { return is_data_with(e, "from bob"); }, 20s);
  CO_ASSERT(from_bob, "bob's packet");
  const auto& data = std::get<session_event::Data>(from_bob->value);
  EXPECT_EQ(data.participant_identity, ParticipantIdentity{"bob"});
  EXPECT_TRUE(data.participant_sid && data.participant_sid->value.starts_with("PA_"));
  EXPECT_EQ(data.kind, DataPacketKind::Reliable);
}

// The steps build on each other: the data channels are checked once the peer connection is up, the
// data exchange brings bob into the room, his track needs him there, and the close comes last so
// that its log lines and requests can be counted alone.
TEST(SessionWithRoomService, V1JoinWithItsOfferOnePeerConnectionDataTracksAndClose) {
  auto service = RoomService::start();
  auto rt = testing::test_runtime();
  rt->block_on([&]() -> runtime::Task<void> {
    // Declared before the connect result, so the session is destroyed first and the factory after
    // it.
    webrtc::PeerConnectionFactory factory;
    auto connecting = RtcSession::connect(service->url(), service->token("r", "alice"), options(true), nullptr, factory);
    auto connected = co_await std::move(connecting);
    CO_ASSERT(connected.ok(), connected.error().debug_string());
    auto& session = *connected.value().session;
    auto& events = connected.value().events;
    const auto& inner = *session.inner();
    EXPECT_TRUE(inner.single_pc_mode);
    EXPECT_TRUE(inner.negotiation_started);  // the join carried the offer
    EXPECT_EQ(session.subscriber_pc(), nullptr);
    EXPECT_TRUE(inner.participant_sid.starts_with("PA_"));
    EXPECT_EQ(inner.participant_identity, "alice");

    auto waited = co_await session.wait_pc_connection(0s);
    CO_ASSERT(waited.ok(), waited.error().to_string());
    // A connected peer connection doesn't mean open data channels, which still need their SCTP
    // association on top of ICE and DTLS. Each channel is therefore polled with its own 10 s, and
    // the expectation after the loop reports the one that stayed shut.
    for (const auto* dc : {&inner.reliable_dc, &inner.lossy_dc, &inner.data_track_dc}) {
      const auto deadline = runtime::Instant::now() + 10s;
      while (dc->state() != webrtc::DataChannelState::Open && runtime::Instant::now() < deadline)
        co_await runtime::sleep(50ms);
      EXPECT_EQ(dc->state(), webrtc::DataChannelState::Open) << dc->label();
    }
    // Trickle went both ways: we sent candidates, and only the service's can have connected us.
    EXPECT_GE(count_requests(service->control("requests"), "alice", "trickle"), 1u);

    co_await data_both_ways(*service, session, events, "alice", true);

    // A track bob publishes comes to us on a receive-only section, with its stream.
    service->control("script_publish", {{"identity", "bob"}, {"color", boost::json::array{255, 0, 0}}});
    auto track = co_await next_event(
        events, [](const SessionEvent& e) { return std::holds_alternative<session_event::MediaTrack>(e.value); }, 30s);
    CO_ASSERT(track, "bob's track");
    const auto& media = std::get<session_event::MediaTrack>(track->value);
    EXPECT_FALSE(media.stream.id().empty());
    EXPECT_TRUE(media.transceiver.mid().has_value());
    EXPECT_FALSE(media.track.is_audio());

    // The capture starts only here, so the counts below see nothing but what the two closes write.
    log::ScopedCapture capture;
    auto closing = session.close(vp::DisconnectReason::ClientInitiated);
    co_await std::move(closing);
    EXPECT_TRUE(inner.closed);
    auto closing_again = session.close(vp::DisconnectReason::ClientInitiated);
    co_await std::move(closing_again);
    EXPECT_TRUE(co_await until(*service, "requests", {},
                               [](const boost::json::value& v) { return count_requests(v, "alice", "leave") == 1; }, 5s));
    // The wait above ends at the first answer that shows one leave, so a second leave sent a
    // little later would go unseen. The pause and the new count catch it.
    co_await runtime::sleep(500ms);
    EXPECT_EQ(count_requests(service->control("requests"), "alice", "leave"), 1u);
    for (const char* line : {"closing signal_task", "rtc_session_task closed", "closing data_channel_task"})
      EXPECT_EQ(capture.sink().matching("velmora::rtc_engine::rtc_session", line).size(), 1u) << line;
  }());
}

TEST(SessionWithRoomService, V0FallbackTwoPeerConnectionsAndAReplayedReliablePacketDroppedOnce) {
  auto service = RoomService::start();
  // Has to be in place before the connect: options(true) asks for the v1 path first, and its 404
  // is what sends the session to v0.
  service->control("refuse", {{"status", 404}, {"path", "v1"}});
  auto rt = testing::test_runtime();
  rt->block_on([&]() -> runtime::Task<void> {
    webrtc::PeerConnectionFactory factory;
    auto connecting = RtcSession::connect(service->url(), service->token("r", "carol"), options(true), nullptr, factory);
    auto connected = co_await std::move(connecting);
    CO_ASSERT(connected.ok(), connected.error().debug_string());
    auto& session = *connected.value().session;
    auto& events = connected.value().events;
    const auto& inner = *session.inner();
    EXPECT_FALSE(inner.single_pc_mode);  // asked for, but the fallback has none
    CO_ASSERT(session.subscriber_pc() != nullptr, "subscriber");
    {
      // The transport's state is read under its lock, and the inner scope gives the lock back
      // before the waits below.
      auto guard = co_await StateGuard::lock(session.publisher_pc()->state_lock());
      EXPECT_FALSE(session.publisher_pc()->state().pending_local_offer.has_value());
    }
    auto waited = co_await session.wait_pc_connection(0s);
    CO_ASSERT(waited.ok(), waited.error().to_string());
    // The subscriber answered the service's offer and connected.
    const auto deadline = runtime::Instant::now() + 15s;
    while (session.subscriber_pc()->peer_connection().connection_state() !=
               webrtc::PeerConnectionState::Connected &&
           runtime::Instant::now() < deadline)
      co_await runtime::sleep(50ms);
    EXPECT_EQ(session.subscriber_pc()->peer_connection().connection_state(),
              webrtc::PeerConnectionState::Connected);
    EXPECT_GE(count_requests(service->control("requests"), "carol", "answer"), 1u);

    co_await data_both_ways(*service, session, events, "carol", false);

    // A second session of ours: its reliable packet reaches carol, and sent again (as after a
    // resumption, with its old number) it is dropped once as a duplicate.
    auto second = RtcSession::connect(service->url(), service->token("r", "dave"), options(true), nullptr, factory);
    auto dave = co_await std::move(second);
    CO_ASSERT(dave.ok(), dave.error().debug_string());
    auto& dave_session = *dave.value().session;
    CO_ASSERT((co_await dave_session.wait_pc_connection(0s)).ok(), "dave connected");
    // Starts before dave sends, so both the first delivery and the repeated one fall inside the
    // capture.
    log::ScopedCapture capture;
    CO_ASSERT((co_await dave_session.publish_data(user_packet("once"), DataPacketKind::Reliable, false)).ok(), "once");
    // Taking the first delivery off the channel here matters for the end of the test: a later
    // event with the same text can then only be a second delivery.
    auto first = co_await next_event(events, [](const SessionEvent& e) { return is_data_with(e, "once"); }, 15s);
    CO_ASSERT(first, "dave's packet");
    (void)dave_session.inner()->dc_emitter.send(DataChannelEvent{dc_event::RetryRequest{0, DataPacketKind::Reliable}});
    // The retry request names 0 as the last number received, so everything numbered above it goes
    // again. Dave has sent one reliable packet, number 1, which makes exactly one repeat and one
    // dropped duplicate.
    const auto until_drop = runtime::Instant::now() + 10s;
    while (capture.sink().matching("velmora::rtc_engine::rtc_session", "Ignoring duplicate/out-of-order reliable data message").empty() &&
           runtime::Instant::now() < until_drop)
      co_await runtime::sleep(50ms);
    // The loop stops at the first matching line. The extra half second gives a second one time to
    // show up before the exact count is taken.
    co_await runtime::sleep(500ms);
    EXPECT_EQ(capture.sink().matching("velmora::rtc_engine::rtc_session", "Ignoring duplicate/out-of-order reliable data message").size(), 1u);
    auto again = co_await next_event(events, [](const SessionEvent& e) { return is_data_with(e, "once"); }, 1s);
    EXPECT_FALSE(again.has_value());

    auto closing_dave = dave_session.close(vp::DisconnectReason::ClientInitiated);
    co_await std::move(closing_dave);
    auto closing = session.close(vp::DisconnectReason::ClientInitiated);
    co_await std::move(closing);
  }());
}

}  // namespace
}  // namespace velmora::rtc_engine
