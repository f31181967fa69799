#include <gtest/gtest.h>

#include <vector>

#include "runtime/task.h"
#include "runtime/time.h"
#include "webrtc/native_video_source.h"

namespace velmora {
namespace {

// A library sink, as the encoder pipeline is one.
struct RecordingSink : lumeric::VideoSinkInterface<lumeric::VideoFrame> {
  std::vector<lumeric::VideoFrame> frames;
  std::vector<runtime::Instant> at;
  void OnFrame(const lumeric::VideoFrame& frame) override {
    frames.push_back(frame);
    at.push_back(runtime::Instant::now());
  }
  const lumeric::I420BufferInterface& i420(size_t i) const { return *frames.at(i).video_frame_buffer()->GetI420(); }
};

// Attaches the sink for the life of the guard.
struct Attached {
  Attached(const NativeVideoSource& source, RecordingSink& sink, lumeric::VideoSinkWants wants = {})
      : native(source.native_source()), sink(&sink) {
    native->AddOrUpdateSink(&sink, wants);
  }
  ~Attached() { native->RemoveSink(sink); }
  lumeric::scoped_refptr<lumeric::VideoTrackSourceInterface> native;
  RecordingSink* sink;
};

TEST(NativeVideoSource, SharesThePixelsAndStampsZeroTimestamps) {
  auto source = NativeVideoSource::create({1024, 576}, true);
  RecordingSink sink;
  Attached attached(*source, sink);
  EXPECT_TRUE(attached.native->is_screencast());
  EXPECT_EQ(attached.native->state(), lumeric::VideoTrackSourceInterface::kLive);
  EXPECT_FALSE(attached.native->remote());
  const int64_t before = runtime::wall_clock_us();
  for (int64_t ts : {int64_t{0}, int64_t{1}, int64_t{-5}}) {
    VideoFrame frame{VideoRotation::VideoRotation90, ts, I420Buffer::create(8, 4), std::nullopt};
    source->capture_frame(frame);
    // The library frame carries the caller's buffer itself.
    EXPECT_EQ(sink.frames.back().video_frame_buffer().get(), frame.buffer.native().get());
    EXPECT_EQ(sink.frames.back().rotation(), lumeric::kVideoRotation_90);
  }
  ASSERT_EQ(sink.frames.size(), 3u);
  EXPECT_GE(sink.frames[0].timestamp_us(), before);
  EXPECT_LE(sink.frames[0].timestamp_us(), runtime::wall_clock_us());
  EXPECT_EQ(sink.frames[1].timestamp_us(), 1);
  EXPECT_EQ(sink.frames[2].timestamp_us(), -5);
  EXPECT_EQ(source->captured_frames(), 3u);
  // A resolution given at creation stays, whatever the frames' size.
  EXPECT_EQ(source->resolution(), (VideoResolution{1024, 576}));
  EXPECT_TRUE(source->is_screencast());
}

TEST(NativeVideoSource, UnsetResolutionIsTakenFromTheFirstFrame) {
  auto source = NativeVideoSource::create({0, 0}, false);
  EXPECT_EQ(source->resolution(), (VideoResolution{0, 0}));
  // No sink yet: the frames are dropped, but the first one still sets the resolution, and both count.
  source->capture_frame({VideoRotation::VideoRotation90, 0, I420Buffer::create(6, 4), std::nullopt});
  source->capture_frame({VideoRotation::VideoRotation0, 0, I420Buffer::create(8, 8), std::nullopt});
  EXPECT_EQ(source->resolution(), (VideoResolution{6, 4}));
  EXPECT_EQ(source->captured_frames(), 2u);
  EXPECT_FALSE(source->native_source()->is_screencast());
}

TEST(NativeVideoSource, TheSinksWantsDecideTheSize) {
  auto source = NativeVideoSource::create({0, 0}, true);
  RecordingSink sink;
  lumeric::VideoSinkWants wants;
  wants.max_pixel_count = 320 * 180;
  Attached attached(*source, sink, wants);
  I420Buffer big = I420Buffer::create_black(640, 360, 640, 320, 320);
  source->capture_frame({VideoRotation::VideoRotation0, 0, std::move(big), std::nullopt});
  // Too large for the sink: a scaled copy, aligned to 4.
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].width(), 320);
  EXPECT_EQ(sink.frames[0].height(), 180);
  EXPECT_EQ(sink.i420(0).DataU()[0], 128);
  // A size that is not a multiple of 4 is cropped to one.
  source->capture_frame({VideoRotation::VideoRotation0, 0, I420Buffer::create_black(6, 6, 6, 3, 3), std::nullopt});
  ASSERT_EQ(sink.frames.size(), 2u);
  EXPECT_EQ(sink.frames[1].width(), 4);
  EXPECT_EQ(sink.frames[1].height(), 4);
}

TEST(NativeVideoSource, PlaceholderFramesUntilTheFirstCapture) {
  using namespace std::chrono_literals;
  auto rt = runtime::Runtime::Builder::current_thread().start_paused(true).build();
  ASSERT_TRUE(rt.ok()) << rt.error;
  RecordingSink sink;
  rt.runtime->block_on([](RecordingSink* sink) -> runtime::Task<void> {
    auto source = NativeVideoSource::create({8, 4}, true, true);
    Attached attached(*source, *sink);
    const auto t0 = runtime::Instant::now();
    co_await runtime::sleep(350ms);
    // The tick due at once has come and gone before a sink could be attached; then one every 100 ms.
    EXPECT_EQ(sink->at, (std::vector<runtime::Instant>{t0 + 100ms, t0 + 200ms, t0 + 300ms}));
    for (size_t i = 0; i < sink->frames.size(); ++i) {
      EXPECT_EQ(sink->frames[i].video_frame_buffer(), sink->frames[0].video_frame_buffer());  // one black buffer
      EXPECT_EQ(sink->i420(i).width(), 8);
      EXPECT_EQ(sink->i420(i).StrideU(), 4);
      EXPECT_EQ(sink->i420(i).DataY()[0], 0);
      EXPECT_EQ(sink->i420(i).DataV()[0], 128);
      EXPECT_GT(sink->frames[i].timestamp_us(), 0);
    }
    source->capture_frame({VideoRotation::VideoRotation0, 7, I420Buffer::create(8, 4), std::nullopt});
    co_await runtime::sleep(1s);
    EXPECT_EQ(sink->frames.size(), 4u);  // the real frame only: the next tick ends the placeholder
    EXPECT_EQ(sink->frames.back().timestamp_us(), 7);
  }(&sink));
}

}  // namespace
}  // namespace velmora
