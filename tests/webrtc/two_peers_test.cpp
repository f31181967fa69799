// Two binding peer connections in one process, each with its own factory (and so its own native
// threads), as two programs would be: offer, answer and trickled candidates over 127.0.0.1, the
// session's three data channels carrying messages both ways, and the end by close.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "binding_peer.h"
#include "webrtc/glue/runtime.h"
#include "webrtc/native_video_source.h"
#include "runtime/task.h"
#include "runtime/time.h"

// Runs connections on the test runtime: a coroutine handed to block_on creates the peers, drives
// the handshake and then checks what the binding reports. Events come back through probes, a
// channel or a shared flag, which the tests wait on with a time limit. Whatever has to be part of
// the session, such as data channels, the track and its handler, is set up before the negotiation.
// The last test has a single connection and no far side, and looks at how handles and native
// threads are released.
extern const bool kInLoopbackNamespace;

namespace velmora::webrtc {
namespace {

using namespace std::chrono_literals;
using testing::BindingPeer;
using testing::ChannelProbe;
using testing::payload;

DataChannelInit reliable_init() { return DataChannelInit{}; }
DataChannelInit lossy_init() {
  DataChannelInit init;
  init.ordered = false;
  // Zero retransmissions means a lost message is given up, whereas leaving the field unset sets no
  // such limit.
  init.max_retransmits = 0;
  return init;
}

class TwoBindingPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the whole fixture needs the namespace,
    // including the test that has no far side.
    if (!kInLoopbackNamespace) GTEST_SKIP() << "needs a network namespace (root)";
  }
};


