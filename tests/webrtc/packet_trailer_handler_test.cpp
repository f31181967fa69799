// The safe handler and the video source feeding it: metadata stored per captured frame and found again
// by the encoded frame's capture time, stage-0 reports, and the safe form of the reports.
#include "webrtc/native/packet_trailer_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "webrtc/glue/packet_trailer_handler.h"
#include "webrtc/native_video_source.h"

namespace velmora::webrtc {
namespace {

struct Recorder : PublishTimingObserver, SubscribeTimingObserver {
  std::vector<TrailerTimingReport> publish, subscribe;
  void on_publish_timing(const TrailerTimingReport& r) override { publish.push_back(r); }
  void on_subscribe_timing(const TrailerTimingReport& r) override { subscribe.push_back(r); }
};

struct Sink : lumeric::TransformedFrameCallback {
  std::vector<std::vector<uint8_t>> data;
  void OnTransformedFrame(std::unique_ptr<lumeric::TransformableFrameInterface> frame) override {
    data.emplace_back(frame->GetData().begin(), frame->GetData().end());
  }
};

// The encoder pipeline's place: the source's adaptation lets frames through only while a sink wants them.
// The times it records are the aligned ones the metadata is stored under.
struct FrameSink : lumeric::VideoSinkInterface<lumeric::VideoFrame> {
  std::vector<int64_t> times;
  void OnFrame(const lumeric::VideoFrame& frame) override { times.push_back(frame.timestamp_us()); }
};

std::shared_ptr<velmora_ffi::PacketTrailerHandler> SendHandler() {
  return std::make_shared<velmora_ffi::PacketTrailerHandler>(
      nullptr, velmora_ffi::PacketTrailerTransformer::Create(velmora_ffi::PacketTrailerTransformer::kSend), nullptr,
      nullptr);
}

TEST(PacketTrailerHandler, ReportsInTheSafeForm) {
  const velmora_ffi::TrailerTimingReport in[] = {{0, 10, 5, 7}, {1, 11, 0, 0}, {2, 12, 1, 1}, {9, 13, 2, 3}};
  const TrailerTimingReport out[] = {{TrailerTimingStage::Stage0, 10, 5, 7},
                                     {TrailerTimingStage::Stage1, 11, 0, std::nullopt},
                                     {TrailerTimingStage::Stage2, 12, 1, 1},
                                     {TrailerTimingStage::Stage2, 13, 2, 3}};
  for (size_t i = 0; i < std::size(in); ++i) EXPECT_EQ(trailer_timing_report_from_native(in[i]), out[i]);
}

TEST(PacketTrailerHandler, VideoSourceStoresMetadataThatTheEncodedFrameFindsAgain) {
  auto native = SendHandler();
  PacketTrailerHandler handler(native);
  auto recorder = std::make_shared<Recorder>();
  handler.set_publish_timing_observer(recorder);
  auto sink = lumeric::make_ref_counted<Sink>();
  native->transformer()->RegisterTransformedFrameCallback(sink);

  auto source = NativeVideoSource::create({64, 48}, true);
  FrameSink frames;
  source->native_source()->AddOrUpdateSink(&frames, {});
  // Before a handler is attached, metadata is ignored.
  source->capture_frame({VideoRotation::VideoRotation0, 1'000'000, I420Buffer::create(64, 48),
                         FrameMetadata{1, 1, std::nullopt}});
  source->set_packet_trailer_handler(handler);
  // The source aligns capture times to the monotonic clock and never past it, and the metadata is
  // kept per millisecond: the frames must lie at least a millisecond apart in real time, as captures do.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  source->capture_frame({VideoRotation::VideoRotation0, 2'000'123, I420Buffer::create(64, 48),
                         FrameMetadata{5, 7, std::vector<uint8_t>{'x'}}});
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  source->capture_frame({VideoRotation::VideoRotation0, 3'000'000, I420Buffer::create(64, 48), std::nullopt});
  ASSERT_EQ(recorder->publish.size(), 2u);
  EXPECT_EQ(recorder->publish[0].stage, TrailerTimingStage::Stage0);
  EXPECT_EQ(recorder->publish[0].user_timestamp, 5u);
  EXPECT_EQ(recorder->publish[0].frame_id, 7u);
  EXPECT_EQ(recorder->publish[1].user_timestamp, 0u);  // a frame without metadata is still reported
  EXPECT_EQ(recorder->publish[1].frame_id, std::nullopt);
  EXPECT_EQ(native->transformer()->stored_frames(), 1u);

  const std::vector<uint8_t> payload = {1, 2, 3};
  ASSERT_EQ(frames.times.size(), 3u);
  for (int64_t capture : frames.times)
    native->transformer()->Transform(
        std::make_unique<lumeric::TransformableVideoFrame>(payload, 1, 0, "video/H264", capture, false));
  ASSERT_EQ(sink->data.size(), 3u);
  EXPECT_EQ(sink->data[0], payload);
  const auto found = velmora_ffi::ExtractTrailer(sink->data[1], false);
  EXPECT_EQ(found.metadata, (velmora_ffi::PacketTrailerMetadata{5, 7, {'x'}}));
  EXPECT_EQ(sink->data[2], payload);

  // Disabled: nothing appended, while the reports go on; without an observer they stop.
  handler.set_enabled(false);
  native->transformer()->Transform(
      std::make_unique<lumeric::TransformableVideoFrame>(payload, 1, 0, "video/H264", frames.times[1], false));
  EXPECT_EQ(sink->data[3], payload);
  const size_t reports = recorder->publish.size();
  EXPECT_EQ(reports, 2u + 3 * 2 + 2);
  handler.set_publish_timing_observer(nullptr);
  source->capture_frame({VideoRotation::VideoRotation0, 4'000'000, I420Buffer::create(64, 48), std::nullopt});
  EXPECT_EQ(recorder->publish.size(), reports);
  EXPECT_TRUE(recorder.use_count() == 1);
  source->native_source()->RemoveSink(&frames);
}

TEST(PacketTrailerHandler, SubscribeObserverSeesTheReceivedValues) {
  auto native = std::make_shared<velmora_ffi::PacketTrailerHandler>(
      nullptr, velmora_ffi::PacketTrailerTransformer::Create(velmora_ffi::PacketTrailerTransformer::kReceive), nullptr,
      nullptr);
  PacketTrailerHandler handler(native);
  auto recorder = std::make_shared<Recorder>();
  handler.set_subscribe_timing_observer(recorder);
  auto sink = lumeric::make_ref_counted<Sink>();
  native->transformer()->RegisterTransformedFrameCallback(sink);
  native->transformer()->Transform(std::make_unique<lumeric::TransformableVideoFrame>(
      velmora_ffi::AppendTrailer(std::vector<uint8_t>{9}, {5, 7, {}}, false), 1, 0, "video/VP8", 0, false));
  EXPECT_EQ(sink->data.at(0), std::vector<uint8_t>{9});
  ASSERT_EQ(recorder->subscribe.size(), 2u);
  EXPECT_EQ(recorder->subscribe[1].stage, TrailerTimingStage::Stage1);
  EXPECT_EQ(recorder->subscribe[1].frame_id, 7u);
  handler.set_subscribe_timing_observer(nullptr);
  EXPECT_TRUE(recorder.use_count() == 1);
}

}  // namespace
}  // namespace velmora::webrtc
