// What the two frame-latency benchmarks share: the counter pattern's settings, the latencies and
// receiver figures gathered over the rounds, reading counters off a Chromium receiving page, the
// Chromium-to-Chromium round both are judged against, and the loop of rounds with its printout.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "harness_client.h"
#include "percentile.h"

namespace velmora::bench {

inline constexpr int kFps = 20;
inline constexpr int kMaxBitrate = 3'000'000;
inline constexpr auto kWarmUp = std::chrono::seconds(1);

struct Figures {
  std::vector<double> latencies_ms;
  int frames_decoded = 0;
  int frames_unreadable = 0;
  // Sums over the measured spans, from the receiver's inbound-rtp figures.
  double jitter_buffer_s = 0, jitter_buffer_frames = 0, decode_s = 0, decoded_frames = 0, processing_s = 0;
};

// performance.now() on the page of `pc` minus CLOCK_MONOTONIC in ms, from the quickest of a few
// round trips through the control socket.
double PageClockOffsetMs(e2e::BrowserHarness& h, const std::string& pc);

// Reads counters on `receiver` for `duration` and turns them into latencies with `sent_at_ms` (the
// sender's time of a counter on CLOCK_MONOTONIC, or a negative number when unknown).
void Measure(e2e::BrowserHarness& h, const std::string& receiver, std::chrono::seconds duration,
             const std::function<double(uint16_t)>& sent_at_ms, Figures& out);

// One round of Chromium sending the pattern to Chromium, on pages of its own.
bool ChromiumWithChromium(e2e::BrowserHarness& h, int round, std::chrono::seconds duration, Figures& out);

using Round = std::function<bool(e2e::BrowserHarness&, int round, std::chrono::seconds duration, Figures&)>;

struct Rounds {
  const char* ours_name;   // "lumeric-chromium"
  const char* span;        // what is measured, first in the summary line
  Round ours;
  bool receiver_figures;   // also print the receiver's per-frame figures
};

// Parses [rounds (3)] [seconds per round (6)], enters a loopback-only network namespace, alternates
// `ours` with ChromiumWithChromium and prints each round, both summaries and the ratio of the
// medians. Returns the process's exit status.
int RunRounds(int argc, char** argv, const Rounds& rounds);

}  // namespace velmora::bench
