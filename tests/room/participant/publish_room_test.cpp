// The publish road and the remote side against the local room service, through the real engine and
// session, in a loopback-only network namespace: the desktop track published and decoded by the
// service's media peer as H.264 of its size; mute then unmute as one mute request each way with one
// event each and the native track off then on; a second participant's video track subscribed and its
// frames reaching a sink here; the enabled, dimension, subscription and permission requests as the
// service reads them; unpublishing takes the track off the service.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "binding_peer.h"
#include "lumeric/api/media_stream.h"
#include "room/participant/participant.h"
#include "room_service_client.h"
#include "room_service_wait.h"
#include "rtc_engine/engine.h"
#include "rtc_engine/rtc_session.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "webrtc/glue/media_stream.h"
#include "webrtc/native_video_source.h"

namespace velmora::room {
namespace {

using namespace std::chrono_literals;
namespace vp = velmora_protocol;
using e2e::RoomService;

// Expects a waiting task to end true (made in a statement of its own: g++ 12 may destroy the
// temporaries of a co_await expression twice).
#define EXPECT_EVENTUALLY(...)                    \
  do {                                            \
    auto waiting_ = __VA_ARGS__;                  \
    EXPECT_TRUE(co_await std::move(waiting_));    \
  } while (false)

using e2e::until;

runtime::Task<bool> eventually(std::function<bool()> ok, runtime::Duration limit) {
  const auto deadline = runtime::Instant::now() + limit;
  while (!ok()) {
    if (runtime::Instant::now() >= deadline) co_return false;
    co_await runtime::sleep(50ms);
  }
  co_return true;
}

// alice's requests of one kind, as the service decoded them.
std::vector<boost::json::value> requests_of(const RoomService& service, const std::string& kind) {
  std::vector<boost::json::value> out;
  const boost::json::value answer = service.control("requests");
  for (const auto& r : answer.at("requests").as_array())
    if (r.at("identity").as_string() == "alice" && r.at("kind").as_string() == kind) out.push_back(r.at("value"));
  return out;
}

// Pushes a red picture into the source every 50 ms while `running`.
runtime::Task<void> push_frames(std::shared_ptr<webrtc::NativeVideoSource> source,
                                std::shared_ptr<std::atomic<bool>> running) {
  webrtc::I420Buffer buffer = webrtc::I420Buffer::create(640, 360);
  auto planes = buffer.data_mut();
  std::fill(planes.y.begin(), planes.y.end(), 81);
  std::fill(planes.u.begin(), planes.u.end(), 90);
  std::fill(planes.v.begin(), planes.v.end(), 240);
  while (running->load()) {
    webrtc::VideoFrame frame{webrtc::VideoRotation::VideoRotation0, 0, webrtc::I420Buffer::create(640, 360),
                             std::nullopt};
    auto out = frame.buffer.data_mut();
    std::copy(planes.y.begin(), planes.y.end(), out.y.begin());
    std::copy(planes.u.begin(), planes.u.end(), out.u.begin());
    std::copy(planes.v.begin(), planes.v.end(), out.v.begin());
    source->capture_frame(frame);
    co_await runtime::sleep(50ms);
  }
}

struct CountingSink : lumeric::VideoSinkInterface<lumeric::VideoFrame> {
  void OnFrame(const lumeric::VideoFrame&) override { ++frames; }
  std::atomic<int> frames{0};
};

// What the room would do with the engine's events here: answer the acknowledgements, keep bob's
// participant current, and hand received media to its subscription wait.
struct Members {
  explicit Members(rtc_engine::RtcEngine e) : engine(std::move(e)) {}
  rtc_engine::RtcEngine engine;
  std::mutex mutex;
  std::map<std::string, RemoteParticipant> remotes;  // by sid
  std::vector<std::string> lines;

  std::optional<RemoteParticipant> by_identity(const std::string& identity) {
    std::lock_guard lock(mutex);
    for (auto& [sid, p] : remotes)
      if (p.identity().value == identity) return p;
    return std::nullopt;
  }
  void note(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }

