#include "lumeric/api/video/video_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace lumeric {
namespace {

struct Recorder : VideoSinkInterface<VideoFrame> {
  std::vector<VideoFrame> frames;
  int discarded = 0;
  void OnFrame(const VideoFrame& f) override { frames.push_back(f); }
  void OnDiscardedFrame() override { ++discarded; }
};

VideoFrame Frame(int w, int h, int64_t us, VideoRotation r = kVideoRotation_0) {
  scoped_refptr<I420Buffer> b = I420Buffer::Create(w, h);
  I420Buffer::SetBlack(b.get());
  return VideoFrame::Builder().set_video_frame_buffer(b).set_timestamp_us(us).set_rotation(r).build();
}

// A source as a capturer writes one: adapt, crop and scale when told, hand on.
class TestSource : public AdaptedVideoTrackSource {
 public:
  TestSource() : AdaptedVideoTrackSource(4) {}
  bool Capture(const VideoFrame& in) {
    int ow, oh, cw, ch, cx, cy;
    if (!AdaptFrame(in.width(), in.height(), in.timestamp_us(), &ow, &oh, &cw, &ch, &cx, &cy)) return false;
    VideoFrame out = in;
    if (ow != in.width() || oh != in.height())
      out.set_video_frame_buffer(in.video_frame_buffer()->CropAndScale(cx, cy, cw, ch, ow, oh));
    OnFrame(out);
    return true;
  }
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return true; }
  std::optional<bool> needs_denoising() const override { return false; }
};

