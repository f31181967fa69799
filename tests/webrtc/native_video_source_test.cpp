#include <gtest/gtest.h>

#include <vector>

#include "runtime/task.h"
#include "runtime/time.h"
#include "webrtc/native_video_source.h"

namespace velmora {
namespace {

struct RecordingSink : VideoSink {
  std::vector<NativeVideoFrame> frames;
  std::vector<runtime::Instant> at;
  void on_frame(const NativeVideoFrame& frame) override {
    frames.push_back(frame);
    at.push_back(runtime::Instant::now());
  }
};

TEST(NativeVideoSource, SharesThePixelsAndStampsZeroTimestamps) {
  auto source = NativeVideoSource::create({1024, 576}, true);
  auto sink = std::make_shared<RecordingSink>();
  source->add_sink(sink);
  const int64_t before = runtime::wall_clock_us();
  for (int64_t ts : {int64_t{0}, int64_t{1}, int64_t{-5}}) {
    VideoFrame frame{VideoRotation::VideoRotation0, ts, I420Buffer::create(4, 2), std::nullopt};
    source->capture_frame(frame);
    EXPECT_EQ(sink->frames.back().buffer, frame.buffer.native());
  }
  ASSERT_EQ(sink->frames.size(), 3u);
  EXPECT_GE(sink->frames[0].timestamp_us, before);
  EXPECT_LE(sink->frames[0].timestamp_us, runtime::wall_clock_us());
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

TEST(NativeVideoSource, PlaceholderFramesUntilTheFirstCapture) {
  using namespace std::chrono_literals;
  auto rt = runtime::Runtime::Builder::current_thread().start_paused(true).build();
  ASSERT_TRUE(rt.ok()) << rt.error;
  auto sink = std::make_shared<RecordingSink>();
  rt.runtime->block_on([](std::shared_ptr<RecordingSink> sink) -> runtime::Task<void> {
    auto source = NativeVideoSource::create({6, 4}, true, true);
    source->add_sink(sink);
    const auto t0 = runtime::Instant::now();
    co_await runtime::sleep(350ms);
    // The tick due at once has come and gone before a sink could be attached; then one every 100 ms.
    EXPECT_EQ(sink->at, (std::vector<runtime::Instant>{t0 + 100ms, t0 + 200ms, t0 + 300ms}));
    for (const auto& f : sink->frames) {
      EXPECT_EQ(f.buffer, sink->frames[0].buffer);  // one black buffer for all
      EXPECT_EQ(f.buffer->width(), 6);
      EXPECT_EQ(f.buffer->stride_u(), 3);
      EXPECT_EQ(f.buffer->data_y()[0], 0);
      EXPECT_EQ(f.buffer->data_v()[0], 128);
      EXPECT_GT(f.timestamp_us, 0);
    }
    source->capture_frame({VideoRotation::VideoRotation0, 7, I420Buffer::create(6, 4), std::nullopt});
    co_await runtime::sleep(1s);
    EXPECT_EQ(sink->frames.size(), 4u);  // the real frame only: the next tick ends the placeholder
    EXPECT_EQ(sink->frames.back().timestamp_us, 7);
  }(sink));
}

}  // namespace
}  // namespace velmora
