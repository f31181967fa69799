// Connect against the loopback fake of the signalling service (no media flows): the early publisher
// offer inside the v1 join request, the v0 fallback that drops it and adds a subscriber, the check
// of the join's local participant, and what a session leaves behind when it fails, is released or is
// closed. The executable runs in a loopback-only network namespace.
#include <gtest/gtest.h>

#include "binding_peer.h"
#include "fake_signal_service.h"
#include "rtc_engine/rtc_session.h"
#include "webrtc/glue/runtime.h"
#include "wait_until.h"

namespace velmora::rtc_engine {
namespace {

using namespace std::chrono_literals;
using velmora_test::FakeSignalService;
using velmora_test::ServiceScript;
namespace vp = velmora_protocol;

EngineOptions options(bool single_pc) {
  EngineOptions o;
  o.signal_options.single_pc_mode = single_pc;
  return o;
}

std::string url(const FakeSignalService& service) { return "ws://127.0.0.1:" + std::to_string(service.port()); }

size_t count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST(SessionConnect, OnePeerConnectionPutsItsFirstOfferIntoTheJoin) {
  FakeSignalService service(ServiceScript{});
  auto rt = testing::test_runtime();
  rt->block_on([&]() -> runtime::Task<void> {
    webrtc::PeerConnectionFactory factory;
    auto connecting = RtcSession::connect(url(service), "token", options(true), nullptr, factory);
    auto connected = co_await std::move(connecting);
    CO_ASSERT(connected.ok(), connected.error().debug_string());
    const auto& inner = *connected.value().session->inner();
    EXPECT_EQ(factory.glue().use_count(), 1);  // the session held the factory only while it connected
    auto join = service.last_v1_join();
    CO_ASSERT(join && join->publisher_offer, "offer in the join");
    EXPECT_EQ(join->publisher_offer->type, "offer");
    EXPECT_EQ(join->publisher_offer->id, 0u);
    EXPECT_TRUE(join->publisher_offer->mid_to_track_id.empty());
    EXPECT_EQ(count(join->publisher_offer->sdp, "a=recvonly\r\n"), 6u);  // 3 audio + 3 video
    EXPECT_EQ(count(join->publisher_offer->sdp, "m=application"), 1u);
    EXPECT_TRUE(inner.single_pc_mode);
    EXPECT_TRUE(inner.negotiation_started);
    EXPECT_EQ(inner.subscriber_pc, nullptr);
    EXPECT_EQ(inner.participant_sid, "PA_loop");
    EXPECT_EQ(inner.reliable_dc.label(), "_reliable");
    EXPECT_EQ(inner.lossy_dc.label(), "_lossy");
    EXPECT_EQ(inner.data_track_dc.label(), "_data_track");
    {
      auto guard = co_await StateGuard::lock(inner.publisher_pc->state_lock());
      EXPECT_TRUE(inner.publisher_pc->state().pending_local_offer.has_value());  // applied just before the answer
    }
    auto closing = connected.value().session->close(vp::DisconnectReason::ClientInitiated);
    co_await std::move(closing);
  }());
}

TEST(SessionConnect, AfterTheFallbackThePreparedOfferIsDroppedAndASubscriberAdded) {
  ServiceScript script;
  script.v1_status = 404;
  FakeSignalService service(script);
  auto rt = testing::test_runtime();
  rt->block_on([&]() -> runtime::Task<void> {
    webrtc::PeerConnectionFactory factory;
    auto connecting = RtcSession::connect(url(service), "token", options(true), nullptr, factory);
    auto connected = co_await std::move(connecting);
    CO_ASSERT(connected.ok(), connected.error().debug_string());
    const auto& inner = *connected.value().session->inner();
    EXPECT_FALSE(inner.single_pc_mode);
    CO_ASSERT(inner.subscriber_pc != nullptr, "subscriber");
    EXPECT_EQ(inner.subscriber_pc->signal_target(), vp::SignalTarget::Subscriber);
    {
      auto guard = co_await StateGuard::lock(inner.publisher_pc->state_lock());
      EXPECT_FALSE(inner.publisher_pc->state().pending_local_offer.has_value());
    }
    // The join does not make the subscriber primary, so the publisher negotiates at once.
    EXPECT_TRUE(inner.negotiation_started);
    auto closing = connected.value().session->close(vp::DisconnectReason::ClientInitiated);
    co_await std::move(closing);
  }());
}

// The failed connect also ends the joined signalling socket before it returns its error: left to its
// pings, the socket would keep the participant in the room.
TEST(SessionConnect, AJoinWithoutAParticipantSidOfTheRightFormFailsAndEndsItsSocket) {
  for (const char* sid : {"", "PA", "XX_abc", "pa_abc"}) {
    ServiceScript script;
    script.participant_sid = sid;
    FakeSignalService service(script);
    auto rt = testing::test_runtime();
    rt->block_on([&]() -> runtime::Task<void> {
      webrtc::PeerConnectionFactory factory;
      auto connecting = RtcSession::connect(url(service), "token", options(false), nullptr, factory);
      auto connected = co_await std::move(connecting);
      CO_ASSERT(!connected.ok(), sid);
      EXPECT_EQ(connected.error().kind(), EngineError::Kind::Internal) << sid;
      EXPECT_EQ(connected.error().to_string(), "internal error: Join response missing participant info") << sid;
      WAIT_UNTIL_EVERY(10ms, 3s, service.open_sockets() == 0);
    }());
  }
}

// The session's events up to its next Close or RoomUpdate (within `limit`): the kind names in order.
runtime::Task<std::vector<std::string>> events_until_close_or_room(SessionEvents& events, runtime::Duration limit) {
  std::vector<std::string> names;
  const auto end = runtime::Instant::now() + limit;
  for (;;) {
    auto receiving = runtime::timeout_at(end, events.recv());
    auto received = co_await std::move(receiving);
    if (!received || !received.value()) co_return names;
    const SessionEvent& event = *received.value();
    const bool close = std::holds_alternative<session_event::Close>(event.value);
    const bool room = std::holds_alternative<session_event::RoomUpdate>(event.value);
    names.push_back(close ? "Close" : room ? "RoomUpdate" : "other");
    if (close || room) co_return names;
  }
}

// A resumption takes the signal stream away: the end of the stream it replaced (reported while the
// resumption runs, when a healthy stream is replaced, as after a failed peer connection) is no loss of
// the session, on the first resumption and on a later one; the end of the stream that replaced it is.
// (A room update sent on the new stream marks where the old stream's events end.)
TEST(SessionConnect, TheEndOfAStreamAResumptionReplacedIsNoLoss) {
  const int before = velmora_ffi::RtcRuntime::live_count();
  FakeSignalService service(ServiceScript{});
  auto rt = testing::test_runtime();
  rt->block_on([&]() -> runtime::Task<void> {
    {
      webrtc::PeerConnectionFactory factory;
      auto connecting = RtcSession::connect(url(service), "token", options(false), nullptr, factory);
      auto connected = co_await std::move(connecting);
      CO_ASSERT(connected.ok(), connected.error().debug_string());
      auto& events = connected.value().events;
      auto inner = connected.value().session->inner();
      for (int resumption = 1; resumption <= 2; ++resumption) {
        SCOPED_TRACE(resumption);
        auto resuming = inner->resume_signal();
        auto resumed = co_await std::move(resuming);
        CO_ASSERT(resumed.ok(), resumed.error().debug_string());
        vp::signal_response::RoomUpdate update;
        update.value.room.emplace();
        service.push(std::move(update));
        auto reading = events_until_close_or_room(events, 3s);
        const auto seen = co_await std::move(reading);
        EXPECT_EQ(seen, (std::vector<std::string>{"RoomUpdate"}));
      }
      service.close_current();
      auto reading = events_until_close_or_room(events, 3s);
      const auto seen = co_await std::move(reading);
      EXPECT_EQ(seen, (std::vector<std::string>{"Close"}));
      auto closing = connected.value().session->close(vp::DisconnectReason::ClientInitiated);
      co_await std::move(closing);
    }
    WAIT_UNTIL_EVERY(10ms, 3s, velmora_ffi::RtcRuntime::live_count() == before);
  }());
}

// A session closed, or released without a close (as the engine releases one whose peer connections
// never came up), ends its signalling socket, and once its factory is gone no native runtime (with
// its three threads) is left: nothing the session put on its data channels keeps them alive.
TEST(SessionConnect, AClosedOrReleasedSessionEndsItsSocketAndLeavesNoNativeRuntime) {
  for (const bool with_close : {false, true}) {
    SCOPED_TRACE(with_close ? "closed" : "released without a close");
    const int before = velmora_ffi::RtcRuntime::live_count();
    FakeSignalService service(ServiceScript{});
    auto rt = testing::test_runtime();
    rt->block_on([&]() -> runtime::Task<void> {
      {
        webrtc::PeerConnectionFactory factory;
        auto connecting = RtcSession::connect(url(service), "token", options(false), nullptr, factory);
        auto connected = co_await std::move(connecting);
        CO_ASSERT(connected.ok(), connected.error().debug_string());
        EXPECT_EQ(service.open_sockets(), 1u);
        if (with_close) {
          auto closing = connected.value().session->close(vp::DisconnectReason::ClientInitiated);
          co_await std::move(closing);
        }
      }
      WAIT_UNTIL_EVERY(10ms, 3s, service.open_sockets() == 0);
      WAIT_UNTIL_EVERY(10ms, 3s, velmora_ffi::RtcRuntime::live_count() == before);
    }());
  }
}

}  // namespace
}  // namespace velmora::rtc_engine
