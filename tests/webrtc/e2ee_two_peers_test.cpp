// End-to-end encryption between two binding peer connections in one process (each with its own native
// threads), over 127.0.0.1: the publisher encrypts its H.264 track with its key; the subscriber
// without a key reports the missing key and shows nothing, with the same key decodes the colours sent,
// after a ratchet on the publisher's side reports the failure and shows none of the frames sent
// meanwhile, and after its own ratchet decodes again. States come from lumeric's signalling thread.
// Both cryptors run chained with packet trailer handlers: the trailer travels in the clear after the
// encrypted frame, so the subscriber reads each frame's metadata even while it cannot decrypt.
#include <gtest/gtest.h>

#include "binding_peer.h"
#include "colour_frames.h"
#include "cryption_observers.h"
#include "lumeric/api/media_stream.h"
#include "lumeric_log_capture.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "webrtc/glue/media_stream.h"
#include "webrtc/glue/packet_trailer_handler.h"
#include "webrtc/glue/peer_connection.h"
#include "webrtc/glue/peer_connection_factory.h"
#include "webrtc/glue/rtp_transceiver.h"
#include "webrtc/glue/runtime.h"
#include "webrtc/native/frame_cryptor.h"
#include "webrtc/native_video_source.h"

extern const bool kInLoopbackNamespace;

namespace velmora::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::BindingPeer;
using testing::ColourSink;
using testing::CryptionStates;
using testing::kBlue;
using testing::kGreen;
using testing::kRed;
using testing::send_until;
using testing::TrailerIds;

class E2eeTwoPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kInLoopbackNamespace) GTEST_SKIP() << "needs a network namespace (root)";
  }
};

TEST_F(E2eeTwoPeersTest, TheSameKeyDecodesAnotherFailsAndARatchetOnBothSidesRecovers) {
  auto rt = testing::test_runtime();
  rt->block_on([]() -> runtime::Task<void> {
    testing::LumericLogCapture log;
    PeerConnectionFactory factory_a, factory_b;
    BindingPeer a(factory_a), b(factory_b);
    auto [track_tx, track_rx] = runtime::mpsc::unbounded_channel<TrackEvent>();
    b.pc.on_track([tx = track_tx](TrackEvent e) { (void)tx.send(std::move(e)); });

    auto sent = testing::add_h264_sender(a.pc, factory_a);
    CO_ASSERT(sent.transceiver, sent.error);
    const auto& source = sent.source;
    const auto& added = *sent.transceiver;

    const std::vector<uint8_t> key = {'o', 'u', 'r', ' ', 'k', 'e', 'y'};
    KeyProvider publisher_keys({});
    publisher_keys.set_key("alice", 0, key);
    // As the room publishes: the trailer handler first, then the cryptor, chained with it.
    PacketTrailerHandler publisher_trailer(
        velmora_ffi::PacketTrailerHandler::ForSender(nullptr, added.sender().glue()->native()));
    source->set_packet_trailer_handler(publisher_trailer);
    FrameCryptor sending = FrameCryptor::new_for_rtp_sender(factory_a, "alice", kAesGcm, publisher_keys,
                                                            added.sender());
    sending.attach_packet_trailer(publisher_trailer);
    sending.set_enabled(true);

    std::string error;
    CO_ASSERT(co_await testing::negotiate(a, b, {}, &error), error);
    CO_ASSERT(co_await testing::connect(a, b, 15s), "not connected");
    auto event = co_await runtime::timeout(10s, track_rx.recv());
    CO_ASSERT(event.ok() && event.value(), "no track event");
    TrackEvent& e = *event.value();
    CO_ASSERT(e.track.video(), e.track.debug_string());
    const auto codecs = e.receiver.parameters().codecs;
    CO_ASSERT(!codecs.empty(), "no codec");
    EXPECT_EQ(codecs.front().name, "H264");  // whose encrypted frames are escaped

    KeyProvider subscriber_keys({});  // no key for alice yet
    FrameCryptor receiving = FrameCryptor::new_for_rtp_receiver(factory_b, "alice", kAesGcm, subscriber_keys, e.receiver);
    lumeric::Thread* signaling = factory_b.glue()->runtime()->signaling_thread();
    auto states = std::make_shared<CryptionStates>(signaling, "alice");
    receiving.on_state_change([states](const std::string& id, FrameCryptionState s) { states->record(id, s); });
    receiving.set_enabled(true);
    const auto transceivers = b.pc.glue()->transceivers();
    CO_ASSERT(transceivers.size() == 1, transceivers.size());
    PacketTrailerHandler subscriber_trailer(
        velmora_ffi::PacketTrailerHandler::ForReceiver(nullptr, transceivers[0]->receiver()->native()));
    auto trailer_ids = std::make_shared<TrailerIds>();
    subscriber_trailer.set_subscribe_timing_observer(trailer_ids);
    receiving.attach_packet_trailer(subscriber_trailer);
    ColourSink sink;
    auto* remote = dynamic_cast<lumeric::VideoTrackInterface*>(e.track.video()->glue()->native().get());
    CO_ASSERT(remote, "not a video track");
    remote->AddOrUpdateSink(&sink, {});

    // No key: reported, logged, nothing shown.
    EXPECT_TRUE(co_await send_until(*source, kRed, 10s, [&] { return states->has(FrameCryptionState::MissingKey); }));
    EXPECT_EQ(sink.frames(), 0);
    EXPECT_GT(trailer_ids->count(), 0u);  // read in the clear
    EXPECT_EQ(log.Count(lumeric::LS_WARNING, "no key at index 0 for the frames of alice"), 1);

    // The same key: the colours come through.
    subscriber_keys.set_key("alice", 0, key);
    EXPECT_TRUE(co_await send_until(*source, kRed, 15s, [&] { return sink.count(kRed) >= 5; }));
    EXPECT_EQ(states->last(), FrameCryptionState::Ok);

    // The publisher ratchets: its new key opens nothing here, and no frame sent with it is shown.
    publisher_keys.ratchet_key("alice", 0);
    EXPECT_TRUE(co_await send_until(*source, kGreen, 10s, [&] { return states->has(FrameCryptionState::DecryptionFailed); }));
    co_await send_until(*source, kGreen, 1s, [] { return false; });
    EXPECT_EQ(sink.count(kGreen), 0);
    EXPECT_EQ(log.Count(lumeric::LS_WARNING, "the key at index 0 does not open the frames of alice"), 1);

    // The subscriber ratchets too: frames flow again.
    subscriber_keys.ratchet_key("alice", 0);
    EXPECT_TRUE(co_await send_until(*source, kBlue, 15s, [&] { return sink.count(kBlue) >= 5; }));
    EXPECT_EQ(states->last(), FrameCryptionState::Ok);
    EXPECT_TRUE(states->all_as_expected());
    remote->RemoveSink(&sink);
    a.pc.close();
    b.pc.close();
  }());
}

}  // namespace
}  // namespace velmora::webrtc
