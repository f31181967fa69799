#include <gtest/gtest.h>

#include <vector>

#include "webrtc/native_video_source.h"

namespace velmora {
namespace {

struct RecordingSink : VideoSink {
  std::vector<NativeVideoFrame> frames;
  void on_frame(const NativeVideoFrame& frame) override { frames.push_back(frame); }
};

TEST(NativeVideoSource, SharesThePixelsAndStampsZeroTimestamps) {
  auto source = NativeVideoSource::create({1024, 576}, true);
  auto sink = std::make_shared<RecordingSink>();
  source->add_sink(sink);
  const int64_t before = wall_clock_us();
  for (int64_t ts : {int64_t{0}, int64_t{1}, int64_t{-5}}) {
    VideoFrame frame{VideoRotation::VideoRotation0, ts, I420Buffer::create(4, 2), std::nullopt};
    source->capture_frame(frame);
    EXPECT_EQ(sink->frames.back().buffer, frame.buffer.native());
  }
  ASSERT_EQ(sink->frames.size(), 3u);
  EXPECT_GE(sink->frames[0].timestamp_us, before);
  EXPECT_LE(sink->frames[0].timestamp_us, wall_clock_us());
  EXPECT_EQ(sink->frames[1].timestamp_us, 1);
  EXPECT_EQ(sink->frames[2].timestamp_us, -5);
  EXPECT_EQ(source->captured_frames(), 3u);
  // A resolution given at creation stays, whatever the frames' size.
  EXPECT_EQ(source->resolution(), (VideoResolution{1024, 576}));
  EXPECT_TRUE(source->is_screencast());
}

TEST(NativeVideoSource, UnsetResolutionIsTakenFromTheFirstFrame) {
  auto source = NativeVideoSource::create({0, 0}, false);
  EXPECT_EQ(source->resolution(), (VideoResolution{0, 0}));
  source->capture_frame({VideoRotation::VideoRotation90, 0, I420Buffer::create(6, 4), std::nullopt});
  source->capture_frame({VideoRotation::VideoRotation0, 0, I420Buffer::create(8, 8), std::nullopt});
  EXPECT_EQ(source->resolution(), (VideoResolution{6, 4}));
}

}  // namespace
}  // namespace velmora
