// The room against the local room service: connect, the room's info and token changed by the
// service, and the service closing the room down to the end of the listener's channel. Real time,
// real sockets on 127.0.0.1 inside a loopback-only network namespace.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "room/session/room.h"
#include "webrtc/native_video_source.h"
#include "room/session/room_session.h"
#include "room_fixture.h"
#include "../support/room_event_log.h"
#include "room_service_client.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "rtc_engine/vx_runtime.h"
#include "webrtc/glue/runtime.h"
#include "../../rtc_engine/wait_until.h"

namespace velmora::room {
namespace {

using namespace std::chrono_literals;
using runtime::Task;
using velmora::e2e::RoomService;
using Names = std::vector<std::string>;

// Drains the room's listener as the program does, keeping what came.
struct Listener : testing::RoomEventLog {
  Names names() {
    std::lock_guard lock(mutex);
    Names out;
    for (const auto& e : events) {
      std::string name = e.name();
      if (auto* s = std::get_if<room_event::ConnectionStateChanged>(&e.value)) {
        name += std::string("(") + connection_state_name(s->state) + ")";
      }
      out.push_back(name);
    }
    return out;
  }
  bool saw(const std::string& name) {
    auto n = names();
    return std::find(n.begin(), n.end(), name) != n.end();
  }
  // The events with the members they name, in order.
  Names described() {
    std::lock_guard lock(mutex);
    Names out;
    for (const auto& e : events) out.push_back(testing::describe(e));
    return out;
  }
};

#define WAIT_FOR(limit, ...) WAIT_UNTIL_EVERY(50ms, limit, __VA_ARGS__)

using testing::run_real_time;

class RoomAgainstRoomService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = RoomService::start(); }
  static void TearDownTestSuite() { service_.reset(); }
  static RoomService& service() { return *service_; }

  struct Joined {
    std::optional<Room> room;
    std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  };
  // Connects as the program does (its options) to `room_name` as `identity`.
  static Task<void> join(Joined& joined, std::string room_name, std::string identity, bool single_pc = true) {
    RoomOptions options;
    options.single_pc_mode = single_pc;
    joined.room = co_await testing::join_room(service().url(), service().token(room_name, identity), options,
                                              joined.listener);
  }
  // Closes the room and waits for the end of its listener's channel (the room's tasks are done then;
  // a runtime dropped before would keep what they hold).
  static Task<void> close(Joined& joined) {
    if (!joined.room) co_return;
    auto closing = joined.room->session()->close(velmora_protocol::DisconnectReason::ClientInitiated);
    (void)co_await std::move(closing);
    WAIT_FOR(10s, joined.listener->has_ended());
  }

  static std::unique_ptr<RoomService> service_;
};
std::unique_ptr<RoomService> RoomAgainstRoomService::service_;

TEST_F(RoomAgainstRoomService, ConnectsTakesRoomUpdatesAndTokensAndEndsWhenTheServiceClosesTheRoom) {
  run_real_time([]() -> Task<void> {
    Joined me;
    co_await join(me, "closing", "desktop");
    if (!me.room) co_return;
    WAIT_FOR(5s, me.listener->names().size() >= 2);
    EXPECT_EQ(me.listener->names(), (Names{"Connected", "ConnectionStateChanged(Connected)"}));
    const RoomInfo info = me.room->session()->info();
    EXPECT_EQ(info.name, "closing");
    EXPECT_TRUE(info.sid.has_value() && info.sid->rfind("RM_", 0) == 0);

    service().control("room_metadata", {{"room", "closing"}, {"metadata", "from the service"}});
    WAIT_FOR(5s, me.listener->saw("RoomUpdated"));
    EXPECT_EQ(me.room->session()->info().metadata, "from the service");
    auto changed = me.listener->last<room_event::RoomMetadataChanged>();
    EXPECT_TRUE(changed && changed->old_metadata.empty() && changed->metadata == "from the service");

    service().control("refresh_token", {{"participant", "desktop"}, {"ttl_seconds", 60}});
    WAIT_FOR(5s, me.listener->saw("TokenRefreshed"));
    auto refreshed = me.listener->last<room_event::TokenRefreshed>();
    EXPECT_TRUE(refreshed && !refreshed->token.empty());

    service().control("close_room", {{"room", "closing"}});
    WAIT_FOR(10s, me.listener->has_ended());
    const Names names = me.listener->names();
    if (names.size() >= 2) {
      EXPECT_EQ(names[names.size() - 2], "ConnectionStateChanged(Disconnected)");
      EXPECT_EQ(names.back(), "Disconnected");
    } else {
      ADD_FAILURE() << "too few events";
    }
    auto reason = me.listener->last<room_event::Disconnected>();
    EXPECT_TRUE(reason && reason->reason == velmora_protocol::DisconnectReason::RoomClosed)
        << (reason ? static_cast<int>(reason->reason) : -1);
    EXPECT_EQ(me.room->session()->info().connection_state, ConnectionState::Disconnected);
    co_await close(me);  // already closed: nothing left to do
  });
}

