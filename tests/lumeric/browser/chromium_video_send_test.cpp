// Chromium sends us video: its 1024x576 counter pattern in H.264, VP8, VP9 (also with three spatial
// and three temporal layers) and AV1 reaches the sink of our remote track decoded, at the full size,
// with the pattern's colour bars and frame counters readable from our pictures; a disabled track hands
// on nothing. Of simulcast layers the track shows one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <set>
#include <thread>

#include "chromium_link.h"
#include "description_steps.h"
#include "lumeric/api/video/video_source.h"
#include "test_pattern.h"
#include "with_chromium.h"

namespace lumeric {
namespace {

using namespace std::chrono_literals;
using testing::RecordingPeer;
namespace json = boost::json;

// What reaches our remote track: frame count, sizes, counters read, and the last picture.
struct CountingSink : VideoSinkInterface<VideoFrame> {
  void OnFrame(const VideoFrame& frame) override {
    auto i420 = frame.video_frame_buffer()->ToI420();
    std::optional<uint16_t> counter = i420 ? testing::ReadTestPatternCounter(*i420) : std::nullopt;
    std::lock_guard lock(mutex);
    ++frames;
    sizes.emplace(frame.width(), frame.height());
    if (counter) counters.insert(*counter);
    last = i420;
  }
  int count() {
    std::lock_guard lock(mutex);
    return frames;
  }
  std::mutex mutex;
  int frames = 0;
  std::set<std::pair<int, int>> sizes;
  std::set<uint16_t> counters;
  scoped_refptr<I420BufferInterface> last;
};

testing::PatternRgb RgbAt(const I420BufferInterface& b, int x, int y) {
  const double Y = b.DataY()[y * b.StrideY() + x] - 16.0;
  const double U = b.DataU()[(y / 2) * b.StrideU() + x / 2] - 128.0;
  const double V = b.DataV()[(y / 2) * b.StrideV() + x / 2] - 128.0;
  auto clamp = [](double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); };
  return {clamp(1.164 * Y + 1.596 * V), clamp(1.164 * Y - 0.392 * U - 0.813 * V), clamp(1.164 * Y + 2.017 * U)};
}

struct Case {
  const char* name;
  const char* mime;
  const char* scalability_mode;  // null: the browser's default
};

class ChromiumVideoSendTest : public velmora::e2e::WithChromium<::testing::TestWithParam<Case>> {
 protected:
  void TearDown() override {
    if (track) track->RemoveSink(&sink);
    if (ours.pc) ours.pc->Close();
  }

  // Chromium offers its pattern track with the one codec; ours answers and attaches the sink.
  void Connect(const Case& c) {
    json::array encodings;
    if (c.scalability_mode) encodings.push_back(json::object{{"scalabilityMode", c.scalability_mode}});
    // Chromium makes spatial layers of camera content only.
    Connect(c.mime, c.scalability_mode ? "motion" : "detail", encodings);
  }
  void Connect(const char* mime, const char* content_hint, const json::array& encodings) {
    json::object pattern{{"fps", 20}, {"contentHint", content_hint}};
    json::object add{{"pc", "chromium"}, {"source", "pattern"}, {"pattern", pattern},
                     {"direction", "sendonly"}, {"codecs", json::array{mime}}};
    if (!encodings.empty()) add["sendEncodings"] = encodings;
    h->call("add_transceiver", add);
    auto offer = h->call("set_local_description", {{"pc", "chromium"}});
    RTCError applied = testing::ApplyDescription(*ours.pc, SdpType::kOffer, std::string(offer.at("sdp").as_string()), false);
    ASSERT_TRUE(applied.ok()) << applied.message();
    auto transceivers = ours.pc->GetTransceivers();
    ASSERT_EQ(transceivers.size(), 1u);
    track = scoped_refptr<VideoTrackInterface>(
        dynamic_cast<VideoTrackInterface*>(transceivers[0]->receiver()->track().get()));
    ASSERT_TRUE(track);
    track->AddOrUpdateSink(&sink, {});
    std::string error;
    ASSERT_TRUE(testing::AnswerChromium(ours, *h, "chromium", &error)) << error;
    ASSERT_TRUE(testing::WaitConnectedWithChromium(ours, *h, "chromium", 20s));
  }