TEST_F(TwoBindingPeersTest, ConnectCarryDataBothWaysAndClose) {
  auto rt = testing::test_runtime();
  // The fatal checks of gtest contain a plain return, which a coroutine may not have, so the body
  // uses CO_ASSERT for them.
  rt->block_on([]() -> runtime::Task<void> {
    // Locals are destroyed in reverse order, so both peers go before the factories they were made
    // from.
    PeerConnectionFactory factory_a, factory_b;
    BindingPeer a(factory_a), b(factory_b);

    const std::vector<std::pair<std::string, DataChannelInit>> labels = {
        {"_reliable", reliable_init()}, {"_lossy", lossy_init()}, {"_data_track", lossy_init()}};
    // Both maps are keyed by label, which pairs the two ends of a channel whatever order the
    // remote ones arrive in.
    std::map<std::string, std::shared_ptr<ChannelProbe>> ours, theirs;
    for (const auto& [label, init] : labels) {
      auto made = a.pc.create_data_channel(label, init);
      CO_ASSERT(made.ok(), made.error().to_string());
      EXPECT_EQ(made.value().label(), label);
      EXPECT_EQ(made.value().state(), DataChannelState::Connecting);
      // The move comes last because the label and state above are read from the same result.
      ours[label] = std::make_shared<ChannelProbe>(std::move(made).value());
    }
    EXPECT_FALSE(a.pc.current_local_description());

    std::string error;
    CO_ASSERT(co_await testing::negotiate(a, b, {}, &error), error);
    CO_ASSERT(co_await testing::connect(a, b, 15s), "not connected");
    EXPECT_EQ(a.pc.connection_state(), PeerConnectionState::Connected);
    EXPECT_EQ(a.pc.signaling_state(), SignalingState::Stable);
    // Checked before the next two lines dereference the descriptions. The peer a made the offer,
    // so its local description is the offer and its remote one the answer.
    CO_ASSERT(a.pc.current_local_description(), "");
    EXPECT_EQ(a.pc.current_local_description()->sdp_type(), SdpType::Offer);
    EXPECT_EQ(a.pc.current_remote_description()->sdp_type(), SdpType::Answer);

    // The loop ends on the number of distinct labels. A repeated label would overwrite its entry
    // without growing the map, and the wait would then end in the timeout.
    while (theirs.size() < labels.size()) {
      auto r = co_await runtime::timeout(10s, b.remote_channels.recv());
      // There are two layers to test: the outer result says whether the time limit was kept, the
      // inner value whether a probe came out of the queue.
      CO_ASSERT(r.ok() && r.value(), theirs.size() << " remote channels");
      auto probe = *r.value();
      theirs[probe->channel.label()] = probe;
    }
    for (const auto& [label, init] : labels) {
      // Operator[] would insert a null probe for a missing label and the next lines would
      // dereference it, so presence is checked first.
      CO_ASSERT(theirs.count(label), label);
      EXPECT_TRUE(co_await ours[label]->wait_open(10s)) << label;
      EXPECT_TRUE(co_await theirs[label]->wait_open(10s)) << label;
      // Compared after both ends are open, because a channel's stream id may not be assigned
      // before the transport is up.
      EXPECT_EQ(ours[label]->channel.id(), theirs[label]->channel.id()) << label;
    }

    // The sizes asked for add up to 1 + 16384 + 64000 = 80385 bytes per direction on each channel.
    // Sending and checking rebuild the same payloads from size and index: message 1 is
    // payload(16384, 1) one way and payload(16384, 101) the other, so the two directions are told
    // apart.
    const std::vector<size_t> sizes = {1, 16 * 1024, 64000};
    for (const auto& [label, init] : labels) {
      uint64_t ours_total = 0, theirs_total = 0;
      for (size_t i = 0; i < sizes.size(); ++i) {
        auto mine = payload(sizes[i], static_cast<int>(i));
        auto back = payload(sizes[i], 100 + static_cast<int>(i));
        CO_ASSERT((ours[label]->channel.send({mine, true}).ok()), label << " " << sizes[i]);
        CO_ASSERT((theirs[label]->channel.send({back, true}).ok()), label << " " << sizes[i]);
        ours_total += mine.size();
        theirs_total += back.size();
      }
      for (size_t i = 0; i < sizes.size(); ++i) {
        // The i-th message received is compared with the i-th sent, on the lossy channels too, so
        // this counts on loopback neither dropping nor reordering.
        auto at_b = co_await theirs[label]->next_message(10s);
        auto at_a = co_await ours[label]->next_message(10s);
        CO_ASSERT(at_b && at_a, label << " message " << i);
        EXPECT_EQ(*at_b, payload(sizes[i], static_cast<int>(i))) << label << " message " << i;
        EXPECT_EQ(*at_a, payload(sizes[i], 100 + static_cast<int>(i))) << label << " message " << i;
      }
      // Every accepted byte is reported once as having left the send buffer.
      EXPECT_TRUE(co_await ours[label]->wait_sent(ours_total, 10s)) << label << " " << ours[label]->sent_reported->load();
      EXPECT_TRUE(co_await theirs[label]->wait_sent(theirs_total, 10s)) << label;
      // Read after wait_sent, since until then bytes may still sit in the buffer.
      EXPECT_EQ(ours[label]->channel.buffered_amount(), 0u) << label;
    }

    // Operations still on their way when the connection closes are answered all the same.
    auto pending_offer = a.pc.create_offer({});
    auto pending_candidate = IceCandidate::parse("0", 0, "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host");
    CO_ASSERT(pending_candidate.ok(), "");
    auto pending_add = a.pc.add_ice_candidate(std::move(pending_candidate).value());
    // The close falls between starting the two operations and awaiting them. Their results are
    // discarded below because either outcome is acceptable; what counts is that both awaits
    // return.
    a.pc.close();
    // Started after the close, so unlike the two before it this one has to fail. The description
    // must still be readable on a closed connection, as value() is called on it unchecked.
    auto late_local = a.pc.set_local_description(a.pc.current_local_description().value());
    (void)co_await std::move(pending_offer);
    (void)co_await std::move(pending_add);
    auto after = co_await std::move(late_local);
    CO_ASSERT(!(after.ok()), "");
    EXPECT_EQ(after.error().error_type, RtcErrorType::InvalidState) << after.error().to_string();
    auto offer_after = co_await a.pc.create_offer({});
    EXPECT_FALSE(offer_after.ok());

    EXPECT_TRUE(co_await a.wait_state(PeerConnectionState::Closed, 5s));
    EXPECT_EQ(a.pc.signaling_state(), SignalingState::Closed);
    EXPECT_EQ(ours["_reliable"]->channel.state(), DataChannelState::Closed);
    EXPECT_TRUE(ours["_reliable"]->channel.send({payload(1, 0), true}).error() == DataChannelError::send());
    // The far side notices the channels close.
    auto closing = co_await theirs["_reliable"]->next_state(10s);
    // Either state will do, because the far side may report Closing first or go straight to
    // Closed.
    EXPECT_TRUE(closing == DataChannelState::Closing || closing == DataChannelState::Closed);
    // The far peer is closed after its channel has reacted, so that reaction came from the other
    // side's close and not from its own.
    b.pc.close();
    EXPECT_TRUE(co_await b.wait_state(PeerConnectionState::Closed, 5s));
  }());
}

