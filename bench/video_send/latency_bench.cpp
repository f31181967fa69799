// The latency of a video frame from the sender's source to its decoded picture in Chromium: lumeric's
// H.264 sender with Chromium beside Chromium with Chromium, in the same run, both sending the counter
// pattern (1024x576, 20 fps, screen content, at most 3 Mbit/s). The receiving page reads the counter
// of every frame as it leaves the decoder; the time it got there, mapped onto CLOCK_MONOTONIC through
// the page clock, minus the time the sender handed that frame to its track is the latency. Rounds
// alternate between the two, each receiver kind on a page of its own; the first second of every round
// (connection, first key frame, rate ramp) is not counted. Prints both medians and their ratio, and
// the receiver's own figures per frame (jitter buffer, decode, first packet to decoded).
//
//   video_send_latency_bench [rounds (3)] [seconds per round (6)]
//
// Needs root (a loopback-only network namespace) and the browser harness's npm packages.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "harness_client.h"
#include "latency_rounds.h"
#include "pattern_sender.h"

using namespace std::chrono;
using velmora::bench::Figures;
using velmora::bench::kFps;
using velmora::bench::kMaxBitrate;
using velmora::bench::kWarmUp;
using velmora::bench::Measure;
using velmora::e2e::BrowserHarness;

namespace {

constexpr int kStartBitrateKbps = 1000;

bool LumericWithChromium(BrowserHarness& h, int round, seconds duration, Figures& out) {
  const std::string receiver = "lr" + std::to_string(round);
  lumeric::testing::PatternSender ours;
  lumeric::RtpEncodingParameters encoding;
  encoding.max_bitrate_bps = kMaxBitrate;
  encoding.max_framerate = kFps;
  // The publisher's offer for a track of at most 3 Mbit/s carries x-google-start-bitrate=1000.
  if (const std::string error = ours.Connect(h, receiver, "from-lumeric", "H264", encoding, kStartBitrateKbps);
      !error.empty()) {
    std::fprintf(stderr, "lumeric: %s\n", error.c_str());
    return false;
  }
  ours.source->Start(kFps);
  std::this_thread::sleep_for(kWarmUp);
  auto sent_at = [&](uint16_t counter) {
    auto us = ours.source->SentAtUs(counter);
    return us ? static_cast<double>(*us) / 1000.0 : -1.0;
  };
  Measure(h, receiver, duration, sent_at, out);
  ours.source->Stop();
  h.call("close_pc", {{"pc", receiver}});
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunRounds(argc, argv, {"lumeric-chromium", "source to decoded picture", LumericWithChromium, true});
}