  void on_update(const std::vector<vp::ParticipantInfo>& updates) {
    for (const auto& info : updates) {
      if (info.identity == "alice") continue;
      std::optional<RemoteParticipant> p;
      {
        std::lock_guard lock(mutex);
        if (auto it = remotes.find(info.sid); it != remotes.end()) p = it->second;
      }
      if (!p) {
        p = RemoteParticipant::create(engine, info, true);
        if (!p) continue;
        p->remote_events().on_track_subscribed.set([this](RemoteParticipant, RemoteTrackPublication t, RemoteTrack) {
          note("subscribed " + t.sid().value);
        });
        p->remote_events().on_track_published.set([this](RemoteParticipant, RemoteTrackPublication t) { note("published " + t.sid().value); });
        std::lock_guard lock(mutex);
        remotes.emplace(info.sid, *p);
      }
      p->update_info(info);
    }
  }
  void on_media(const rtc_engine::session_event::MediaTrack& media) {
    const std::string stream = media.stream.id();
    const std::string participant_sid = stream.substr(0, stream.find('|'));
    std::string track_id = media.track.id();
    if (!track_id.starts_with("TR_")) {
      if (auto mid = media.transceiver.mid(); mid && engine.session()->rtc_session())
        track_id = engine.session()->rtc_session()->track_id_for_mid(*mid).value_or(track_id);
    }
    std::optional<RemoteParticipant> p;
    {
      std::lock_guard lock(mutex);
      if (auto it = remotes.find(participant_sid); it != remotes.end()) p = it->second;
    }
    note("media " + stream + " track " + track_id);
    if (!p) return note("media of an unknown participant " + participant_sid);
    auto attaching =
        p->add_subscribed_media_track(rtc_engine::TrackSid{track_id}, media.track, media.transceiver);
    runtime::spawn(std::move(attaching)).detach();
  }