  // Chromium's outbound-rtp record of its video.
  std::optional<json::object> Outbound() {
    auto all = h->call("get_stats", {{"pc", "chromium"}, {"type", "outbound-rtp"}});
    for (const auto& v : all.as_array()) {
      const auto& s = v.as_object();
      if (velmora::e2e::has_text(s, "kind", "video")) return s;
    }
    return std::nullopt;
  }

  RecordingPeer ours;
  scoped_refptr<VideoTrackInterface> track;
  CountingSink sink;
};

TEST_P(ChromiumVideoSendTest, OurSinkGetsThePatternDecoded) {
  const Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Connect(c));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(sink.mutex);
      // Spatial layers come as Chromium's estimate grows, later on a loaded machine: the wait goes on
      // until the full size is the last picture, for at most the deadline.
      const bool full_size_last = sink.last && sink.last->width() == testing::kPatternWidth &&
                                  sink.last->height() == testing::kPatternHeight;
      if (sink.frames >= 40 && sink.counters.size() >= 20 && full_size_last) break;
    }
    std::this_thread::sleep_for(100ms);
  }
  std::unique_lock lock(sink.mutex);
  ASSERT_GE(sink.frames, 40) << c.name;
  EXPECT_GE(sink.counters.size(), 20u) << "frame counters read from our decoded pictures";
  // Spatial layers may start small while the estimate grows; the full size must be among them, and be
  // the last.
  EXPECT_TRUE(sink.sizes.count({testing::kPatternWidth, testing::kPatternHeight}));
  ASSERT_TRUE(sink.last);
  ASSERT_EQ(sink.last->width(), testing::kPatternWidth);
  ASSERT_EQ(sink.last->height(), testing::kPatternHeight);
  for (int bar = 0; bar < 8; ++bar) {
    const testing::PatternRgb want = testing::kPatternBars[bar];
    const testing::PatternRgb got = RgbAt(*sink.last, bar * testing::kPatternBarWidth + 64, 200);
    EXPECT_NEAR(got.r, want.r, 48) << "bar " << bar;
    EXPECT_NEAR(got.g, want.g, 48) << "bar " << bar;
    EXPECT_NEAR(got.b, want.b, 48) << "bar " << bar;
  }
  auto out = Outbound();
  ASSERT_TRUE(out);
  if (std::string(c.name) == "H264") {
    // A disabled track hands on nothing; enabled again, frames flow again.
    lock.unlock();
    track->set_enabled(false);
    std::this_thread::sleep_for(200ms);
    const int before = sink.count();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(sink.count(), before);
    track->set_enabled(true);
    std::this_thread::sleep_for(600ms);
    EXPECT_GT(sink.count(), before + 5);
  }
  if (c.scalability_mode) {
    EXPECT_EQ(out->at("scalabilityMode").as_string(), c.scalability_mode);
  }
}

// A transformer on our receiver sees every reassembled frame before decoding (SSRC, timestamp, mime
// type); what it hands back is decoded; what it keeps is not.
class CountingTransformer : public FrameTransformerInterface {
 public:
  void Transform(std::unique_ptr<TransformableFrameInterface> frame) override {
    std::lock_guard lock(mutex);
    ++frames;
    mime = frame->GetMimeType();
    ssrc = frame->GetSsrc();
    if (pass && callback) callback->OnTransformedFrame(std::move(frame));
  }
  void RegisterTransformedFrameSinkCallback(scoped_refptr<TransformedFrameCallback> c, uint32_t) override {
    std::lock_guard lock(mutex);
    callback = c;
  }
  void UnregisterTransformedFrameSinkCallback(uint32_t) override {
    std::lock_guard lock(mutex);
    callback = nullptr;
  }
  std::mutex mutex;
  int frames = 0;
  std::string mime;
  uint32_t ssrc = 0;
  std::atomic<bool> pass{true};
  scoped_refptr<TransformedFrameCallback> callback;
};

