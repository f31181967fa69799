// What our receiver tells Chromium's sender, and what that does: through a relay that loses 5 % of
// the packets and delays them by 50 ms, our NACKs are answered (Chromium counts them) and our sink
// never waits half a second for a frame, and the first key frame, lost on purpose, is asked for
// with a PLI and sent again, and our receiver reports give Chromium the loss and the round trip;
// with our transport-wide feedback Chromium's probes count on the open loopback (its estimate leaves
// its start within 2 s), and its estimate settles under a 1 Mbit/s token bucket on UDP.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "chromium_link.h"
#include "description_steps.h"
#include "lumeric/api/video/video_source.h"
#include "udp_cut.h"
#include "udp_relay.h"
#include "with_chromium.h"

namespace lumeric {
namespace {

using namespace std::chrono_literals;
using velmora::e2e::has_text;
using testing::RecordingPeer;
using testing::UdpRelay;
namespace json = boost::json;

double Member(const json::object& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() || !it->value().is_number() ? 0 : it->value().to_number<double>();
}

// When each frame reached our sink.
struct TimingSink : VideoSinkInterface<VideoFrame> {
  void OnFrame(const VideoFrame&) override {
    std::lock_guard lock(mutex);
    at.push_back(std::chrono::steady_clock::now());
  }
  std::vector<std::chrono::steady_clock::time_point> times() {
    std::lock_guard lock(mutex);
    return at;
  }
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> at;
};

class ChromiumReceiveFeedbackTest : public velmora::e2e::WithChromium<> {
 protected:
  void TearDown() override {
    if (track) track->RemoveSink(&sink);
    if (ours.pc) ours.pc->Close();
  }

  // Chromium offers its H.264 pattern track; ours answers. Candidates pass the relay when there is one
  // (Chromium is its side A).
  void Connect(const char* content_hint, int max_bitrate_bps, bool busy = false, bool fir_only = false) {
    json::object add{{"pc", "chromium"},
                     {"source", "pattern"},
                     {"pattern", {{"fps", 20}, {"contentHint", content_hint}, {"busy", busy}}},
                     {"direction", "sendonly"},
                     {"codecs", json::array{"video/H264"}},
                     {"sendEncodings", json::array{json::object{{"maxBitrate", max_bitrate_bps}}}}};
    h->call("add_transceiver", add);
    auto offer = h->call("set_local_description", {{"pc", "chromium"}});
    std::string offered(offer.at("sdp").as_string());
    if (fir_only) testing::RemoveLinesContaining(offered, " nack pli");
    RTCError applied = testing::ApplyDescription(*ours.pc, SdpType::kOffer, offered, false);
    ASSERT_TRUE(applied.ok()) << applied.message();
    auto transceivers = ours.pc->GetTransceivers();
    ASSERT_EQ(transceivers.size(), 1u);
    track = scoped_refptr<VideoTrackInterface>(dynamic_cast<VideoTrackInterface*>(transceivers[0]->receiver()->track().get()));
    ASSERT_TRUE(track);
    track->AddOrUpdateSink(&sink, {});
    std::string error;
    ASSERT_TRUE(testing::AnswerChromium(ours, *h, "chromium", &error)) << error;
    if (!relay) {
      ASSERT_TRUE(testing::WaitConnectedWithChromium(ours, *h, "chromium", 20s));
      return;
    }
    ASSERT_TRUE(testing::WaitConnectedWithChromium(
        ours, *h, "chromium", 20s, [this](const std::string& l) { return relay->CandidateFromB(l); },
        [this](const std::string& l) { return relay->CandidateFromA(l); }))
        << "not connected through the relay";
  }

  std::optional<json::object> Stats(const char* type, const char* kind = nullptr) {
    auto all = h->call("get_stats", {{"pc", "chromium"}, {"type", type}});
    for (const auto& v : all.as_array()) {
      const auto& s = v.as_object();
      if (kind && !has_text(s, "kind", kind)) continue;
      if (has_text(s, "type", "candidate-pair") && !s.contains("availableOutgoingBitrate")) continue;
      return s;
    }
    return std::nullopt;
  }