// No frame is ever pushed into the source: the event on the far side follows from the negotiated
// descriptions alone. The sender's parameters are then read and written on the live connection.
TEST_F(TwoBindingPeersTest, VideoTrackReachesTheFarSideAsATrackEvent) {
  auto rt = testing::test_runtime();
  rt->block_on([]() -> runtime::Task<void> {
    PeerConnectionFactory factory_a, factory_b;
    BindingPeer a(factory_a), b(factory_b);
    auto [track_tx, track_rx] = runtime::mpsc::unbounded_channel<TrackEvent>();
    // Registered before the negotiation so that the event cannot be missed. The handler keeps its
    // own copy of the sending end and passes the event on to the coroutine.
    b.pc.on_track([tx = track_tx](TrackEvent e) { (void)tx.send(std::move(e)); });

    auto source = NativeVideoSource::create({320, 240}, true, true);
    RtcVideoTrack track = factory_a.create_video_track("TR_desktop", source);
    EXPECT_EQ(track.id(), "TR_desktop");
    // The returned value is not the new state, as it is true for switching off as well as on.
    EXPECT_TRUE(track.set_enabled(false));
    EXPECT_FALSE(track.enabled());
    EXPECT_TRUE(track.set_enabled(true));
    RtpEncodingParameters q;
    q.rid = "q";
    q.max_bitrate = 3'000'000;
    q.max_framerate = 20;
    auto added = a.pc.add_transceiver(MediaStreamTrack(track), {RtpTransceiverDirection::SendOnly, {"stream-1"}, {q}});
    CO_ASSERT(added.ok(), added.error().to_string());
    RtpTransceiver sending = added.value();
    EXPECT_EQ(sending.mid(), std::nullopt);  // not negotiated yet

    // The H.264 entries of the sender capabilities as the codec preferences.
    std::vector<RtpCodecCapability> h264;
    for (auto& c : factory_a.rtp_sender_capabilities(MediaType::Video).codecs) {
      if (c.mime_type == "video/H264") h264.push_back(c);
    }
    // An empty preference list would put the default codecs back, and the check for VP8 further
    // down would lose its meaning.
    CO_ASSERT(!h264.empty(), "no H.264 capability");
    auto preferred = sending.set_codec_preferences(h264);
    CO_ASSERT(preferred.ok(), preferred.error().to_string());

    std::string error;
    CO_ASSERT(co_await testing::negotiate(a, b, {}, &error), error);
    CO_ASSERT(co_await testing::connect(a, b, 15s), "not connected");
    EXPECT_TRUE(sending.mid().has_value());
    EXPECT_EQ(sending.direction(), RtpTransceiverDirection::SendOnly);

    auto event = co_await runtime::timeout(10s, track_rx.recv());
    CO_ASSERT(event.ok() && event.value(), "no track event");
    TrackEvent& e = *event.value();
    EXPECT_EQ(e.transceiver.mid(), sending.mid());
    CO_ASSERT(e.track.video() != nullptr, e.track.debug_string());
    CO_ASSERT(e.streams.size() == 1, e.streams.size());
    EXPECT_EQ(e.streams[0].id(), "stream-1");
    // Calling rfind with position 0 tests for a prefix, so the track id after it and the rest of
    // the text are left open.
    EXPECT_EQ(e.streams[0].debug_string().rfind("MediaStream { id: \"stream-1\", audio_tracks: [], video_tracks: [RtcVideoTrack { id: ", 0), 0u)
        << e.streams[0].debug_string();
    EXPECT_EQ(e.streams[0].video_tracks().size(), 1u);
    EXPECT_EQ(e.streams[0].video_tracks().at(0).glue(), e.track.video()->glue());  // one wrapper per track
    EXPECT_NE(e.receiver.debug_string().find("RtpReceiver { track: Some(Video(RtcVideoTrack"), std::string::npos);
    // Turns false on a VP8 entry. Other entries, such as those for retransmission, are not looked
    // at.
    bool offered_h264_only = true;
    for (const auto& c : e.receiver.parameters().codecs) offered_h264_only = offered_h264_only && c.name != "VP8";
    EXPECT_TRUE(offered_h264_only);

    // Read, change, write back; a record of an earlier read is refused with lumeric's message.
    RtpSender sender = sending.sender();
    // The order of the two reads matters: p is the later one and is accepted, while the record
    // read before it is refused once p has been written.
    RtpParameters stale = sender.parameters();
    RtpParameters p = sender.parameters();
    CO_ASSERT(p.encodings.size() == 1, p.encodings.size());
    EXPECT_EQ(p.encodings[0].rid, "q");
    EXPECT_EQ(p.encodings[0].max_bitrate, 3'000'000u);
    EXPECT_TRUE(p.encodings[0].ssrc.has_value());
    EXPECT_FALSE(p.rtcp.cname.empty());
    p.degradation_preference = DegradationPreference::MaintainResolution;
    p.encodings[0].active = false;
    auto written = sender.set_parameters(p);
    EXPECT_TRUE(written.ok()) << written.error().to_string();
    // A fresh read shows that the values reached the sender, which looking at p again would not.
    auto again = sender.parameters();
    EXPECT_EQ(again.degradation_preference, DegradationPreference::MaintainResolution);
    EXPECT_FALSE(again.encodings.at(0).active);
    auto refused = sender.set_parameters(stale);
    CO_ASSERT(!refused.ok(), "");
    EXPECT_NE(refused.error().message.find("transaction_id"), std::string::npos) << refused.error().to_string();
    EXPECT_EQ(sender.debug_string(), "RtpSender { cname: \"" + again.rtcp.cname + "\" }");

    auto removed = a.pc.remove_track(sender);
    EXPECT_TRUE(removed.ok()) << removed.error().to_string();
    a.pc.close();
    b.pc.close();
  }());
}