// `wanted` in order within `seen` (other events may come between them).
bool in_order(const Names& seen, const Names& wanted) {
  std::size_t at = 0;
  for (const auto& name : seen) {
    if (at < wanted.size() && name == wanted[at]) ++at;
  }
  return at == wanted.size();
}

TEST_F(RoomAgainstRoomService, AScriptedMemberJoinsChangesSpeaksAndLeavesWithTheModelFollowing) {
  run_real_time([]() -> Task<void> {
    Joined me;
    co_await join(me, "members", "desktop");
    if (!me.room) co_return;
    auto session = me.room->session();
    service().control("script_join", {{"identity", "bob"}, {"room", "members"}});
    WAIT_FOR(30s, session->remote_participant_by_identity("bob").has_value());
    WAIT_FOR(5s, me.listener->saw("ParticipantConnected"));

    service().control("set_metadata", {{"participant", "bob"}, {"metadata", "hello"}, {"name", "Bob"},
                                       {"attributes", {{"k", "v"}}}});
    WAIT_FOR(5s, me.listener->saw("ParticipantAttributesChanged"));
    auto bob = session->remote_participant_by_identity("bob");
    CO_ASSERT(bob.has_value());
    EXPECT_EQ(bob->metadata(), "hello");
    EXPECT_EQ(bob->name(), "Bob");
    EXPECT_EQ(bob->attributes().at("k"), "v");

    service().control("speakers", {{"room", "members"},
                                   {"speakers", boost::json::array{{{"participant", "bob"}, {"level", 0.7}},
                                                                   {{"participant", "desktop"}, {"level", 0.3}}}}});
    WAIT_FOR(5s, me.listener->saw("ActiveSpeakersChanged"));
    service().control("quality", {{"room", "members"}, {"updates", boost::json::array{{{"participant", "bob"}, {"quality", "Good"}}}}});
    WAIT_FOR(5s, me.listener->saw("ConnectionQualityChanged"));
    EXPECT_EQ(bob->connection_quality(), ConnectionQuality::Good);
    EXPECT_TRUE(bob->is_speaking());

    service().control("script_leave", {{"identity", "bob"}});
    WAIT_FOR(10s, me.listener->saw("ParticipantDisconnected"));
    EXPECT_FALSE(session->remote_participant_by_identity("bob").has_value());

    const Names seen = me.listener->described();
    EXPECT_TRUE(in_order(seen, {"Connected", "ConnectionStateChanged(Connected)", "ParticipantConnected(bob)",
                                "ParticipantNameChanged(bob)", "ParticipantMetadataChanged(bob)",
                                "ParticipantAttributesChanged(bob)", "ActiveSpeakersChanged(desktop,bob)",
                                "ConnectionQualityChanged(bob)", "ParticipantDisconnected(bob)"}))
        << ::testing::PrintToString(seen);
    co_await close(me);
  });
}