  std::unique_ptr<UdpRelay> relay;
  RecordingPeer ours;
  scoped_refptr<VideoTrackInterface> track;
  TimingSink sink;
};

// The relay also loses our requests and Chromium's answers, and a lost packet is then recovered by
// a repeat: half a round trip after a lost request, a little over one after a lost answer (Chromium
// resends a packet at most once a round trip). A gap that outlasts its wait asks for a key frame
// but keeps its frames, so a late answer still ends it.
TEST_F(ChromiumReceiveFeedbackTest, NacksRecoverLossAndALostKeyFrameIsAskedFor) {
  relay = std::make_unique<UdpRelay>(UdpRelay::Options{.loss = 0.05, .delay = 50ms, .seed = 11, .drop_first_frame = true});
  ASSERT_NO_FATAL_FAILURE(Connect("detail", 1'500'000));
  std::this_thread::sleep_for(12s);
  const auto times = sink.times();
  ASSERT_GE(times.size(), 100u) << "too few frames decoded";
  std::chrono::steady_clock::duration longest{};
  int long_gaps = 0;
  for (size_t i = 1; i < times.size(); ++i) {
    longest = std::max(longest, times[i] - times[i - 1]);
    if (times[i] - times[i - 1] >= 500ms) ++long_gaps;
  }
  const auto out = Stats("outbound-rtp", "video");
  ASSERT_TRUE(out);
  std::printf("frames %zu, longest gap %lld ms, %d of 500 ms or more; Chromium: nacks %.0f, plis %.0f, key frames %.0f, retransmitted %.0f; dropped %llu\n",
              times.size(), static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()), long_gaps,
              Member(*out, "nackCount"), Member(*out, "pliCount"), Member(*out, "keyFramesEncoded"),
              Member(*out, "retransmittedPacketsSent"), static_cast<unsigned long long>(relay->dropped()));
  // A packet whose requests and answers are lost several times over (about one run in ten has one)
  // outlasts the gap's wait, and the key frame asked for, or the late answer, ends the gap: up to a
  // key frame's round trip more, once. A loss that nothing recovers stalls decoding for seconds.
  EXPECT_LT(longest, 1000ms);
  EXPECT_LE(long_gaps, 1) << long_gaps << " gaps of 500 ms or more";
  EXPECT_GT(Member(*out, "nackCount"), 0);
  EXPECT_GT(Member(*out, "retransmittedPacketsSent"), 0);
  EXPECT_GE(Member(*out, "pliCount"), 1) << "the lost first key frame was not asked for";
  EXPECT_GE(Member(*out, "keyFramesEncoded"), 2);
  // Our receiver reports reach Chromium: the loss they count, and (from our last-report fields) the
  // round trip through the relay's 50 ms each way.
  const auto remote = Stats("remote-inbound-rtp", "video");
  ASSERT_TRUE(remote);
  std::printf("Chromium's remote-inbound-rtp: packets lost %.0f, fraction lost %.3f, round trip %.3f s\n",
              Member(*remote, "packetsLost"), Member(*remote, "fractionLost"), Member(*remote, "roundTripTime"));
  EXPECT_GT(Member(*remote, "packetsLost"), 0);
  EXPECT_GT(Member(*remote, "roundTripTime"), 0.08);
  EXPECT_LT(Member(*remote, "roundTripTime"), 0.5);
}

// Where the description offers FIR and not PLI, the lost first key frame is asked for with a FIR,
// which Chromium answers with a key frame.
TEST_F(ChromiumReceiveFeedbackTest, WithOnlyFirOfferedALostKeyFrameIsAskedForWithAFir) {
  relay = std::make_unique<UdpRelay>(UdpRelay::Options{.drop_first_frame = true});
  ASSERT_NO_FATAL_FAILURE(Connect("detail", 1'500'000, false, /*fir_only=*/true));
  const auto deadline = std::chrono::steady_clock::now() + 8s;
  std::optional<json::object> out;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
    out = Stats("outbound-rtp", "video");
    if (out && Member(*out, "firCount") >= 1 && sink.times().size() >= 20) break;
  }
  ASSERT_TRUE(out);
  std::printf("Chromium: firs %.0f, plis %.0f, key frames %.0f; frames at our sink %zu\n", Member(*out, "firCount"),
              Member(*out, "pliCount"), Member(*out, "keyFramesEncoded"), sink.times().size());
  EXPECT_GE(Member(*out, "firCount"), 1);
  EXPECT_EQ(Member(*out, "pliCount"), 0);
  EXPECT_GE(Member(*out, "keyFramesEncoded"), 2);
  EXPECT_GE(sink.times().size(), 20u);
}

