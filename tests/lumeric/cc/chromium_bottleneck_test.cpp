// Our H.264 screen-content stream to Chromium behind a 1 Mbit/s token bucket: starting at
// 2.5 Mbit/s (x-google-start-bitrate) the send-side estimate comes down under the bottleneck and
// stays there, the encoder's rate follows it, and Chromium's jitter buffer holds frames less than
// 200 ms. With transport-wide feedback taken out of the negotiation (Chromium then reports REMB
// only), the estimate follows Chromium's: up past 1.5 Mbit/s on the open loopback, down under the
// bucket behind it. Only UDP goes through the bucket, so that the harness's own TCP traffic
// neither slows nor competes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <thread>

#include "chromium_link.h"
#include "chromium_side.h"
#include "description_steps.h"
#include "lumeric/pc/rtp_transceiver_impl.h"
#include "test_pattern_source.h"
#include "udp_cut.h"

namespace lumeric {
namespace {

using namespace std::chrono_literals;
using velmora::e2e::BrowserHarness;
using velmora::e2e::has_text;
namespace json = boost::json;

constexpr int64_t kBottleneckBps = 1'000'000;

double Member(const json::object& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? 0 : it->value().to_number<double>();
}

std::optional<json::object> InboundVideo(BrowserHarness& h) {
  const json::value all = h.call("get_stats", {{"pc", "chromium"}});
  for (const auto& v : all.as_array()) {
    const auto& s = v.as_object();
    if (has_text(s, "type", "inbound-rtp") && has_text(s, "kind", "video")) return s;
  }
  return std::nullopt;
}

struct Sample {
  double at_s;
  int64_t target, encoder;
  double jitter_delay_s, emitted, decoded;
};

class ChromiumBottleneckTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (source) source->Stop();
    if (ours.pc) ours.pc->Close();
    if (shaped) std::system("tc qdisc del dev lo root 2>/dev/null");
  }

  void Shape() {
    shaped = true;
    ASSERT_TRUE(loopback::ShapeUdpOnLoopback()) << "tc could not shape loopback";
  }

  // Our H.264 screen-content track (at most 3 Mbit/s) to Chromium, connected and sending, with
  // Chromium's first inbound figures in. A start bitrate goes into the offer as
  // x-google-start-bitrate (none: the 300 kbit/s default). Without transport feedback the offer
  // carries neither "transport-cc" nor the transport-wide sequence numbers, so that Chromium's only
  // report of the path is its own estimate (REMB).
  void Connect(int start_kbps, bool transport_feedback) {
    h = velmora::e2e::start_chromium();
    source = make_ref_counted<testing::TestPatternSource>(1024, 576, 20, /*screencast=*/true, /*noise=*/true);
    RtpTransceiverInit init;
    init.direction = RtpTransceiverDirection::kSendOnly;
    RtpEncodingParameters encoding;
    encoding.max_bitrate_bps = 3'000'000;
    encoding.max_framerate = 20;
    init.send_encodings = {encoding};
    auto added = ours.pc->AddTransceiver(ours.factory->CreateVideoTrack(source, "screen"), init);
    ASSERT_TRUE(added.ok()) << added.error().message();
    auto transceiver = added.MoveValue();
    std::vector<RtpCodecCapability> h264;
    for (const auto& c : ours.factory->GetRtpSenderCapabilities(MediaType::VIDEO).codecs) {
      auto p = c.parameters.find("profile-level-id");
      if (c.name == "H264" && p != c.parameters.end() && p->second == "42e01f" && h264.empty()) h264.push_back(c);
    }
    ASSERT_EQ(h264.size(), 1u);
    ASSERT_TRUE(transceiver->SetCodecPreferences(h264).ok());

    std::string error;
    std::string offer = testing::CreateDescription(*ours.pc, true, {}, &error);
    ASSERT_TRUE(error.empty()) << error;
    testing::AddH264StartBitrate(offer, start_kbps);
    if (!transport_feedback) {
      testing::RemoveLinesContaining(offer, "transport-cc");
      testing::RemoveLinesContaining(offer, "transport-wide-cc");
    }
    ASSERT_TRUE(testing::ApplyDescription(*ours.pc, SdpType::kOffer, offer, true).ok());
    h->call("set_remote_description", {{"pc", "chromium"}, {"description", {{"type", "offer"}, {"sdp", offer}}}});
    auto answer = std::string(h->call("set_local_description", {{"pc", "chromium"}}).at("sdp").as_string());
    if (!transport_feedback) {
      ASSERT_EQ(answer.find("transport-cc"), std::string::npos) << answer;
      ASSERT_NE(answer.find("goog-remb"), std::string::npos) << answer;
    }
    ASSERT_TRUE(testing::ApplyDescription(*ours.pc, SdpType::kAnswer, answer, false).ok());
    source->Start();
    ASSERT_TRUE(testing::WaitConnectedWithChromium(ours, *h, "chromium", 20s));
    sender = dynamic_cast<RtpSenderImpl*>(transceiver->sender().get());
    ASSERT_TRUE(sender);

    // Chromium shows inbound figures once the first packets of the stream reached it; on a busy
    // machine that can be a while after the transport connected (the first key frame is large and
    // goes into the bucket's queue). What the test measures starts from there.
    const auto first_packets_deadline = std::chrono::steady_clock::now() + 10s;
    while (!InboundVideo(*h) && std::chrono::steady_clock::now() < first_packets_deadline) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(InboundVideo(*h)) << "no inbound video at Chromium within 10 s of connecting";
  }