TEST(AdaptedVideoTrackSource, OutputIsAlignedToFourByCroppingAndKeepsAspect) {
  auto source = make_ref_counted<TestSource>();
  Recorder sink;
  source->AddOrUpdateSink(&sink, {});
  ASSERT_TRUE(source->Capture(Frame(1022, 575, 1000)));
  EXPECT_EQ(sink.frames.back().width(), 1020);
  EXPECT_EQ(sink.frames.back().height(), 572);

  VideoSinkWants wants;
  wants.max_pixel_count = 1024 * 576 / 4;
  source->AddOrUpdateSink(&sink, wants);  // updates, does not add a second entry
  ASSERT_TRUE(source->Capture(Frame(1024, 576, 200'000)));
  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_EQ(sink.frames.back().width(), 512);
  EXPECT_EQ(sink.frames.back().height(), 288);
}

TEST(AdaptedVideoTrackSource, NoSinkDropsTheFrame) {
  auto source = make_ref_counted<TestSource>();
  EXPECT_FALSE(source->Capture(Frame(64, 64, 0)));
  VideoTrackSourceInterface::Stats stats;
  ASSERT_TRUE(source->GetStats(&stats));
  EXPECT_EQ(stats.input_width, 64);
}

// 30 fps in, the sender's 20 fps limit: two frames of three pass, evenly.
TEST(AdaptedVideoTrackSource, MaxFrameRateDropsFrames) {
  auto source = make_ref_counted<TestSource>();
  Recorder sink;
  source->AddOrUpdateSink(&sink, {});
  source->ProcessConstraints(std::nullopt, 20);
  int kept = 0;
  for (int i = 0; i < 90; ++i) kept += source->Capture(Frame(64, 64, i * 33'333)) ? 1 : 0;
  EXPECT_EQ(kept, 60);
  EXPECT_EQ(sink.discarded, 30);
  // A sink's own lower limit wins.
  VideoSinkWants wants;
  wants.max_framerate_fps = 5;
  source->AddOrUpdateSink(&sink, wants);
  kept = 0;
  for (int i = 0; i < 30; ++i) kept += source->Capture(Frame(64, 64, 4'000'000 + i * 33'333)) ? 1 : 0;
  EXPECT_EQ(kept, 5);
}

// A capturer at the limit's own rate stamps each frame after reading it, so its frames come up to
// a read's time (here 0-20 ms) late on its 50 ms grid, and a slot without a change sends nothing:
// every frame passes. A faster input is still held to the limit.
TEST(AdaptedVideoTrackSource, MaxFrameRateKeepsEveryFrameOfAJitteryInputAtTheLimit) {
  struct Case {
    const char* name;
    std::vector<int64_t> times_us;
    int kept;
  };
  std::vector<int64_t> jittery;
  const int64_t read_ms[] = {14, 2, 9, 20, 3, 2, 13, 0, 19, 1};
  for (int n = 0; n < 40; ++n) {
    if (n != 25) jittery.push_back(10'000'000 + n * 50'000 + read_ms[n % 10] * 1000);
  }
  std::vector<int64_t> faster;  // 22 fps for 2 s
  for (int i = 0; i < 44; ++i) faster.push_back(20'000'000 + i * 1'000'000 / 22);
  const Case cases[] = {{"20 fps with the read's jitter", jittery, 39}, {"22 fps", faster, 40}};
  for (const Case& c : cases) {
    auto source = make_ref_counted<TestSource>();
    Recorder sink;
    VideoSinkWants wants;
    wants.max_framerate_fps = 20;
    source->AddOrUpdateSink(&sink, wants);
    int kept = 0;
    for (int64_t t : c.times_us) kept += source->Capture(Frame(64, 64, t)) ? 1 : 0;
    EXPECT_EQ(kept, c.kept) << c.name;
  }
}

TEST(VideoBroadcaster, RotatesOnlyForSinksThatAskAndCombinesWants) {
  VideoBroadcaster b;
  Recorder plain, upright;
  VideoSinkWants w1, w2;
  w1.max_framerate_fps = 15;
  w2.rotation_applied = true;
  w2.max_pixel_count = 1000;
  w2.resolution_alignment = 4;
  w1.resolution_alignment = 6;
  b.AddOrUpdateSink(&plain, w1);
  b.AddOrUpdateSink(&upright, w2);
  b.OnFrame(Frame(8, 4, 0, kVideoRotation_90));
  EXPECT_EQ(plain.frames[0].width(), 8);
  EXPECT_EQ(plain.frames[0].rotation(), kVideoRotation_90);
  EXPECT_EQ(upright.frames[0].width(), 4);
  EXPECT_EQ(upright.frames[0].height(), 8);
  EXPECT_EQ(upright.frames[0].rotation(), kVideoRotation_0);
  VideoSinkWants all = b.wants();
  EXPECT_TRUE(all.rotation_applied);
  EXPECT_EQ(all.max_pixel_count, 1000);
  EXPECT_EQ(all.max_framerate_fps, 15);
  EXPECT_EQ(all.resolution_alignment, 12);
  b.RemoveSink(&upright);
  EXPECT_FALSE(b.wants().rotation_applied);
}

TEST(TimestampAligner, FollowsTheSystemClockMonotonicallyAndResetsOnJumps) {
  TimestampAligner a;
  // Capture clock 5 s behind, system delivery with jitter.
  const int64_t jitter[] = {0, 4000, 1000, 7000, 2000};
  int64_t prev = 0;
  for (int i = 0; i < 50; ++i) {
    const int64_t cap = i * 50'000;
    const int64_t sys = 5'000'000 + cap + jitter[i % 5];
    const int64_t t = a.TranslateTimestamp(cap, sys);
    EXPECT_LE(t, sys);
    if (i > 0) {
      EXPECT_GE(t - prev, 1000);
    }
    if (i > 20) {
      EXPECT_NEAR(t, std::min(sys, 5'000'000 + cap + 2800), 1500);  // mean offset, never past now
    }
    prev = t;
  }
  // The capture clock jumps back by an hour: results stay near the system time.
  const int64_t t = a.TranslateTimestamp(-3'600'000'000, 5'000'000 + 50 * 50'000);
  EXPECT_NEAR(t, 5'000'000 + 50 * 50'000, 2000);
}

}  // namespace
}  // namespace lumeric