// The program's desktop track options.
TrackPublishOptions desktop_options() {
  TrackPublishOptions o;
  o.video_codec = VideoCodec::H264;
  o.video_encoding = VideoEncoding{3'000'000, 20.0};
  o.source = TrackSource::ScreenShare;
  o.simulcast = false;
  return o;
}

TEST_F(RoomAgainstRoomService, AfterARestartTheLocalTrackIsRepublishedAndReconnectedComesLast) {
  run_real_time([]() -> Task<void> {
    Joined me;
    co_await join(me, "restarting", "desktop-restart");
    if (!me.room) co_return;
    auto source = webrtc::NativeVideoSource::create(webrtc::VideoResolution{320, 240}, true, true);
    LocalTrack track = LocalVideoTrack::create_video_track("dide-vovezo", source);
    auto publishing = me.room->local_participant().publish_track(track, desktop_options());
    auto published = co_await std::move(publishing);
    if (!published) {
      ADD_FAILURE() << published.error().to_string();
      co_await close(me);
      co_return;
    }
    const rtc_engine::TrackSid first_sid = published.value().sid();
    WAIT_FOR(5s, me.listener->saw("LocalTrackPublished"));

    service().control("resumption", {{"mode", "refuse"}});
    service().control("drop", {{"participant", "desktop-restart"}});
    WAIT_FOR(30s, me.listener->saw("Reconnected"));
    service().control("resumption", {{"mode", "accept"}});
    co_await runtime::sleep(500ms);  // what the service sends after the restart

    const Names seen = me.listener->names();
    EXPECT_TRUE(in_order(seen, {"ConnectionStateChanged(Reconnecting)", "Reconnecting", "LocalTrackPublished",
                                "LocalTrackRepublished", "ConnectionStateChanged(Connected)", "Reconnected"}))
        << ::testing::PrintToString(seen);
    // Reconnected ends the restart: none of its steps comes after it (the service's own updates may).
    const auto last = std::find(seen.rbegin(), seen.rend(), "Reconnected");
    for (auto it = seen.rbegin(); it != last; ++it) {
      EXPECT_TRUE(it->rfind("LocalTrack", 0) != 0 && it->rfind("ConnectionStateChanged", 0) != 0) << *it;
    }
    auto republished = me.listener->last<room_event::LocalTrackRepublished>();
    CO_ASSERT(republished.has_value());
    EXPECT_EQ(republished->previous_sid, first_sid);
    EXPECT_NE(republished->publication.sid(), first_sid);
    EXPECT_EQ(republished->publication.publish_options().video_codec, VideoCodec::H264);
    EXPECT_EQ(republished->publication.publish_options().video_encoding, (VideoEncoding{3'000'000, 20.0}));
    EXPECT_EQ(republished->publication.source(), TrackSource::ScreenShare);
    EXPECT_TRUE(republished->track.same(track));
    // The service knows the track under its new sid.
    bool listed = false;
    const auto participants = service().control("participants");  // (kept: the loop reads inside it)
    for (const auto& room : participants.at("rooms").as_array()) {
      for (const auto& p : room.at("participants").as_array()) {
        if (p.at("identity").as_string() != "desktop-restart") continue;
        for (const auto& t : p.at("tracks").as_array()) {
          const auto& sid = t.is_string() ? t.as_string() : t.at("sid").as_string();
          if (sid == republished->publication.sid().value) listed = true;
        }
      }
    }
    EXPECT_TRUE(listed) << boost::json::serialize(participants);

    // The service closes the room: the end reported, the track taken out of the model (its sender
    // belonged to the closed peer connection, so no unpublish is announced), then the channel's end.
    service().control("close_room", {{"room", "restarting"}});
    WAIT_FOR(10s, me.listener->has_ended());
    const Names end = me.listener->names();
    CO_ASSERT(end.size() >= 2u);
    EXPECT_EQ(Names(end.end() - 2, end.end()), (Names{"ConnectionStateChanged(Disconnected)", "Disconnected"}));
    EXPECT_TRUE(me.room->local_participant().track_publications().empty());
  });
}