  // Every 500 ms for `span`: our target and encoder rate, Chromium's jitter-buffer totals.
  std::vector<Sample> Run(std::chrono::seconds span) {
    std::vector<Sample> samples;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < span) {
      std::this_thread::sleep_for(500ms);
      const auto stats = sender->video_send_stats();
      const auto in = InboundVideo(*h);
      EXPECT_TRUE(stats) << "no send statistics";
      EXPECT_TRUE(in) << "Chromium's inbound video figures went away";
      if (!stats || !in) break;
      samples.push_back({std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                         stats->target_bps, stats->encoder_bitrate_bps, Member(*in, "jitterBufferDelay"),
                         Member(*in, "jitterBufferEmittedCount"), Member(*in, "framesDecoded")});
      const auto& s = samples.back();
      std::printf("%5.1f s: target %lld, encoder %lld, frames decoded %.0f\n", s.at_s, static_cast<long long>(s.target),
                  static_cast<long long>(s.encoder), s.decoded);
    }
    return samples;
  }

  std::unique_ptr<BrowserHarness> h;
  testing::RecordingPeer ours;
  scoped_refptr<testing::TestPatternSource> source;
  RtpSenderImpl* sender = nullptr;
  bool shaped = false;
};

// The samples from `from_s` on: the mean and the highest target.
std::pair<int64_t, int64_t> MeanAndHighest(const std::vector<Sample>& samples, double from_s) {
  int64_t sum = 0, high = 0, n = 0;
  for (const auto& s : samples) {
    if (s.at_s < from_s) continue;
    sum += s.target;
    high = std::max(high, s.target);
    ++n;
  }
  return {n ? sum / n : 0, high};
}

