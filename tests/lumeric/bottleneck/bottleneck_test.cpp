// Our H.264 sender against Chromium on a loopback shaped by a token bucket: behind 1 Mbit/s the
// congestion controller's estimate, started at twice that, settles under the link's rate and
// Chromium's jitter buffer stays short; on the open loopback the bitrate over any second stays within
// the encoding's max_bitrate plus 10 %, the first key frame included. The source's frames are busy
// (more than either rate carries), and Chromium's own figures (getStats) are the measure.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "harness_client.h"
#include "pattern_sender.h"

namespace lumeric {
namespace {

using namespace std::chrono_literals;
using velmora::e2e::BrowserHarness;
namespace json = boost::json;

constexpr int kFps = 20;

// One sample of Chromium's inbound video figures.
struct Inbound {
  double at_ms = 0;  // the stats' own timestamp
  double bytes = 0;  // payload and RTP headers
  double jitter_buffer_delay_s = 0;
  double jitter_buffer_emitted = 0;
  double frames_decoded = 0;
};

double Number(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_number() ? v->to_number<double>() : 0.0;
}

class BottleneckTest : public ::testing::Test {
 protected:
  void SetUp() override { h = BrowserHarness::start(); }
  void TearDown() override {
    if (shaped) std::system("tc qdisc del dev lo root 2>/dev/null");
  }

  // Only UDP (the media, both ways) goes through `bucket`; htb passes everything else freely, so
  // that the harness's control connection (TCP) neither waits in the bucket's queue nor takes from
  // its rate, and every sample is read when the test asks for it.
  void Shape(const std::string& bucket) {
    const std::string script =
        "tc qdisc add dev lo root handle 1: htb default 20 r2q 1000 &&"
        " tc class add dev lo parent 1: classid 1:10 htb rate 10gbit &&"
        " tc class add dev lo parent 1: classid 1:20 htb rate 10gbit &&"
        " tc qdisc add dev lo parent 1:10 handle 10: " + bucket + " &&"
        " tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip protocol 17 0xff flowid 1:10";
    shaped = true;
    ASSERT_EQ(std::system(script.c_str()), 0) << script;
  }

  // Connected, with the source not yet started.
  void Connect(int max_bitrate_bps, int start_bitrate_kbps = 0) {
    RtpEncodingParameters encoding;
    encoding.max_bitrate_bps = max_bitrate_bps;
    encoding.max_framerate = kFps;
    ASSERT_EQ(ours.Connect(*h, "chromium", "main", "H264", encoding, start_bitrate_kbps), "");
  }

  std::optional<Inbound> Sample() {
    const json::value stats = h->call("get_stats", {{"pc", "chromium"}, {"type", "inbound-rtp"}});
    for (const json::value& s : stats.as_array()) {
      const json::object& o = s.as_object();
      if (!velmora::e2e::has_text(o, "kind", "video")) continue;
      return Inbound{Number(o, "timestamp"), Number(o, "bytesReceived") + Number(o, "headerBytesReceived"),
                     Number(o, "jitterBufferDelay"), Number(o, "jitterBufferEmittedCount"),
                     Number(o, "framesDecoded")};
    }
    return std::nullopt;
  }