TEST_F(RoomAgainstRoomService, AfterAResumptionTheServiceHasTheSyncStateInBothConnectionModes) {
  for (const bool single_pc : {true, false}) {
    SCOPED_TRACE(single_pc ? "one peer connection" : "two peer connections");
    run_real_time([single_pc]() -> Task<void> {
      const std::string identity = single_pc ? "desktop-single" : "desktop-dual";
      Joined me;
      co_await join(me, "resuming", identity, single_pc);
      if (!me.room) co_return;
      WAIT_FOR(5s, me.listener->names().size() >= 2);
      const auto before = service().control("requests", {{"participant", identity}});
      const auto& before_list = before.at("requests").as_array();
      const int64_t since = before_list.empty() ? 0 : before_list.back().at("seq").to_number<int64_t>();
      service().control("drop", {{"participant", identity}});
      WAIT_FOR(20s, me.listener->saw("Reconnected"));
      const Names names = me.listener->names();
      EXPECT_EQ(Names(names.begin() + 2, names.end()),
                (Names{"ConnectionStateChanged(Reconnecting)", "Reconnecting", "ConnectionStateChanged(Connected)",
                       "Reconnected"}));
      const auto answer = service().control("sync_state", {{"participant", identity}});
      const auto& state = answer.at("sync_state");
      if (!state.is_object()) {
        ADD_FAILURE() << "no sync state at the service: " << boost::json::serialize(answer);
        co_await close(me);
        co_return;
      }
      const auto& s = state.as_object();
      EXPECT_EQ(s.at("offer").at("type").as_string(), "offer");
      EXPECT_FALSE(s.at("offer").at("sdp").as_string().empty());
      EXPECT_EQ(s.at("offer").at("id").to_number<int64_t>(), 0);
      // Single connection mode: our offer, its answer; two connections: the service's offer on the
      // subscriber connection, our answer.
      EXPECT_EQ(s.at("answer").at("type").as_string(), "answer");
      EXPECT_FALSE(s.at("subscription").at("subscribe").as_bool());
      EXPECT_TRUE(s.at("subscription").at("track_sids").as_array().empty());
      EXPECT_TRUE(s.at("publish_tracks").as_array().empty());
      if (!single_pc) {
        // The subscriber's two channels (the service's), after the publisher's when it negotiated.
        std::vector<std::string> subscriber_labels;
        for (const auto& c : s.at("data_channels").as_array()) {
          if (c.at("target").to_number<int>() == 1) subscriber_labels.emplace_back(c.at("label").as_string());
        }
        EXPECT_EQ(subscriber_labels, (std::vector<std::string>{"_lossy", "_reliable"}));
      }
      for (const auto& c : s.at("data_channels").as_array()) EXPECT_NE(c.at("label").as_string(), "_data_track");
      // After Resumed the subscription permissions are sent again, after the sync state.
      WAIT_FOR(5s, [&] {
        const auto after = service().control("requests", {{"participant", identity}, {"since", since}});
        bool sync = false;
        for (const auto& r : after.at("requests").as_array()) {
          if (r.at("kind").as_string() == "sync_state") sync = true;
          if (sync && r.at("kind").as_string() == "subscription_permission") return true;
        }
        return false;
      }());
      co_await close(me);
    });
  }
}

// Whether the service holds a connection of a participant of this identity.
bool connected_at_service(RoomService& service, const std::string& identity) {
  const auto answer = service.control("participants");
  for (const auto& room : answer.at("rooms").as_array())
    for (const auto& p : room.at("participants").as_array())
      if (p.at("identity").as_string() == identity && p.at("connected").as_bool()) return true;
  return false;
}