TEST_F(ChromiumBottleneckTest, TheEstimateSettlesUnderTheBottleneckAndTheEncoderFollows) {
  Shape();
  Connect(2500, /*transport_feedback=*/true);
  if (HasFatalFailure()) return;
  const std::vector<Sample> samples = Run(30s);
  source->Stop();

  // Settled after 15 s: under the bottleneck on the whole (the estimate holds at what the link
  // carried at the last cut, and every 20 s probes past it for moments, until the queue it starts
  // shows), the encoder at most the target; frames kept coming and waited little in Chromium's
  // jitter buffer. (The first seconds, 2.5 Mbit/s into a 200 ms queue, lose much and recover.)
  const auto settled = std::find_if(samples.begin(), samples.end(), [](const Sample& s) { return s.at_s >= 15; });
  ASSERT_NE(settled, samples.end());
  for (auto it = settled; it != samples.end(); ++it) {
    if (it->encoder <= it->target) continue;
    // The encoder's thread takes a new target a moment after it is set, and a reading can fall in
    // between (seen under load: the target just down to 797k, the encoder still at 989k, then 772k).
    // So the encoder may be over only where the target has just moved, and must follow by the next
    // reading; an encoder that ignores the target stays over.
    const bool just_moved = it != samples.begin() && std::prev(it)->target != it->target;
    const auto next = std::next(it);
    const bool followed = next == samples.end() || next->encoder <= next->target;
    EXPECT_TRUE(just_moved && followed) << "encoder " << it->encoder << " over the target " << it->target << " at "
                                        << it->at_s << " s";
  }
  const auto [mean, high] = MeanAndHighest(samples, 15);
  EXPECT_LT(mean, kBottleneckBps);
  EXPECT_LE(high, kBottleneckBps * 115 / 100);
  EXPECT_GT(mean, kBottleneckBps / 3);
  const Sample& first = *settled;
  const Sample& last = samples.back();
  ASSERT_GT(last.emitted, first.emitted);
  const double jitter_ms = 1000 * (last.jitter_delay_s - first.jitter_delay_s) / (last.emitted - first.emitted);
  std::printf("settled target: mean %lld, highest %lld bit/s; jitter-buffer delay %.0f ms; %.0f frames decoded\n",
              static_cast<long long>(mean), static_cast<long long>(high), jitter_ms, last.decoded - first.decoded);
  EXPECT_LT(jitter_ms, 200);
  EXPECT_GT(last.decoded - first.decoded, 10 * 5);  // at least 5 frames a second
}

// Chromium reports its estimate of the path as REMB only. On the open loopback ours follows it up
// from the 300 kbit/s start, past 1.5 Mbit/s (a sender that reads no REMB stays at its start for
// the whole call)...
TEST_F(ChromiumBottleneckTest, WithRembOnlyTheEstimateClimbsOnTheOpenLoopback) {
  Connect(0, /*transport_feedback=*/false);
  if (HasFatalFailure()) return;
  // Both estimates grow some 8 % a second from where Chromium's first one puts them (at times under
  // the start): 45 s leave room for the climb from there.
  const std::vector<Sample> samples = Run(45s);
  ASSERT_FALSE(samples.empty());
  const auto [mean, high] = MeanAndHighest(samples, 0);
  std::printf("highest target %lld bit/s, the last %lld\n", static_cast<long long>(high),
              static_cast<long long>(samples.back().target));
  EXPECT_GT(high, 1'500'000);
  EXPECT_GT(samples.back().target, 1'500'000);
  EXPECT_GT(samples.back().decoded - samples.front().decoded, 45 * 5);
}

// ... and behind a 1 Mbit/s token bucket Chromium's estimate comes down to the link, and ours with
// it: under the link on the whole once settled, never far above it, and not collapsed.
TEST_F(ChromiumBottleneckTest, WithRembOnlyTheEstimateSettlesUnderTheBottleneck) {
  Shape();
  Connect(0, /*transport_feedback=*/false);
  if (HasFatalFailure()) return;
  const std::vector<Sample> samples = Run(40s);
  const auto [mean, high] = MeanAndHighest(samples, 20);
  std::printf("settled target: mean %lld, highest %lld bit/s\n", static_cast<long long>(mean), static_cast<long long>(high));
  EXPECT_LT(mean, kBottleneckBps);
  EXPECT_LE(high, kBottleneckBps * 115 / 100);
  EXPECT_GT(mean, kBottleneckBps / 3);
  EXPECT_GT(samples.back().decoded - samples.front().decoded, 40 * 5);
}

}  // namespace
}  // namespace lumeric
