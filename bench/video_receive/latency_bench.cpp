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
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "chromium_link.h"
#include "description_steps.h"
#include "latency_rounds.h"
#include "lumeric/api/video/video_source.h"
#include "test_pattern.h"

using namespace std::chrono;
using lumeric::testing::MonotonicNowUs;
using velmora::bench::Figures;
using velmora::bench::kFps;
using velmora::bench::kMaxBitrate;
using velmora::bench::kWarmUp;
using velmora::bench::PageClockOffsetMs;
using velmora::e2e::BrowserHarness;
namespace json = boost::json;

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  return velmora::bench::RunRounds(argc, argv, {"chromium-lumeric", "drawn in Chromium to decoded", ChromiumWithLumeric, false});
}