// Entries of a directory of /proc/self: the process's threads ("task") or open descriptors ("fd").
std::size_t entries_of(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(std::string("/proc/self/") + dir)) ++n;
  return n;
}

// Twenty room connections in one process, each under an identity of its own (a participant left
// behind is not replaced by the next), two of them failed connects: a join response without the
// participant record (the join fails after the join response, on every retry), and a join whose
// publisher offer the service never answers (the wait for the peer connection runs out). Every other
// one connects, sends a message on its reliable data channel and closes. Afterwards no native runtime is alive, the threads and open descriptors
// are back at their level before the first connect, and the service holds no connection.
TEST_F(RoomAgainstRoomService, TwentyConnectsWithFailedOnesLeaveNothingBehind) {
  // The level is taken after the native runtime has once started and stopped, without a connect:
  // what its start makes once for the process (the main loop library's default context) is in it.
  rtc_engine::VxRuntime::instance().reset();
  const std::size_t threads_before = entries_of("task");
  const std::size_t descriptors_before = entries_of("fd");
  ASSERT_EQ(velmora_ffi::RtcRuntime::live_count(), 0) << "a runtime left by an earlier test";
  run_real_time([]() -> Task<void> {
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(round);
      RoomOptions options;
      options.single_pc_mode = true;
      const char* failure = nullptr;
      if (round == 6) {
        service().control("joins", {{"mode", "nameless"}});
        failure = "Join response missing participant info";
      } else if (round == 13) {
        service().control("answers", {{"mode", "drop"}});
        options.join_retries = 0;  // one wait of 15 s
        failure = "wait_pc_connection timed out";
      }
      const std::string identity = "cycler-" + std::to_string(round);
      auto listener = std::make_shared<Listener>();
      auto connecting = testing::connect_room(service().url(), service().token("cycles", identity), options, listener);
      auto connected = co_await std::move(connecting);
      if (failure) {
        service().control("joins", {{"mode", "answer"}});
        service().control("answers", {{"mode", "answer"}});
        const auto* text = std::get_if<std::string>(&connected);
        EXPECT_TRUE(text && text->find(failure) != std::string::npos) << (text ? *text : "connected");
        // The failed connect's socket goes with it (one left open stays until the service's ping
        // timeout, 15 s).
        WAIT_FOR(2s, !connected_at_service(service(), identity));
        continue;
      }
      auto* room = std::get_if<Room>(&connected);
      CO_ASSERT(room != nullptr);
      // A message on the reliable channel: the room's data channels are open before it closes.
      velmora_protocol::DataPacket packet;
      velmora_protocol::UserPacket user;
      user.payload = {'x'};
      packet.value = velmora_protocol::data_packet::User{std::move(user)};
      auto publishing = room->session()->rtc_engine.publish_data(std::move(packet),
                                                                 rtc_engine::DataPacketKind::Reliable, false);
      EXPECT_TRUE((co_await std::move(publishing)).ok());
      auto closing = room->session()->close(velmora_protocol::DisconnectReason::ClientInitiated);
      (void)co_await std::move(closing);
      WAIT_FOR(5s, listener->has_ended());
    }
  });
  // What goes last goes on the native threads a moment after the last room.
  const auto settled = [&] {
    return velmora_ffi::RtcRuntime::live_count() == 0 && entries_of("task") <= threads_before &&
           entries_of("fd") <= descriptors_before;
  };
  for (const auto end = std::chrono::steady_clock::now() + 5s; !settled() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(velmora_ffi::RtcRuntime::live_count(), 0);
  EXPECT_LE(entries_of("task"), threads_before);
  EXPECT_LE(entries_of("fd"), descriptors_before);
  const auto answer = service().control("participants");
  for (const auto& room : answer.at("rooms").as_array())
    for (const auto& p : room.at("participants").as_array())
      EXPECT_FALSE(p.at("connected").as_bool()) << boost::json::serialize(p);
}

}  // namespace
}  // namespace velmora::room
