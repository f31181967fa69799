// Two lumeric peers sending video one way through a relay that drops the first frame: where the
// receiver's description leaves PLI out, its request for the missing key frame is a FIR, and the
// sender answers it with a key frame that the receiver decodes.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "description_steps.h"
#include "lumeric/api/peer_connection.h"
#include "local_endpoint.h"
#include "lumeric/pc/rtp_transceiver_impl.h"
#include "test_pattern_source.h"
#include "udp_relay.h"

// Negotiates by hand between two endpoints, then polls from the test thread. The receiver gets an
// edited copy of the offer, and each side's candidates pass through the relay on their way to the
// other. Polling ends once enough frames are decoded and a key frame request is counted, or when
// the time is up; the checks after the loop then tell which part fell short.
extern const bool kInLoopbackNamespace;

namespace lumeric {
namespace {

using namespace std::chrono_literals;
using PcState = PeerConnectionInterface::PeerConnectionState;

using Endpoint = testing::LocalEndpoint;

struct CountingSink : VideoSinkInterface<VideoFrame> {
  void OnFrame(const VideoFrame&) override { ++frames; }
  // Atomic because the test thread polls it while frames are still being delivered.
  std::atomic<int> frames{0};
};

TEST(KeyFrameRequestTest, AFirOfTheReceiverIsAnsweredWithAKeyFrame) {
  if (!kInLoopbackNamespace) GTEST_SKIP() << "needs a network namespace (root)";
  testing::UdpRelay relay({.drop_first_frame = true});
  Endpoint sender, receiver;
  auto source = make_ref_counted<testing::TestPatternSource>(640, 360, 20, true);
  RtpTransceiverInit init;
  init.direction = RtpTransceiverDirection::kSendOnly;
  init.stream_ids = {"pattern"};
  auto added = sender.pc->AddTransceiver(sender.factory->CreateVideoTrack(source, "pattern"), init);
  ASSERT_TRUE(added.ok()) << added.error().message();

  std::string error;
  const std::string offer = testing::CreateDescription(*sender.pc, true, {}, &error);
  ASSERT_TRUE(error.empty()) << error;
  ASSERT_TRUE(testing::ApplyDescription(*sender.pc, SdpType::kOffer, offer, true).ok());
  // Only the receiver's copy loses the PLI lines; the sender has already applied the full offer as
  // its local description.
  std::string fir_only = offer;
  testing::RemoveLinesContaining(fir_only, " nack pli");
  // If the removal matched nothing, PLI would stay negotiated and the test would no longer force a
  // FIR.
  ASSERT_NE(fir_only, offer);
  ASSERT_TRUE(testing::ApplyDescription(*receiver.pc, SdpType::kOffer, fir_only, false).ok());
  const std::string answer = testing::CreateDescription(*receiver.pc, false, {}, &error);
  ASSERT_TRUE(error.empty()) << error;
  EXPECT_EQ(answer.find(" nack pli"), std::string::npos);
  EXPECT_NE(answer.find(" ccm fir"), std::string::npos);
  ASSERT_TRUE(testing::ApplyDescription(*receiver.pc, SdpType::kAnswer, answer, true).ok());
  ASSERT_TRUE(testing::ApplyDescription(*sender.pc, SdpType::kAnswer, answer, false).ok());
  auto transceivers = receiver.pc->GetTransceivers();
  ASSERT_EQ(transceivers.size(), 1u);
  auto track = scoped_refptr<VideoTrackInterface>(dynamic_cast<VideoTrackInterface*>(transceivers[0]->receiver()->track().get()));
  ASSERT_TRUE(track);
  CountingSink sink;
  // Attached before the source starts, so that the count misses no decoded frame.
  track->AddOrUpdateSink(&sink, {});
  source->Start();

  // The sender is the relay's side A.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  auto* rtp_sender = dynamic_cast<RtpSenderImpl*>(added.value()->sender().get());
  ASSERT_TRUE(rtp_sender);
  std::optional<VideoSendStream::Stats> stats;
  while (std::chrono::steady_clock::now() < deadline) {
    // Repeated each round, since candidates may turn up while the loop runs. The sender's lines
    // must go through side A's mapping and the receiver's through side B's.
    sender.TrickleTo(receiver, [&](const std::string& l) { return relay.CandidateFromA(l); });
    receiver.TrickleTo(sender, [&](const std::string& l) { return relay.CandidateFromB(l); });
    stats = rtp_sender->video_send_stats();
    // Both conditions are needed: 20 frames with no request counted, or a request with only 19
    // frames, keeps the loop going.
    if (sink.frames >= 20 && stats && stats->key_frame_requests >= 1) break;
    std::this_thread::sleep_for(20ms);
  }
  source->Stop();
  // The sink is a local declared after the endpoints, so it is destroyed before them and must be
  // detached first.
  track->RemoveSink(&sink);
  EXPECT_EQ(sender.State(), PcState::kConnected);
  ASSERT_TRUE(stats);
  std::printf("frames decoded %d, key frame requests %u, dropped by the relay %llu\n", sink.frames.load(),
              stats->key_frame_requests, static_cast<unsigned long long>(relay.dropped()));
  // Without a drop, frames could decode with no request at all, and the checks below would say
  // nothing about recovery.
  EXPECT_GT(relay.dropped(), 0u) << "the first frame was not dropped";
  EXPECT_GE(stats->key_frame_requests, 1u);
  EXPECT_GE(sink.frames, 20) << "the key frame request was not answered";
}

}  // namespace
}  // namespace lumeric