// A callback may own a handle of its own connection and let go of the last one inside lumeric's event.
TEST_F(TwoBindingPeersTest, TheLastHandleLetGoInsideAnEvent) {
  auto rt = testing::test_runtime();
  // Taken before the factory exists, so the wait at the end compares with whatever runtimes were
  // already alive rather than with zero.
  const int runtimes_before = velmora_ffi::RtcRuntime::live_count();
  auto released = std::make_shared<std::atomic<bool>>(false);
  {
    PeerConnectionFactory factory;
    rt->block_on([&]() -> runtime::Task<void> {
      auto made = factory.create_peer_connection({});
      CO_ASSERT(made.ok(), made.error().to_string());
      PeerConnection pc = std::move(made).value();
      // Registering the handler closes a ring: the connection holds the handler, the handler the
      // holder, and the holder the connection. Emptying the optional inside the event is what
      // breaks it.
      auto holder = std::make_shared<std::optional<PeerConnection>>(pc);
      pc.on_signaling_state_change([holder, released](SignalingState) {
        // This empties the optional, not the shared pointer around it. The flag is set afterwards,
        // so once the test sees it the handle has already been let go.
        holder->reset();
        *released = true;
      });
      CO_ASSERT(pc.create_data_channel("_reliable", {}).ok(), "");
      // The channel above gives the offer something to negotiate. Applying the offer leaves the
      // stable state, which fires the handler; the task for it is dropped without an await, so the
      // coroutine's own handle can be gone by then.
      auto offer = co_await pc.create_offer({});
      CO_ASSERT(offer.ok(), offer.error().to_string());
      { auto not_awaited = pc.set_local_description(std::move(offer).value()); }
    }());
    // Waits at most 200 times 10 ms, that is 2 seconds, with the factory still alive.
    for (int i = 0; i < 200 && !*released; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(*released);
  }
  // The last share of the native threads went inside the event, so they are torn down from a thread
  // of their own: the test waits for that, or the process would exit (and its libraries clean up)
  // while the teardown still runs.
  for (int i = 0; i < 500 && velmora_ffi::RtcRuntime::live_count() != runtimes_before; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(velmora_ffi::RtcRuntime::live_count(), runtimes_before);
}

}  // namespace
}  // namespace velmora::webrtc
