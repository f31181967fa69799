// Two rooms of ours in one room of the local room service (which forwards RTP without decoding it and
// data packets with their bytes), both connected with encryption of media and data packets over a
// shared key: with a wrong key the subscriber's room reports the decryption failure as an
// E2eeStateChanged event and delivers no frame and no data packet; with the publisher's key the colours
// sent and the packets come through; after a ratchet on both sides they come through again. A subscriber
// connected without encryption shows none of the colours and gets none of the packets. Real time,
// real sockets on 127.0.0.1 inside a loopback-only network namespace.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../support/room_event_log.h"
#include "colour_frames.h"
#include "room/session/room.h"
#include "room/session/room_session.h"
#include "room_service_client.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "webrtc/glue/media_stream.h"
#include "webrtc/native_video_source.h"

namespace velmora::room {
namespace {

using namespace std::chrono_literals;
namespace vp = velmora_protocol;
using runtime::Task;
using velmora::e2e::RoomService;
using velmora::testing::ColourSink;
using velmora::testing::kBlue;
using velmora::testing::kGreen;
using velmora::testing::kRed;

// What the room's listener delivered: encryption states, received data payloads (as text) and the
// first subscribed track.
struct Listener : testing::RoomEventLog {
  bool heard(webrtc::FrameCryptionState state) {
    for (const auto& s : all<room_event::E2eeStateChanged>())
      if (s.state == state) return true;
    return false;
  }
  std::optional<webrtc::FrameCryptionState> last_state() {
    auto s = last<room_event::E2eeStateChanged>();
    if (!s) return std::nullopt;
    return s->state;
  }
  std::vector<std::string> state_identities() {
    std::vector<std::string> out;
    for (const auto& s : all<room_event::E2eeStateChanged>()) out.push_back(s.participant.identity().value);
    return out;
  }
  std::vector<std::string> received() {
    std::vector<std::string> out;
    for (const auto& d : all<room_event::DataReceived>()) out.emplace_back(d.payload.data(), d.payload.data() + d.payload.size());
    return out;
  }
  std::optional<RemoteTrack> track() {
    auto subscribed = all<room_event::TrackSubscribed>();
    if (subscribed.empty()) return std::nullopt;
    return subscribed.front().track;
  }
};

Task<bool> eventually(std::function<bool()> ok, runtime::Duration limit) {
  const auto deadline = runtime::Instant::now() + limit;
  while (!ok()) {
    if (runtime::Instant::now() >= deadline) co_return false;
    co_await runtime::sleep(50ms);
  }
  co_return true;
}

struct Client {
  webrtc::KeyProvider keys{webrtc::KeyProviderOptions{true, {}, 0, 16}};
  std::optional<Room> room;
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
};

// Without a key the client connects without encryption options.
Task<bool> join(RoomService& service, Client& client, const std::string& room, const std::string& identity,
                std::optional<std::vector<uint8_t>> key) {
  RoomOptions options;
  if (key) {
    client.keys.set_shared_key(0, std::move(*key));
    options.encryption = E2eeOptions{client.keys, EncryptionType::Gcm};
  }
  client.room = co_await testing::join_room(service.url(), service.token(room, identity), options, client.listener);
  co_return client.room.has_value();
}

// A user packet with `text`, published (and encrypted) by the client's session.
Task<bool> send_text(Client& client, const std::string& text) {
  vp::UserPacket user;
  user.payload = std::vector<uint8_t>(text.begin(), text.end());
  user.topic = "secret";
  vp::DataPacket packet;
  packet.kind = 0;  // reliable
  packet.value = vp::data_packet::User{std::move(user)};
  auto publishing = client.room->session()->rtc_engine.publish_data(
      std::move(packet), rtc_engine::DataPacketKind::Reliable, false);
  auto published = co_await runtime::timeout(10s, std::move(publishing));
  co_return published.ok() && published.value().ok();
}

TrackPublishOptions screen_share() {
  TrackPublishOptions o;
  o.video_codec = VideoCodec::H264;
  o.video_encoding = VideoEncoding{1'000'000, 20.0};
  o.source = TrackSource::ScreenShare;
  o.simulcast = false;
  return o;
}

// Alice's screen share, published, as bob sees it once he has subscribed (automatically): the frames
// he decodes counted by colour in `sink`, attached until `detach`.
struct Watched {
  std::shared_ptr<webrtc::NativeVideoSource> source;
  std::optional<LocalTrack> track;
  std::optional<LocalTrackPublication> publication;
  lumeric::VideoTrackInterface* native = nullptr;
  std::unique_ptr<ColourSink> sink = std::make_unique<ColourSink>();
  void detach() { native->RemoveSink(sink.get()); }
};

// Publishes, then sends red until bob has the track and watches it; false (the failure added) when a
// step fails.
Task<bool> publish_and_watch(Client& alice, Client& bob, Watched& watched) {
  watched.source = webrtc::NativeVideoSource::create(
      {velmora::testing::kColourWidth, velmora::testing::kColourHeight}, true);
  watched.track = LocalVideoTrack::create_video_track("secret-screen", watched.source);
  auto publishing = alice.room->local_participant().publish_track(*watched.track, screen_share());
  auto published = co_await std::move(publishing);
  if (!published.ok()) {
    ADD_FAILURE() << "not published: " << published.error().to_string();
    co_return false;
  }
  watched.publication = published.value();
  const bool subscribed = co_await velmora::testing::send_until(*watched.source, kRed, 30s,
                                                               [&] { return bob.listener->track().has_value(); });
  if (!subscribed) {
    ADD_FAILURE() << "bob never subscribed";
    co_return false;
  }
  RemoteTrack remote = *bob.listener->track();
  watched.native = dynamic_cast<lumeric::VideoTrackInterface*>(remote.video()->rtc_video_track().glue()->native().get());
  if (!watched.native) {
    ADD_FAILURE() << "not a video track";
    co_return false;
  }
  watched.native->AddOrUpdateSink(watched.sink.get(), {});
  co_return true;
}

TEST(EncryptedRoomTwoClients, AWrongKeyFailsAndDeliversNothingTheSharedKeyAndARatchetOnBothSidesDeliverAll) {
  auto service = RoomService::start();
  auto built = runtime::Runtime::Builder::multi_thread().worker_threads(2).build();
  ASSERT_TRUE(built.ok()) << built.error;
  built.runtime->block_on([&]() -> Task<void> {
    const std::vector<uint8_t> key = {'s', 'h', 'a', 'r', 'e', 'd', ' ', 'k', 'e', 'y'};
    Client alice, bob;
    const std::vector<uint8_t> wrong = {'w', 'r', 'o', 'n', 'g'};
    const std::string room = "secret", alice_id = "alice", bob_id = "bob";
    auto joining_alice = join(*service, alice, room, alice_id, key);
    if (!co_await std::move(joining_alice)) co_return;
    auto joining_bob = join(*service, bob, room, bob_id, wrong);
    if (!co_await std::move(joining_bob)) co_return;

    // Bob subscribes (automatically) and watches the colours.
    Watched watched;
    auto watching = publish_and_watch(alice, bob, watched);
    if (!co_await std::move(watching)) co_return;
    EXPECT_EQ(watched.publication->encryption_type(), EncryptionType::Gcm);
    EXPECT_EQ(alice.room->session()->e2ee_manager->frame_cryptor_count(), 1u);
    EXPECT_EQ(bob.room->session()->e2ee_manager->frame_cryptor_count(), 1u);
    webrtc::NativeVideoSource& source = *watched.source;
    ColourSink& sink = *watched.sink;

    // A wrong key: the failure reaches bob's room events; no frame, no packet.
    EXPECT_TRUE(co_await velmora::testing::send_until(source, kRed, 15s, [&] {
      return bob.listener->heard(webrtc::FrameCryptionState::DecryptionFailed);
    }));
    {
      const std::string text = "unreadable";
      auto sending = send_text(alice, text);
      EXPECT_TRUE(co_await std::move(sending));
    }
    co_await velmora::testing::send_until(source, kRed, 1500ms, [] { return false; });
    EXPECT_EQ(sink.frames(), 0);
    EXPECT_TRUE(bob.listener->received().empty());

    // The shared key: the colours and the packets come through (the earlier packet stays lost).
    bob.keys.set_shared_key(0, key);
    EXPECT_TRUE(co_await velmora::testing::send_until(source, kGreen, 20s, [&] { return sink.count(kGreen) >= 5; }));
    EXPECT_EQ(bob.listener->last_state(), webrtc::FrameCryptionState::Ok);
    {
      const std::string text = "first";
      auto sending = send_text(alice, text);
      EXPECT_TRUE(co_await std::move(sending));
    }
    EXPECT_TRUE(co_await eventually([&] { return !bob.listener->received().empty(); }, 10s));
    EXPECT_EQ(bob.listener->received(), std::vector<std::string>{"first"});

    // Both sides ratchet: frames and packets flow again.
    alice.keys.ratchet_shared_key(0);
    bob.keys.ratchet_shared_key(0);
    EXPECT_TRUE(co_await velmora::testing::send_until(source, kBlue, 20s, [&] { return sink.count(kBlue) >= 5; }));
    EXPECT_EQ(bob.listener->last_state(), webrtc::FrameCryptionState::Ok);
    {
      const std::string text = "second";
      auto sending = send_text(alice, text);
      EXPECT_TRUE(co_await std::move(sending));
    }
    EXPECT_TRUE(co_await eventually([&] { return bob.listener->received().size() >= 2; }, 10s));
    EXPECT_EQ(bob.listener->received(), (std::vector<std::string>{"first", "second"}));
    {
      for (const auto& identity : bob.listener->state_identities()) EXPECT_EQ(identity, "alice");
    }
    watched.detach();

    // The service saw the packets only encrypted: an encrypted value, never the user packet.
    const boost::json::value at_service = service->control("data", {{"participant", "alice"}});
    int encrypted = 0;
    for (const auto& p : at_service.at("packets").as_array()) {
      if (p.at("label").as_string() != "_reliable") continue;
      const auto& packet = p.at("packet").as_object();
      EXPECT_FALSE(packet.contains("user")) << boost::json::serialize(packet);
      if (packet.contains("encrypted_packet")) ++encrypted;
    }
    EXPECT_EQ(encrypted, 3) << boost::json::serialize(at_service);

    // Closing releases every cryptor.
    for (Client* c : {&alice, &bob}) {
      auto closing = c->room->session()->close(vp::DisconnectReason::ClientInitiated);
      (void)co_await std::move(closing);
      EXPECT_EQ(c->room->session()->e2ee_manager->frame_cryptor_count(), 0u);
    }
  }());
}

TEST(EncryptedRoomTwoClients, ASubscriberWithoutEncryptionNeverShowsTheColoursSentNorTheirPackets) {
  auto service = RoomService::start();
  auto built = runtime::Runtime::Builder::multi_thread().worker_threads(2).build();
  ASSERT_TRUE(built.ok()) << built.error;
  built.runtime->block_on([&]() -> Task<void> {
    const std::vector<uint8_t> key = {'s', 'h', 'a', 'r', 'e', 'd', ' ', 'k', 'e', 'y'};
    Client alice, bob;
    const std::string room = "plain", alice_id = "alice", bob_id = "bob";
    auto joining_alice = join(*service, alice, room, alice_id, key);
    if (!co_await std::move(joining_alice)) co_return;
    auto joining_bob = join(*service, bob, room, bob_id, std::nullopt);
    if (!co_await std::move(joining_bob)) co_return;

    Watched watched;
    auto watching = publish_and_watch(alice, bob, watched);
    if (!co_await std::move(watching)) co_return;
    EXPECT_EQ(bob.room->session()->e2ee_manager->frame_cryptor_count(), 0u);
    webrtc::NativeVideoSource& source = *watched.source;
    ColourSink& sink = *watched.sink;
    {
      const std::string text = "hidden";
      auto sending = send_text(alice, text);
      EXPECT_TRUE(co_await std::move(sending));
    }
    co_await velmora::testing::send_until(source, kRed, 4s, [] { return false; });
    watched.detach();
    EXPECT_EQ(sink.count(kRed), 0) << sink.frames() << " frames";
    EXPECT_TRUE(bob.listener->received().empty());
    for (Client* c : {&alice, &bob}) {
      auto closing = c->room->session()->close(vp::DisconnectReason::ClientInitiated);
      (void)co_await std::move(closing);
    }
  }());
}

}  // namespace
}  // namespace velmora::room
