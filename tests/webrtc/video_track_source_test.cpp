// The glue of the native video source, seen from lumeric's side: what reaches the sinks, in which
// form, and what the packet trailer handler is told.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lumeric/base/environment.h"
#include "lumeric/media/video_frame.h"
#include "lumeric/media/video_source.h"
#include "webrtc/glue/video_track_source.h"

namespace velmora {
namespace {

using velmora_ffi::FrameMetadataRecord;

// Keeps a copy of every delivered frame, so a test can inspect frames after the capture call has
// returned. The buffer pointer checks below rely on such a copy still referring to the delivered
// buffer.
struct Sink : lumeric::VideoSinkInterface<lumeric::VideoFrame> {
  void OnFrame(const lumeric::VideoFrame& frame) override { frames.push_back(frame); }
  std::vector<lumeric::VideoFrame> frames;
};

// Writes both callbacks into one list of strings, which lets a test check their order relative to
// each other as well as their arguments.
struct Handler : velmora_ffi::PacketTrailerHandler {
  void StoreFrameMetadata(int64_t time_us, uint64_t user_timestamp, uint32_t frame_id,
                          const std::vector<uint8_t>& user_data) override {
    // Only the size of the user data is recorded: the bytes {1, 2, 3} show up as a trailing 3.
    calls.push_back("store " + std::to_string(user_timestamp) + " " + std::to_string(frame_id) + " " +
                    std::to_string(user_data.size()));
    times.push_back(time_us);
  }
  void ReportPublishTiming(int32_t stage, uint64_t user_timestamp, uint32_t frame_id) override {
    calls.push_back("timing " + std::to_string(stage) + " " + std::to_string(user_timestamp) + " " + std::to_string(frame_id));
  }
  std::vector<std::string> calls;
  std::vector<int64_t> times;
};

// Stands in for a buffer without readable pixels: ToI420() yields null, so it can only reach a
// sink if nothing on the way tries to convert or scale it.
struct PreEncoded : lumeric::VideoFrameBuffer {
  Type type() const override { return Type::kNative; }
  int width() const override { return 1920; }
  int height() const override { return 1080; }
  lumeric::scoped_refptr<lumeric::I420BufferInterface> ToI420() override { return nullptr; }
};

NativeVideoFrame frame(uint32_t w, uint32_t h, int64_t ts, VideoRotation rotation = VideoRotation::VideoRotation0) {
  return NativeVideoFrame{I420Buffer::create(w, h).native(), rotation, ts};
}

TEST(VideoTrackSourceGlue, FramesReachTheSinksWithoutACopyAndTheFirstSetsTheResolution) {
  // Starting from 0x0 leaves the resolution open: the 16x8 frame sets it, and the later 32x16
  // frame must not change it.
  velmora_ffi::VideoTrackSource source({0, 0}, true);
  EXPECT_TRUE(source.native()->is_screencast());
  EXPECT_EQ(source.native()->state(), lumeric::VideoTrackSourceInterface::kLive);
  EXPECT_FALSE(source.native()->remote());
  EXPECT_EQ(source.native()->needs_denoising(), false);
  Sink sink;
  source.native()->AddOrUpdateSink(&sink, {});
  EXPECT_EQ(source.video_resolution(), (VideoResolution{0, 0}));
  // Held in a variable so that its luma pointer can be compared with the one the sink received.
  const NativeVideoFrame first = frame(16, 8, 1'000'000);
  EXPECT_TRUE(source.on_captured_frame(first));
  EXPECT_TRUE(source.on_captured_frame(frame(32, 16, 1'050'000)));
  EXPECT_EQ(source.video_resolution(), (VideoResolution{16, 8}));
  ASSERT_EQ(sink.frames.size(), 2u);
  const auto* i420 = sink.frames[0].video_frame_buffer()->GetI420();
  ASSERT_NE(i420, nullptr);
  EXPECT_EQ(i420->DataY(), first.buffer->data_y());  // the same pixels
  // Timestamps are moved into the monotonic clock's domain and keep increasing.
  EXPECT_GT(sink.frames[1].timestamp_us(), sink.frames[0].timestamp_us());
  // The frames are stamped 50 ms apart but pushed back to back, so this also checks that a
  // translated timestamp never runs ahead of the current clock.
  EXPECT_LE(sink.frames[1].timestamp_us(), lumeric::TimeMicros());
  // The sink is declared after the source and so destroyed first; it has to be detached before
  // that, as the source was given a raw pointer to it.
  source.native()->RemoveSink(&sink);
}

TEST(VideoTrackSourceGlue, MetadataIsStoredBeforeTheAdaptationAndCapturesReportedOnlyWhenHandedOn) {
  velmora_ffi::VideoTrackSource source({16, 8}, true);
  auto handler = std::make_shared<Handler>();
  source.set_packet_trailer_handler(handler);
  Sink sink;
  lumeric::VideoSinkWants none;
  none.max_framerate_fps = 0;  // the adaptation drops every raw frame
  source.native()->AddOrUpdateSink(&sink, none);
  FrameMetadataRecord metadata{true, 77, 5, {1, 2, 3}};
  // False tells the caller that the frame was dropped. Its metadata has been stored by then, but
  // no timing entry follows.
  EXPECT_FALSE(source.on_captured_frame(frame(16, 8, 1'000'000), metadata));
  EXPECT_EQ(handler->calls, std::vector<std::string>{"store 77 5 3"});
  EXPECT_TRUE(sink.frames.empty());

  // A pre-encoded buffer passes anyway, unadapted.
  auto pre = lumeric::make_ref_counted<PreEncoded>();
  // The zero frame rate is still in force here. The empty metadata leads to no store call, and the
  // capture is reported with zeros for timestamp and id.
  EXPECT_TRUE(source.on_captured_frame(
      lumeric::VideoFrame::Builder().set_video_frame_buffer(pre).set_timestamp_us(1'100'000).build(), {}));
  ASSERT_EQ(sink.frames.size(), 1u);
  // Comparing pointers proves that the 1920x1080 buffer was neither replaced nor scaled, although
  // the source was created with 16x8.
  EXPECT_EQ(sink.frames[0].video_frame_buffer().get(), pre.get());
  EXPECT_EQ(handler->calls.back(), "timing 0 0 0");

  // Every frame wanted again: a frame without metadata reports its capture with zeros.
  source.native()->AddOrUpdateSink(&sink, {});
  // Start from an empty list, so the exact comparison below covers just the next two frames.
  handler->calls.clear();
  EXPECT_TRUE(source.on_captured_frame(frame(16, 8, 1'200'000)));
  EXPECT_TRUE(source.on_captured_frame(frame(16, 8, 1'300'000), FrameMetadataRecord{true, 9, 10, {}}));
  EXPECT_EQ(handler->calls, (std::vector<std::string>{"timing 0 0 0", "store 9 10 0", "timing 0 9 10"}));

  // Without a handler metadata is ignored.
  source.set_packet_trailer_handler(nullptr);
  EXPECT_TRUE(source.on_captured_frame(frame(16, 8, 1'400'000), metadata));
  // Still the three entries from before: the frame is delivered, but neither its metadata nor its
  // capture is reported.
  EXPECT_EQ(handler->calls.size(), 3u);
  // Only the local pointer is left; a reference still held by the source would make this 2.
  EXPECT_EQ(handler.use_count(), 1);  // released by the source
  source.native()->RemoveSink(&sink);
}

TEST(VideoTrackSourceGlue, RotationTravelsAndRotatedSinksGetI420) {
  velmora_ffi::VideoTrackSource source({16, 8}, false);
  Sink sink;
  lumeric::VideoSinkWants rotated;
  // This sink asks for pixels that are already turned, rather than a rotation value to apply
  // itself.
  rotated.rotation_applied = true;
  source.native()->AddOrUpdateSink(&sink, rotated);
  EXPECT_TRUE(source.on_captured_frame(frame(16, 8, 1'000'000, VideoRotation::VideoRotation90)));
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_NE(sink.frames[0].video_frame_buffer()->GetI420(), nullptr);
  source.native()->RemoveSink(&sink);
}

TEST(VideoTrackSourceGlue, FramesLargerThanTheSinksWantAreScaled) {
  velmora_ffi::VideoTrackSource source({64, 32}, false);
  Sink sink;
  lumeric::VideoSinkWants small;
  // The limit is on area, not on the sides: 64x32 has 2048 pixels and 512 are allowed, a quarter,
  // so halving both sides to 32x16 meets it exactly and keeps the 2:1 shape.
  small.max_pixel_count = 32 * 16;
  source.native()->AddOrUpdateSink(&sink, small);
  EXPECT_TRUE(source.on_captured_frame(frame(64, 32, 1'000'000)));
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].width(), 32);
  EXPECT_EQ(sink.frames[0].height(), 16);
  source.native()->RemoveSink(&sink);
}

}  // namespace
}  // namespace velmora