// Chromium starts its estimate at 300 kbit/s and probes at 900 kbit/s and 1.8 Mbit/s a few hundred ms
// after connecting; a probe counts only when our feedback lets it measure the rate the probe arrived
// at. Without feedback the estimate falls (to about 70 kbit/s in 10 s); with arrival times Chromium
// rejects (packets dated in bunches: arrivals rounded to 40 ms) no probe counts and the estimate only
// creeps up, a few per cent a second (459-706 kbit/s after 10 s). Past 750 kbit/s within 2 s is a
// probe measured through our feedback. How high it gets is Chromium's own pacing: on a loaded
// machine its pacer has sent the 1.8 Mbit/s probe at 1.0-1.2 Mbit/s (one packet a dozen ms late),
// which ends its probing there for the run; otherwise it climbs to 3-8 Mbit/s.
TEST_F(ChromiumReceiveFeedbackTest, OurFeedbackLetsChromiumsEstimateClimb) {
  ASSERT_NO_FATAL_FAILURE(Connect("motion", 3'000'000));
  constexpr double kProbed = 750'000;
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> climbed;
  double last = 0;
  while (std::chrono::steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(250ms);
    if (auto pair = Stats("candidate-pair")) last = Member(*pair, "availableOutgoingBitrate");
    if (last > kProbed && !climbed) climbed = std::chrono::steady_clock::now() - start;
  }
  ASSERT_TRUE(climbed) << "Chromium's estimate stayed at " << last << " bit/s";
  std::printf("Chromium's estimate past 750 kbit/s after %lld ms; %.0f bit/s at 10 s\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(*climbed).count()), last);
  EXPECT_LT(*climbed, 2s) << "no probe counted: the estimate crept up";
  EXPECT_GT(last, kProbed);
  EXPECT_GT(sink.times().size(), 100u);
}

TEST_F(ChromiumReceiveFeedbackTest, ChromiumsEstimateSettlesUnderABottleneck) {
  ASSERT_TRUE(loopback::ShapeUdpOnLoopback()) << "tc could not shape loopback";
  ASSERT_NO_FATAL_FAILURE(Connect("motion", 3'000'000, /*busy=*/true));
  const auto start = std::chrono::steady_clock::now();
  std::vector<double> settled;
  while (std::chrono::steady_clock::now() - start < 25s) {
    std::this_thread::sleep_for(500ms);
    auto pair = Stats("candidate-pair");
    if (pair && std::chrono::steady_clock::now() - start > 12s) settled.push_back(Member(*pair, "availableOutgoingBitrate"));
  }
  ASSERT_FALSE(settled.empty());
  double sum = 0;
  for (double v : settled) sum += v;
  const double mean = sum / static_cast<double>(settled.size());
  std::printf("Chromium's settled estimate: mean %.0f, highest %.0f bit/s\n", mean,
              *std::max_element(settled.begin(), settled.end()));
  EXPECT_LT(mean, 1'000'000);
  EXPECT_GT(mean, 250'000);
  EXPECT_GT(sink.times().size(), 100u);
}

}  // namespace
}  // namespace lumeric