  static runtime::Task<void> run(std::shared_ptr<Members> self, rtc_engine::EngineEvents events) {
    for (;;) {
      auto receiving = events.recv();
      auto event = co_await std::move(receiving);
      if (!event) co_return;
      std::visit(
          [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (requires { e.tx; }) (void)e.tx.send(std::monostate{});
            if constexpr (std::is_same_v<T, rtc_engine::session_event::ParticipantUpdate>)
              self->on_update(e.updates);
            if constexpr (std::is_same_v<T, rtc_engine::session_event::MediaTrack>) self->on_media(e);
          },
          event->value);
    }
  }
};

TEST(PublishWithRoomService, DesktopTrackMuteRemoteSubscriptionAndUnpublish) {
  auto service = RoomService::start();
  auto rt = velmora::testing::test_runtime();
  rt->block_on([&]() -> runtime::Task<void> {
    rtc_engine::EngineOptions options;
    options.signal_options.single_pc_mode = true;
    auto connecting =
        rtc_engine::RtcEngine::connect(service->url(), service->token("r", "alice"), options, nullptr);
    auto connected = co_await std::move(connecting);
    CO_ASSERT(connected.ok(), connected.error().debug_string());
    rtc_engine::RtcEngine engine = connected.value().engine;
    auto members = std::make_shared<Members>(engine);
    runtime::spawn(Members::run(members, std::move(connected.value().events))).detach();
    CO_ASSERT(connected.value().join_response.participant.has_value(), "no participant record");
    LocalParticipant local = LocalParticipant::create(engine, *connected.value().join_response.participant,
                                                      vp::EncryptionType::None);
    std::atomic<int> muted_events{0};
    std::atomic<int> unmuted_events{0};
    local.events().on_track_muted.set([&](Participant, TrackPublication) { ++muted_events; });
    local.events().on_track_unmuted.set([&](Participant, TrackPublication) { ++unmuted_events; });

    // The desktop track, published with the program's options and decoded by the media peer.
    auto source = std::make_shared<webrtc::NativeVideoSource>(webrtc::VideoResolution{640, 360}, true);
    LocalVideoTrack track = LocalVideoTrack::create_video_track("dide-vovezo", source);
    auto running = std::make_shared<std::atomic<bool>>(true);
    runtime::spawn(push_frames(source, running)).detach();
    auto publish = local.publish_track(LocalTrack(track), desktop_track_publish_options());
    auto publishing = runtime::timeout(12s, std::move(publish));
    auto published = co_await std::move(publishing);
    CO_ASSERT(published.ok() && published.value().ok(), "publish failed or timed out");
    const LocalTrackPublication publication = published.value().value();
    EXPECT_TRUE(publication.sid().value.starts_with("TR_"));
    auto decoded = [](const boost::json::value& v) {
      const auto& video = v.at("video");
      if (video.is_null()) return false;
      return video.at("framesDecoded").to_number<int64_t>() > 5 && video.at("width").to_number<int64_t>() == 640 &&
             video.at("height").to_number<int64_t>() == 360 &&
             std::string(video.at("codec").as_string()).find("H264") != std::string::npos;
    };
    const boost::json::object alice{{"participant", "alice"}};
    EXPECT_EVENTUALLY(until(*service, "stats", alice, decoded, 30s));

    // Mute then unmute: one request each way, one event each, the native track off then on.
    track.mute();
    EXPECT_FALSE(track.rtc_track().enabled());
    EXPECT_EVENTUALLY(eventually([&] { return requests_of(*service, "mute").size() == 1; }, 10s));
    track.unmute();
    EXPECT_TRUE(track.rtc_track().enabled());
    EXPECT_EVENTUALLY(eventually([&] { return requests_of(*service, "mute").size() == 2; }, 10s));
    co_await runtime::sleep(500ms);
    const auto mutes = requests_of(*service, "mute");
    CO_ASSERT(mutes.size() == 2, "mute requests: " + std::to_string(mutes.size()));
    EXPECT_EQ(mutes[0].at("sid").as_string(), publication.sid().value);
    EXPECT_TRUE(mutes[0].at("muted").as_bool());
    EXPECT_FALSE(mutes[1].at("muted").as_bool());
    EXPECT_EQ(muted_events.load(), 1);
    EXPECT_EQ(unmuted_events.load(), 1);

    // A second participant publishes video: we get its publication, subscribe, and frames reach a sink.
    service->control("script_join", {{"identity", "bob"}, {"room", "r"}});
    service->control("script_publish", {{"identity", "bob"}, {"color", boost::json::array{0, 0, 255}}});
    std::optional<RemoteTrackPublication> bobs;
    EXPECT_EVENTUALLY(eventually([&] {
      auto bob = members->by_identity("bob");
      if (!bob) return false;
      for (auto& [sid, p] : bob->track_publications())
        if (p.track()) bobs = p;
      return bobs.has_value();
    }, 30s));
    if (!bobs) {
      std::lock_guard lock(members->mutex);
      for (const auto& line : members->lines) ADD_FAILURE() << line;
      for (auto& [sid, p] : members->remotes)
        for (auto& [tsid, t] : p.track_publications()) ADD_FAILURE() << p.identity().value << " " << tsid;
    }
    CO_ASSERT(bobs.has_value(), "bob's track never attached");
    EXPECT_EQ(bobs->subscription_state(), SubscriptionState::Subscribed);
    CountingSink sink;
    auto* native = dynamic_cast<lumeric::VideoTrackInterface*>(bobs->track()->video()->rtc_video_track().glue()->native().get());
    CO_ASSERT(native != nullptr, "not a video track");
    native->AddOrUpdateSink(&sink, {});
    EXPECT_EVENTUALLY(eventually([&] { return sink.frames.load() > 5; }, 20s));
    native->RemoveSink(&sink);

    // The remote requests and the permissions as the service read them.
    const TrackDimension size = bobs->dimension();
    EXPECT_NE(size.height, 180u);  // the two settings requests are told apart by their height
    bobs->set_enabled(false);
    bobs->set_video_dimensions({320, 180});  // (a size other than the published one)
    bobs->set_subscribed(false);
    auto permitting = local.send_subscription_permission();
    co_await std::move(permitting);
    EXPECT_EVENTUALLY(eventually([&] {
      return requests_of(*service, "track_settings").size() == 2 && requests_of(*service, "subscription").size() == 1 &&
             requests_of(*service, "subscription_permission").size() == 1;
    }, 10s));
    const auto settings = requests_of(*service, "track_settings");
    if (settings.size() == 2) {
      // Sent by two tasks, so in either order.
      const bool first_is_size = settings[0].at("height").to_number<int64_t>() == 180;
      const auto& enabled = first_is_size ? settings[1] : settings[0];
      const auto& dimensions = first_is_size ? settings[0] : settings[1];
      EXPECT_TRUE(enabled.at("disabled").as_bool());
      EXPECT_EQ(enabled.at("width").to_number<int64_t>(), size.width);
      EXPECT_EQ(enabled.at("height").to_number<int64_t>(), size.height);
      EXPECT_EQ(dimensions.at("width").to_number<int64_t>(), 320);
      EXPECT_EQ(dimensions.at("height").to_number<int64_t>(), 180);
      EXPECT_FALSE(dimensions.at("disabled").as_bool());  // the track is still enabled here
      EXPECT_EQ(dimensions.at("track_sids").as_array().at(0).as_string(), bobs->sid().value);
    }
    const auto subscriptions = requests_of(*service, "subscription");
    if (subscriptions.size() == 1) {
      EXPECT_FALSE(subscriptions[0].at("subscribe").as_bool());
      EXPECT_EQ(subscriptions[0].at("participant_tracks").as_array().at(0).at("participant_sid").as_string(),
                members->by_identity("bob")->sid().value);
    }
    const auto permissions = requests_of(*service, "subscription_permission");
    if (permissions.size() == 1) {
      EXPECT_TRUE(permissions[0].at("all_participants").as_bool());
    }

    // Unpublishing takes our track off the service.
    auto removed = local.unpublish_track(publication.sid());
    EXPECT_TRUE(removed.ok());
    auto no_tracks = [](const boost::json::value& v) {
      for (const auto& room : v.at("rooms").as_array())
        for (const auto& p : room.at("participants").as_array())
          if (p.at("identity").as_string() == "alice") return p.at("tracks").as_array().empty();
      return false;
    };
    EXPECT_EVENTUALLY(until(*service, "participants", {}, no_tracks, 15s));

    running->store(false);
    auto closing = engine.close(vp::DisconnectReason::ClientInitiated);
    co_await std::move(closing);
    co_await runtime::sleep(200ms);
  }());
}

}  // namespace
}  // namespace velmora::room
