// Two binding peer connections in one process over 127.0.0.1, each side's encryption set up by a room
// encryption manager through its track hooks, as the rooms of two clients do: the publisher's manager
// encrypts its H.264 track (chained with the packet trailer); the subscriber's manager, holding a wrong
// key, reports the failure through the room's callback from lumeric's thread and shows no frame; with the
// publisher's key it shows the colours sent, and after a ratchet on both sides it shows them again. The
// subscriber's trailer handler reads each frame's trailer even while it cannot decrypt.
#include <gtest/gtest.h>

#include "binding_peer.h"
#include "colour_frames.h"
#include "cryption_observers.h"
#include "lumeric/api/media_stream.h"
#include "room/e2ee/manager.h"
#include "rtc_engine/vx_runtime.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "webrtc/glue/media_stream.h"
#include "webrtc/glue/peer_connection_factory.h"
#include "webrtc/glue/runtime.h"
#include "webrtc/native_video_source.h"

extern const bool kInLoopbackNamespace;

namespace velmora::room {
namespace {

using namespace std::chrono_literals;
using velmora::testing::BindingPeer;
using velmora::testing::ColourSink;
using velmora::testing::CryptionStates;
using velmora::testing::kBlue;
using velmora::testing::kRed;
using velmora::testing::send_until;
using velmora::testing::TrailerIds;

TEST(E2eeManagerTwoPeers, AWrongKeyReportsAndShowsNothingTheRightKeyAndARatchetOnBothSidesShowTheColours) {
  if (!kInLoopbackNamespace) GTEST_SKIP() << "needs a network namespace (root)";
  auto rt = velmora::testing::test_runtime();
  rt->block_on([]() -> runtime::Task<void> {
    // The publisher's side runs on the process-wide factory, which both managers create their cryptors
    // and handlers with; the subscriber's peer connection has native threads of its own.
    auto vx = rtc_engine::VxRuntime::instance();
    const webrtc::PeerConnectionFactory& factory_a = vx->pc_factory();
    webrtc::PeerConnectionFactory factory_b;
    BindingPeer a(factory_a), b(factory_b);
    auto [track_tx, track_rx] = runtime::mpsc::unbounded_channel<webrtc::TrackEvent>();
    b.pc.on_track([tx = track_tx](webrtc::TrackEvent e) { (void)tx.send(std::move(e)); });

    const std::vector<uint8_t> key = {'o', 'u', 'r', ' ', 'k', 'e', 'y'};
    webrtc::KeyProvider publisher_keys({});
    publisher_keys.set_key("alice", 0, key);
    webrtc::KeyProvider subscriber_keys({});
    subscriber_keys.set_key("alice", 0, {'w', 'r', 'o', 'n', 'g'});
    auto publisher = E2eeManager::create(E2eeOptions{publisher_keys, EncryptionType::Gcm}, true);
    auto subscriber = E2eeManager::create(E2eeOptions{subscriber_keys, EncryptionType::Gcm}, true);
    lumeric::Thread* signaling = factory_a.glue()->runtime()->signaling_thread();
    auto states = std::make_shared<CryptionStates>(signaling, "alice");
    subscriber->on_state_changed(
        [states](const std::string& id, webrtc::FrameCryptionState s) { states->record(id, s); });

    // Publishing as the room does: the track on a send-only transceiver, the source's trailer handler
    // on its sender, then the hook.
    auto sent = velmora::testing::add_h264_sender(a.pc, factory_a);
    CO_ASSERT(sent.transceiver, sent.error);
    const auto& source = sent.source;
    const auto& added = *sent.transceiver;
    webrtc::PacketTrailerHandler trailer =
        webrtc::PacketTrailerHandler::new_for_rtp_sender(factory_a, added.sender());
    source->set_packet_trailer_handler(trailer);
    PublishedTrack published{"alice", "TR_secret", EncryptionType::Gcm, TrackKind::Video, added, trailer};
    publisher->on_local_track_published(published);
    CO_ASSERT(publisher->frame_cryptor("alice", "TR_secret"), "no sender cryptor");

    std::string error;
    CO_ASSERT(co_await velmora::testing::negotiate(a, b, {}, &error), error);
    CO_ASSERT(co_await velmora::testing::connect(a, b, 15s), "not connected");
    auto event = co_await runtime::timeout(10s, track_rx.recv());
    CO_ASSERT(event.ok() && event.value(), "no track event");
    webrtc::TrackEvent& e = *event.value();
    CO_ASSERT(e.track.video(), e.track.debug_string());

    // Subscribing as the room does, for a publication that advertises the frame id in its trailer, with
    // a user of the track listening to its timing reports.
    auto trailer_ids = std::make_shared<TrailerIds>();
    SubscribedTrack subscribed{"alice", "TR_secret", EncryptionType::Gcm,
                               {static_cast<int32_t>(velmora_protocol::PacketTrailerFeature::PtfFrameId)},
                               TrackKind::Video, e.transceiver, e.track, trailer_ids};
    subscriber->on_track_subscribed(subscribed);
    CO_ASSERT(subscriber->frame_cryptor("alice", "TR_secret"), "no receiver cryptor");
    CO_ASSERT(e.track.video()->glue()->packet_trailer_handler(), "no trailer handler on the remote track");
    ColourSink sink;
    auto* remote = dynamic_cast<lumeric::VideoTrackInterface*>(e.track.video()->glue()->native().get());
    CO_ASSERT(remote, "not a video track");
    remote->AddOrUpdateSink(&sink, {});

    // A wrong key: reported to the room's callback, nothing shown.
    EXPECT_TRUE(co_await send_until(
        *source, kRed, 10s, [&] { return states->has(webrtc::FrameCryptionState::DecryptionFailed); }));
    co_await send_until(*source, kRed, 1s, [] { return false; });
    EXPECT_EQ(sink.frames(), 0);
    EXPECT_GT(trailer_ids->count(), 0u);  // the trailer travels in the clear after the encrypted frame

    // The publisher's key: the colours come through.
    subscriber_keys.set_key("alice", 0, key);
    EXPECT_TRUE(co_await send_until(*source, kRed, 15s, [&] { return sink.count(kRed) >= 5; }));
    EXPECT_EQ(states->last(), webrtc::FrameCryptionState::Ok);

    // Both sides ratchet: frames flow again.
    publisher_keys.ratchet_key("alice", 0);
    subscriber_keys.ratchet_key("alice", 0);
    EXPECT_TRUE(co_await send_until(*source, kBlue, 15s, [&] { return sink.count(kBlue) >= 5; }));
    EXPECT_EQ(states->last(), webrtc::FrameCryptionState::Ok);
    EXPECT_TRUE(states->all_as_expected());
    remote->RemoveSink(&sink);
    publisher->cleanup();
    subscriber->cleanup();
    a.pc.close();
    b.pc.close();
  }());
}

}  // namespace
}  // namespace velmora::room