  std::unique_ptr<BrowserHarness> h;
  testing::PatternSender ours{/*busy=*/true};
  bool shaped = false;
};

TEST_F(BottleneckTest, BehindOneMegabitTheEstimateSettlesUnderItAndTheJitterBufferStaysShort) {
  Shape("tbf rate 1mbit burst 32kbit latency 400ms");
  // Starting at twice the link's rate, the controller has to find the link and come down to it.
  Connect(3'000'000, 2000);
  ours.source->Start(kFps);
  std::this_thread::sleep_for(10s);
  std::vector<int64_t> targets;
  std::vector<Inbound> inbound;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    const auto stats = ours.stats();
    ASSERT_TRUE(stats);
    targets.push_back(stats->target_bps);
    if (auto s = Sample()) inbound.push_back(*s);
    std::this_thread::sleep_for(500ms);
  }
  std::printf("estimate (kbit/s):");
  for (int64_t t : targets) std::printf(" %lld", static_cast<long long>(t / 1000));
  std::printf("\njitter-buffer delay per 2 s (ms):");
  // Settled under the link: a delay-based estimate finds the link's rate only by passing it a little
  // (the queue grows only then) and backs off, so the estimate is under it on the whole and never far
  // above it (10 %: what it passes the link by before the queue shows). A controller that keeps to
  // its start (2 Mbit/s) fails both.
  int64_t sum = 0, highest = 0;
  for (int64_t t : targets) {
    sum += t;
    highest = std::max(highest, t);
  }
  EXPECT_LT(sum / static_cast<int64_t>(targets.size()), 1'000'000);
  EXPECT_LE(highest, 1'100'000);
  // Chromium's figures, read every 500 ms (the harness's connection is not in the bucket).
  ASSERT_GE(inbound.size(), 10u);
  // The mean jitter-buffer delay of the frames emitted in each 2 s: a sender above the link keeps the
  // bucket's 400 ms queue full and its delay swings, and Chromium's jitter buffer grows past 200 ms to
  // hide them (seconds, with a sender that ignores the link); a settled sender's frames wait far less.
  for (size_t i = 4; i < inbound.size(); i += 4) {
    const double emitted = inbound[i].jitter_buffer_emitted - inbound[i - 4].jitter_buffer_emitted;
    ASSERT_GT(emitted, 0) << "nothing decoded between samples " << i - 4 << " and " << i;
    const double delay_ms = 1000 * (inbound[i].jitter_buffer_delay_s - inbound[i - 4].jitter_buffer_delay_s) / emitted;
    std::printf(" %.0f", delay_ms);
    EXPECT_LT(delay_ms, 200) << "samples " << i - 4 << " to " << i;
  }
  const double received_kbps = 8 * (inbound.back().bytes - inbound.front().bytes) /
                               (inbound.back().at_ms - inbound.front().at_ms);
  const double decoded = inbound.back().frames_decoded - inbound.front().frames_decoded;
  std::printf("\nreceived %.0f kbit/s, %.0f frames decoded\n", received_kbps, decoded);
  // Settled under the link, not collapsed to the floor: after a cut (to 0.3 Mbit/s at times, when
  // the bucket dropped a burst) the estimate climbs again, and frames keep coming.
  EXPECT_GT(received_kbps, 150);
  EXPECT_GT(decoded, 2 * 10);
}

TEST_F(BottleneckTest, OnTheOpenLoopbackTheBitrateOverAnySecondStaysWithinMaxBitrate) {
  constexpr int kMax = 400'000;
  Connect(kMax);
  // From before the first frame, so that the first key frame is inside the first windows.
  std::vector<Inbound> inbound;
  if (auto s = Sample()) inbound.push_back(*s);
  ours.source->Start(kFps);
  for (auto end = std::chrono::steady_clock::now() + 12s; std::chrono::steady_clock::now() < end;) {
    if (auto s = Sample()) inbound.push_back(*s);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(inbound.size(), 40u);
  double worst = 0;
  size_t j = 0;
  for (size_t i = 0; i < inbound.size(); ++i) {
    // The shortest span of at least 1 s that starts at sample i.
    while (j < inbound.size() && inbound[j].at_ms - inbound[i].at_ms < 1000) ++j;
    if (j == inbound.size()) break;
    const double span_s = (inbound[j].at_ms - inbound[i].at_ms) / 1000;
    worst = std::max(worst, 8 * (inbound[j].bytes - inbound[i].bytes) / span_s);
  }
  std::printf("worst second %.0f kbit/s (max_bitrate %d kbit/s)\n", worst / 1000, kMax / 1000);
  EXPECT_GT(inbound.back().frames_decoded, 2 * 10);
  EXPECT_GT(worst, 0.3 * kMax) << "the sender hardly sent";
  EXPECT_LE(worst, 1.1 * kMax) << "bit/s over the worst second";
}

}  // namespace
}  // namespace lumeric
