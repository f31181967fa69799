// The latency of a video frame from the moment Chromium drew it to its decoded picture: lumeric
// receiving from Chromium beside Chromium receiving from Chromium, in the same run, both from the
// harness's counter pattern (1024x576, 20 fps, screen content, H.264, at most 3 Mbit/s). The sending
// page stamps each counter as it hands the frame to its track; Chromium's receiving page reads the
// counter of every frame as it leaves the decoder, our remote track's sink reads it from every
// decoded picture (stamped with CLOCK_MONOTONIC); page times are mapped onto CLOCK_MONOTONIC through
// the page clock. Rounds alternate between the two, each on pages of their own; the first second of
// every round is not counted. Prints both medians and their ratio.
//
//   video_receive_latency_bench [rounds (3)] [seconds per round (6)]
//
// Needs root (a loopback-only network namespace) and the browser harness's npm packages.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "chromium_link.h"
#include "description_steps.h"
#include "harness_client.h"
#include "lumeric/api/video/video_source.h"
#include "test_pattern.h"

using namespace std::chrono;
using lumeric::testing::MonotonicNowUs;
using velmora::e2e::BrowserHarness;
using velmora::e2e::has_text;
namespace json = boost::json;

namespace {

constexpr int kFps = 20;
constexpr int kMaxBitrate = 3'000'000;
constexpr int kStartBitrateKbps = 1000;
constexpr auto kWarmUp = seconds(1);

struct Figures {
  std::vector<double> latencies_ms;
  int frames_decoded = 0;
  int frames_unreadable = 0;
  // Sums over the measured spans, from the receiver's inbound-rtp figures.
  double jitter_buffer_s = 0, jitter_buffer_frames = 0, decode_s = 0, decoded_frames = 0, processing_s = 0;
};

// The receiver's cumulative inbound video figures that explain where the time goes.
std::vector<double> InboundTimes(BrowserHarness& h, const std::string& receiver) {
  const json::value stats = h.call("get_stats", {{"pc", receiver}, {"type", "inbound-rtp"}});
  for (const json::value& s : stats.as_array()) {
    const json::object& o = s.as_object();
    if (!has_text(o, "kind", "video")) continue;
    std::vector<double> out;
    for (const char* key : {"jitterBufferDelay", "jitterBufferEmittedCount", "totalDecodeTime", "framesDecoded",
                            "totalProcessingDelay"}) {
      const json::value* v = o.if_contains(key);
      out.push_back(v && v->is_number() ? v->to_number<double>() : 0.0);
    }
    return out;
  }
  return std::vector<double>(5, 0.0);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// performance.now() on the page of `pc` minus CLOCK_MONOTONIC in ms, from the quickest of a few
// round trips through the control socket.
double PageClockOffsetMs(BrowserHarness& h, const std::string& pc) {
  double best_rtt = 1e9, offset = 0;
  for (int i = 0; i < 9; ++i) {
    const int64_t t0 = MonotonicNowUs();
    const double now = h.call("clock", {{"pc", pc}}).at("now").to_number<double>();
    const int64_t t1 = MonotonicNowUs();
    if (static_cast<double>(t1 - t0) < best_rtt) {
      best_rtt = static_cast<double>(t1 - t0);
      offset = now - static_cast<double>(t0 + t1) / 2000.0;
    }
  }
  return offset;
}

// Reads counters on `receiver` for `duration` and turns them into latencies with `sent_at_ms` (the
// sender's time of a counter on CLOCK_MONOTONIC, or a negative number when unknown).
template <class SentAt>
void Measure(BrowserHarness& h, const std::string& receiver, seconds duration, const SentAt& sent_at_ms,
             Figures& out) {
  const double offset = PageClockOffsetMs(h, receiver);
  h.call("read_counters", {{"pc", receiver}});
  const std::vector<double> before = InboundTimes(h, receiver);
  std::this_thread::sleep_for(duration);
  const json::array readings = h.call("read_counters", {{"pc", receiver}}).as_array();
  const std::vector<double> after = InboundTimes(h, receiver);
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
    if (sent < 0) continue;
    out.latencies_ms.push_back(o.at("at").to_number<double>() - offset - sent);
  }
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

bool ChromiumWithChromium(BrowserHarness& h, int round, seconds duration, Figures& out) {
  const std::string sender = "cs" + std::to_string(round), receiver = "cr" + std::to_string(round);
  h.call("create_pc", {{"pc", sender}, {"page", "send"}});
  h.call("create_pc", {{"pc", receiver}, {"page", "from-chromium"}});
  json::object add = {{"pc", sender}, {"source", "pattern"}};
  add["pattern"] = json::object{{"fps", kFps}};
  add["codecs"].emplace_array().emplace_back("video/H264");
  add["sendEncodings"].emplace_array().emplace_back(json::object{{"maxBitrate", kMaxBitrate}, {"maxFramerate", kFps}});
  h.call("add_transceiver", add);
  h.call("set_remote_description", {{"pc", receiver}, {"description", h.call("set_local_description", {{"pc", sender}})}});
  h.call("set_remote_description", {{"pc", sender}, {"description", h.call("set_local_description", {{"pc", receiver}})}});
  if (!ConnectChromiumPair(h, sender, receiver)) return false;
  std::this_thread::sleep_for(kWarmUp);
  const double sender_offset = PageClockOffsetMs(h, sender);
  h.call("pattern_stamps", {{"pc", sender}});
  std::map<uint16_t, double> sent;
  auto sent_at = [&](uint16_t counter) {
    if (sent.empty()) {
      const json::value stamps = h.call("pattern_stamps", {{"pc", sender}});
      for (const json::value& s : stamps.as_array())
        sent[static_cast<uint16_t>(s.as_array()[0].to_number<int64_t>())] =
            s.as_array()[1].to_number<double>() - sender_offset;
    }
    auto it = sent.find(counter);
    return it == sent.end() ? -1.0 : it->second;
  };
  Measure(h, receiver, duration, sent_at, out);
  h.call("close_pc", {{"pc", sender}});
  h.call("close_pc", {{"pc", receiver}});
  return true;
}

// Our remote track's sink: the counter of every decoded picture and when it came out of the decoder.
struct ReadingSink : lumeric::VideoSinkInterface<lumeric::VideoFrame> {
  void OnFrame(const lumeric::VideoFrame& frame) override {
    const int64_t now = MonotonicNowUs();
    auto i420 = frame.video_frame_buffer()->ToI420();
    auto counter = i420 ? lumeric::testing::ReadTestPatternCounter(*i420) : std::nullopt;
    std::lock_guard lock(mutex);
    if (!measuring) return;
    readings.emplace_back(counter, now);
  }
  std::mutex mutex;
  bool measuring = false;
  std::vector<std::pair<std::optional<uint16_t>, int64_t>> readings;
};

bool ChromiumWithLumeric(BrowserHarness& h, int round, seconds duration, Figures& out) {
  const std::string sender = "ls" + std::to_string(round);
  h.call("create_pc", {{"pc", sender}, {"page", "send-to-lumeric"}});
  json::object add = {{"pc", sender}, {"source", "pattern"}, {"direction", "sendonly"}};
  add["pattern"] = json::object{{"fps", kFps}};
  add["codecs"].emplace_array().emplace_back("video/H264");
  add["sendEncodings"].emplace_array().emplace_back(json::object{{"maxBitrate", kMaxBitrate}, {"maxFramerate", kFps}});
  h.call("add_transceiver", add);
  lumeric::testing::RecordingPeer ours;
  auto offer = h.call("set_local_description", {{"pc", sender}});
  if (!lumeric::testing::ApplyDescription(*ours.pc, lumeric::SdpType::kOffer, std::string(offer.at("sdp").as_string()), false).ok())
    return false;
  auto transceivers = ours.pc->GetTransceivers();
  if (transceivers.size() != 1) return false;
  auto* track = dynamic_cast<lumeric::VideoTrackInterface*>(transceivers[0]->receiver()->track().get());
  if (!track) return false;
  ReadingSink sink;
  track->AddOrUpdateSink(&sink, {});
  std::string error;
  const std::string answer = lumeric::testing::CreateDescription(*ours.pc, false, {}, &error);
  if (!error.empty() || !lumeric::testing::ApplyDescription(*ours.pc, lumeric::SdpType::kAnswer, answer, true).ok()) return false;
  h.call("set_remote_description", {{"pc", sender}, {"description", {{"type", "answer"}, {"sdp", answer}}}});
  if (!lumeric::testing::WaitConnectedWithChromium(ours, h, sender, milliseconds(20000))) return false;
  std::this_thread::sleep_for(kWarmUp);
  const double sender_offset = PageClockOffsetMs(h, sender);
  h.call("pattern_stamps", {{"pc", sender}});
  {
    std::lock_guard lock(sink.mutex);
    sink.measuring = true;
  }
  std::this_thread::sleep_for(duration);
  {
    std::lock_guard lock(sink.mutex);
    sink.measuring = false;
  }
  std::map<uint16_t, double> sent;
  const json::value stamps = h.call("pattern_stamps", {{"pc", sender}});
  for (const json::value& s : stamps.as_array())
    sent[static_cast<uint16_t>(s.as_array()[0].to_number<int64_t>())] = s.as_array()[1].to_number<double>() - sender_offset;
  for (const auto& [counter, at_us] : sink.readings) {
    ++out.frames_decoded;
    if (!counter) {
      ++out.frames_unreadable;
      continue;
    }
    auto it = sent.find(*counter);
    if (it != sent.end()) out.latencies_ms.push_back(static_cast<double>(at_us) / 1000.0 - it->second);
  }
  track->RemoveSink(&sink);
  ours.pc->Close();
  h.call("close_pc", {{"pc", sender}});
  return true;
}

void Print(const char* name, const Figures& f) {
  std::printf("  %-18s median %6.1f ms, p10 %6.1f, p90 %6.1f; %zu frames measured, %d decoded, %d unreadable\n",
              name, Percentile(f.latencies_ms, 0.5), Percentile(f.latencies_ms, 0.1),
              Percentile(f.latencies_ms, 0.9), f.latencies_ms.size(), f.frames_decoded, f.frames_unreadable);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const seconds duration(argc > 2 ? std::max(1, std::atoi(argv[2])) : 6);
  if (auto error = velmora::e2e::enter_loopback_namespace(); !error.empty()) {
    std::fprintf(stderr, "loopback namespace: %s\n", error.c_str());
    return 1;
  }
  auto h = BrowserHarness::start();
  Figures ours, theirs;
  for (int i = 0; i < rounds; ++i) {
    const size_t ours_before = ours.latencies_ms.size(), theirs_before = theirs.latencies_ms.size();
    if (!ChromiumWithLumeric(*h, i, duration, ours) || !ChromiumWithChromium(*h, i, duration, theirs)) {
      std::fprintf(stderr, "round %d did not connect\n", i);
      return 1;
    }
    auto round_median = [](const std::vector<double>& all, size_t from) {
      return Percentile(std::vector<double>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end()), 0.5);
    };
    std::printf("round %d: lumeric %zu frames, median %.1f ms; chromium %zu frames, median %.1f ms\n", i,
                ours.latencies_ms.size() - ours_before, round_median(ours.latencies_ms, ours_before),
                theirs.latencies_ms.size() - theirs_before, round_median(theirs.latencies_ms, theirs_before));
  }
  std::printf("drawn in Chromium to decoded, 1024x576 counter pattern, H.264, %d fps, %d rounds of %lld s:\n", kFps,
              rounds, static_cast<long long>(duration.count()));
  Print("chromium-lumeric", ours);
  Print("chromium-chromium", theirs);
  const double m_ours = Percentile(ours.latencies_ms, 0.5), m_theirs = Percentile(theirs.latencies_ms, 0.5);
  std::printf("ratio (ours / Chromium's) %.2f\n", m_theirs > 0 ? m_ours / m_theirs : 0.0);
  return ours.latencies_ms.empty() || theirs.latencies_ms.empty() ? 1 : 0;
}
