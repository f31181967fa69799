/*
 * Runs rounds of frame-latency measurement, alternating between the caller's round and a Chromium
 * pair, and prints the results. Each side adds to one Figures that grows over all its rounds. A
 * latency is the receiving page's time for a counter, moved onto CLOCK_MONOTONIC with
 * PageClockOffsetMs, less the sender's time for the same counter on that clock. Within a Chromium
 * round the order matters: connect, warm up, take the clock offsets, wait out the span, and only
 * then look up the sender's stamps.
 */
#include "latency_rounds.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include <boost/json.hpp>

#include "test_pattern.h"

using namespace std::chrono;
using lumeric::testing::MonotonicNowUs;
using velmora::e2e::BrowserHarness;
using velmora::e2e::has_text;
namespace json = boost::json;

namespace velmora::bench {
namespace {

// The receiver's cumulative inbound video figures that explain where the time goes.
std::vector<double> InboundTimes(BrowserHarness& h, const std::string& receiver) {
  const json::value stats = h.call("get_stats", {{"pc", receiver}, {"type", "inbound-rtp"}});
  for (const json::value& s : stats.as_array()) {
    const json::object& o = s.as_object();
    if (!has_text(o, "kind", "video")) continue;
    std::vector<double> out;
    // Measure reads these figures by position, so the order here and the indexes there must change
    // together.
    for (const char* key : {"jitterBufferDelay", "jitterBufferEmittedCount", "totalDecodeTime", "framesDecoded",
                            "totalProcessingDelay"}) {
      const json::value* v = o.if_contains(key);
      // A missing figure becomes 0 instead of being skipped, which would shift the ones after it.
      out.push_back(v && v->is_number() ? v->to_number<double>() : 0.0);
    }
    return out;
  }
  // With no video entry yet, five zeros still let Measure index and subtract.
  return std::vector<double>(5, 0.0);
}

// Moves candidates between two Chromium peers until both are connected.
bool ConnectChromiumPair(BrowserHarness& h, const std::string& a, const std::string& b) {
  bool up[2] = {false, false};
  const std::string names[2] = {a, b};
  const auto deadline = steady_clock::now() + seconds(20);
  while (!(up[0] && up[1]) && steady_clock::now() < deadline) {
    for (int i = 0; i < 2; ++i) {
      while (auto e = h.wait_event("ice_candidate", names[i], milliseconds(0)))
        if (!e->at("candidate").is_null())
          h.call("add_ice_candidate", {{"pc", names[1 - i]}, {"candidate", e->at("candidate")}});
      // Once seen, the connected state is kept and that peer is not asked again, while its
      // candidates still flow to the other one. The 5 ms wait also keeps the loop from spinning.
      up[i] = up[i] || h.wait_event(
                           [&](const BrowserHarness::Event& e) {
                             return has_text(e, "event", "connection_state") && has_text(e, "pc", names[i]) &&
                                    has_text(e, "state", "connected");
                           },
                           milliseconds(5))
                           .has_value();
    }
  }
  return up[0] && up[1];
}

void Print(const char* name, const Figures& f, bool receiver_figures) {
  std::printf("  %-18s median %6.1f ms, p10 %6.1f, p90 %6.1f; %zu frames measured, %d decoded, %d unreadable\n",
              name, Percentile(f.latencies_ms, 0.5), Percentile(f.latencies_ms, 0.1),
              Percentile(f.latencies_ms, 0.9), f.latencies_ms.size(), f.frames_decoded, f.frames_unreadable);
  if (!receiver_figures) return;
  // Turns summed seconds into milliseconds per frame, 0 without frames: 1.2 s over 120 frames
  // gives 10 ms.
  auto per_frame_ms = [](double s, double n) { return n > 0 ? 1000 * s / n : 0.0; };
  std::printf("  %-18s receiver per frame: jitter buffer %.1f ms, decode %.1f ms, processing %.1f ms\n", "",
              per_frame_ms(f.jitter_buffer_s, f.jitter_buffer_frames), per_frame_ms(f.decode_s, f.decoded_frames),
              per_frame_ms(f.processing_s, f.decoded_frames));
}

}  // namespace

double PageClockOffsetMs(BrowserHarness& h, const std::string& pc) {
  double best_rtt = 1e9, offset = 0;
  for (int i = 0; i < 9; ++i) {
    const int64_t t0 = MonotonicNowUs();
    const double now = h.call("clock", {{"pc", pc}}).at("now").to_number<double>();
    const int64_t t1 = MonotonicNowUs();
    // The page read its clock somewhere between t0 and t1, and the midpoint is at most half a
    // round trip off, so the quickest trip gives the tightest estimate. With t0 = 1,000,000 us, t1
    // = 1,004,000 us and now = 5002 ms, the midpoint is 1002 ms and the offset 4000 ms.
    if (static_cast<double>(t1 - t0) < best_rtt) {
      best_rtt = static_cast<double>(t1 - t0);
      offset = now - static_cast<double>(t0 + t1) / 2000.0;
    }
  }
  return offset;
}

void Measure(BrowserHarness& h, const std::string& receiver, seconds duration,
             const std::function<double(uint16_t)>& sent_at_ms, Figures& out) {
  const double offset = PageClockOffsetMs(h, receiver);
  // The result is dropped on purpose: the readings that count come from the second call, after the
  // span.
  h.call("read_counters", {{"pc", receiver}});
  const std::vector<double> before = InboundTimes(h, receiver);
  std::this_thread::sleep_for(duration);
  const json::array readings = h.call("read_counters", {{"pc", receiver}}).as_array();
  const std::vector<double> after = InboundTimes(h, receiver);
  // The receiver's figures are running totals, so the difference belongs to this span, and += adds
  // it to those of earlier rounds.
  out.jitter_buffer_s += after[0] - before[0];
  out.jitter_buffer_frames += after[1] - before[1];
  out.decode_s += after[2] - before[2];
  out.decoded_frames += after[3] - before[3];
  out.processing_s += after[4] - before[4];
  for (const json::value& r : readings) {
    ++out.frames_decoded;
    const json::object& o = r.as_object();
    if (o.at("counter").is_null()) {
      ++out.frames_unreadable;
      continue;
    }
    const double sent = sent_at_ms(static_cast<uint16_t>(o.at("counter").to_number<int64_t>()));
    // A counter without a known sending time is left out of the latencies but stays in
    // frames_decoded, so latencies and unreadable frames together can be fewer than the decoded
    // ones.
    if (sent < 0) continue;
    // A reading at 9050 ms with offset 4000 and sent = 5000 gives 50 ms.
    out.latencies_ms.push_back(o.at("at").to_number<double>() - offset - sent);
  }
}

bool ChromiumWithChromium(BrowserHarness& h, int round, seconds duration, Figures& out) {
  // The round number in the names gives each round peers of its own.
  const std::string sender = "cs" + std::to_string(round), receiver = "cr" + std::to_string(round);
  h.call("create_pc", {{"pc", sender}, {"page", "send"}});
  h.call("create_pc", {{"pc", receiver}, {"page", "from-chromium"}});
  json::object add = {{"pc", sender}, {"source", "pattern"}};
  add["pattern"] = json::object{{"fps", kFps}};
  add["codecs"].emplace_array().emplace_back("video/H264");
  add["sendEncodings"].emplace_array().emplace_back(json::object{{"maxBitrate", kMaxBitrate}, {"maxFramerate", kFps}});
  h.call("add_transceiver", add);
  // The inner call runs first and yields the sender's offer for the receiver. The next line
  // carries the answer back, so the two cannot be swapped. Candidates move only afterwards, since
  // a peer needs its remote description before it can take them.
  h.call("set_remote_description", {{"pc", receiver}, {"description", h.call("set_local_description", {{"pc", sender}})}});
  h.call("set_remote_description", {{"pc", sender}, {"description", h.call("set_local_description", {{"pc", receiver}})}});
  if (!ConnectChromiumPair(h, sender, receiver)) return false;
  std::this_thread::sleep_for(kWarmUp);
  // performance.now() counts from each page's own start, so the sender needs an offset separate
  // from the one Measure takes for the receiver.
  const double sender_offset = PageClockOffsetMs(h, sender);
  h.call("pattern_stamps", {{"pc", sender}});
  std::map<uint16_t, double> sent;
  // The stamps are fetched at the first lookup, not up front. Measure looks counters up only after
  // its span has passed, so the stamps for that span exist by then. Calling this earlier would
  // fill the map too soon, and it is not refilled once it holds anything.
  auto sent_at = [&](uint16_t counter) {
    if (sent.empty()) {
      const json::value stamps = h.call("pattern_stamps", {{"pc", sender}});
      for (const json::value& s : stamps.as_array())
        sent[static_cast<uint16_t>(s.as_array()[0].to_number<int64_t>())] =
            s.as_array()[1].to_number<double>() - sender_offset;
    }
    auto it = sent.find(counter);
    // Measure skips negative times, so -1 marks a counter with no stamp.
    return it == sent.end() ? -1.0 : it->second;
  };
  Measure(h, receiver, duration, sent_at, out);
  h.call("close_pc", {{"pc", sender}});
  h.call("close_pc", {{"pc", receiver}});
  return true;
}

int RunRounds(int argc, char** argv, const Rounds& r) {
  // atoi gives 0 for text that is not a number, which becomes 1 here; the default of 3 applies
  // only when the argument is absent.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const seconds duration(argc > 2 ? std::max(1, std::atoi(argv[2])) : 6);
  // Comes before the harness starts, because child processes inherit their parent's network
  // namespace.
  if (auto error = velmora::e2e::enter_loopback_namespace(); !error.empty()) {
    std::fprintf(stderr, "loopback namespace: %s\n", error.c_str());
    return 1;
  }
  auto h = BrowserHarness::start();
  Figures ours, theirs;
  for (int i = 0; i < rounds; ++i) {
    const size_t ours_before = ours.latencies_ms.size(), theirs_before = theirs.latencies_ms.size();
    // A failed round ends the whole run without a summary, and if the caller's round fails the
    // Chromium one is not started.
    if (!r.ours(*h, i, duration, ours) || !ChromiumWithChromium(*h, i, duration, theirs)) {
      std::fprintf(stderr, "round %d did not connect\n", i);
      return 1;
    }
    // Takes only the latencies added since `from`, as the vector also holds those of earlier
    // rounds.
    auto round_median = [](const std::vector<double>& all, size_t from) {
      return Percentile(std::vector<double>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end()), 0.5);
    };
    std::printf("round %d: lumeric %zu frames, median %.1f ms; chromium %zu frames, median %.1f ms\n", i,
                ours.latencies_ms.size() - ours_before, round_median(ours.latencies_ms, ours_before),
                theirs.latencies_ms.size() - theirs_before, round_median(theirs.latencies_ms, theirs_before));
  }
  std::printf("%s, 1024x576 counter pattern, H.264, %d fps, %d rounds of %lld s:\n", r.span, kFps, rounds,
              static_cast<long long>(duration.count()));
  Print(r.ours_name, ours, r.receiver_figures);
  Print("chromium-chromium", theirs, r.receiver_figures);
  const double m_ours = Percentile(ours.latencies_ms, 0.5), m_theirs = Percentile(theirs.latencies_ms, 0.5);
  std::printf("ratio (ours / Chromium's) %.2f\n", m_theirs > 0 ? m_ours / m_theirs : 0.0);
  // The summary is printed either way, but a side with no latencies makes the exit status 1.
  return ours.latencies_ms.empty() || theirs.latencies_ms.empty() ? 1 : 0;
}

}  // namespace velmora::bench