TEST_F(ChromiumVideoSendTest, TheReceiversTransformerSeesEveryFrameBeforeDecoding) {
  auto transformer = make_ref_counted<CountingTransformer>();
  ASSERT_NO_FATAL_FAILURE(Connect(Case{"H264", "video/H264", nullptr}));
  ours.pc->GetTransceivers()[0]->receiver()->SetFrameTransformer(transformer);
  std::this_thread::sleep_for(2s);
  const int decoded = sink.count();
  int seen = 0;
  {
    std::lock_guard lock(transformer->mutex);
    seen = transformer->frames;
    EXPECT_EQ(transformer->mime, "video/H264");
    EXPECT_NE(transformer->ssrc, 0u);
  }
  EXPECT_GE(seen, 20);
  EXPECT_GE(decoded, 20);
  // Kept frames are not decoded.
  transformer->pass = false;
  std::this_thread::sleep_for(300ms);
  const int before = sink.count();
  std::this_thread::sleep_for(1s);
  EXPECT_LE(sink.count(), before + 1);
  std::lock_guard lock(transformer->mutex);
  EXPECT_GE(transformer->frames, seen + 15);
}

// Chromium sends three simulcast layers (our answer takes them all); our track shows one of them, the
// first the offer lists, at its size, and never a frame of another.
TEST_F(ChromiumVideoSendTest, OfSimulcastLayersOurTrackShowsThePickedOne) {
  const json::array layers{json::object{{"rid", "q"}, {"scaleResolutionDownBy", 4}},
                           json::object{{"rid", "h"}, {"scaleResolutionDownBy", 2}},
                           json::object{{"rid", "f"}, {"scaleResolutionDownBy", 1}}};
  ASSERT_NO_FATAL_FAILURE(Connect("video/VP8", "motion", layers));
  // Chromium sends every layer once its estimate allows.
  int sending = 0;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline && (sink.count() < 40 || sending < 3)) {
    std::this_thread::sleep_for(250ms);
    sending = 0;
    auto all = h->call("get_stats", {{"pc", "chromium"}, {"type", "outbound-rtp"}});
    for (const auto& v : all.as_array()) {
      const auto& o = v.as_object();
      if (velmora::e2e::has_text(o, "kind", "video") && o.contains("framesSent") && o.at("framesSent").to_number<double>() > 0)
        ++sending;
    }
  }
  // The pick shows only while other layers arrive beside it: at least two must be sent. All three are
  // not required: on a busy machine Chromium may hold its top layer back for the whole run (its CPU
  // adaptation, or its estimate still short of the three layers' sum; seen on two loaded cores), which
  // says nothing of which layer our track shows.
  EXPECT_GE(sending, 2) << "Chromium sends a single layer only";
  std::lock_guard lock(sink.mutex);
  EXPECT_GE(sink.frames, 40);
  EXPECT_GE(sink.counters.size(), 20u);
  const std::set<std::pair<int, int>> quarter{{testing::kPatternWidth / 4, testing::kPatternHeight / 4}};
  EXPECT_EQ(sink.sizes, quarter);
}

INSTANTIATE_TEST_SUITE_P(Codecs, ChromiumVideoSendTest,
                         ::testing::Values(Case{"H264", "video/H264", nullptr}, Case{"VP8", "video/VP8", nullptr},
                                           Case{"VP9", "video/VP9", nullptr}, Case{"VP9_L3T3", "video/VP9", "L3T3"},
                                           Case{"AV1", "video/AV1", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lumeric
