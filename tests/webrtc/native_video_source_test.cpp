#include <gtest/gtest.h>

#include <vector>

#include "lumeric/base/environment.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "webrtc/glue/encoded_video_frame_buffer.h"
#include "webrtc/glue/packet_trailer_handler.h"
#include "webrtc/native/packet_trailer_handler.h"
#include "webrtc/native_video_source.h"

namespace velmora::webrtc {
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

TEST(NativeVideoSource, ACaptureIsTheCallersBufferWithItsRotationAndAWallClockStampForZero) {
  struct Case {
    int64_t timestamp_us;
    VideoRotation rotation;
  };
  for (const Case& c : {Case{0, VideoRotation::VideoRotation90}, Case{1, VideoRotation::VideoRotation0},
                        Case{-5, VideoRotation::VideoRotation270}}) {
    SCOPED_TRACE(c.timestamp_us);
    const VideoFrame frame{c.rotation, c.timestamp_us, I420Buffer::create(8, 4), std::nullopt};
    const int64_t before = runtime::wall_clock_us();
    const lumeric::VideoFrame native = native_video_frame(frame);
    EXPECT_EQ(native.video_frame_buffer().get(), frame.buffer.native().get());
    EXPECT_EQ(static_cast<int>(native.rotation()), static_cast<int>(c.rotation));
    if (c.timestamp_us == 0) {
      EXPECT_GE(native.timestamp_us(), before);
      EXPECT_LE(native.timestamp_us(), runtime::wall_clock_us());
    } else {
      EXPECT_EQ(native.timestamp_us(), c.timestamp_us);
    }
  }
}

TEST(NativeVideoSource, SharesThePixelsAndAlignsCaptureTimesToTheMonotonicClock) {
  auto source = NativeVideoSource::create({1024, 576}, true);
  RecordingSink sink;
  Attached attached(*source, sink);
  EXPECT_TRUE(attached.native->is_screencast());
  EXPECT_EQ(attached.native->state(), lumeric::VideoTrackSourceInterface::kLive);
  EXPECT_FALSE(attached.native->remote());
  EXPECT_EQ(attached.native->needs_denoising(), false);
  const int64_t before = lumeric::TimeMicros();
  for (int64_t ts : {int64_t{0}, int64_t{1}, int64_t{-5}, int64_t{1}}) {
    VideoFrame frame{VideoRotation::VideoRotation90, ts, I420Buffer::create(8, 4), std::nullopt};
    source->capture_frame(frame);
    // The library frame carries the caller's buffer itself, unturned.
    EXPECT_EQ(sink.frames.back().video_frame_buffer().get(), frame.buffer.native().get());
    EXPECT_EQ(sink.frames.back().rotation(), lumeric::kVideoRotation_90);
  }
  ASSERT_EQ(sink.frames.size(), 4u);
  // Wall-clock, tiny, negative and repeated capture times all land in the monotonic clock's domain,
  // in order and never in its future.
  const int64_t after = lumeric::TimeMicros();
  for (size_t i = 0; i < sink.frames.size(); ++i) {
    EXPECT_GE(sink.frames[i].timestamp_us(), before) << i;
    EXPECT_LE(sink.frames[i].timestamp_us(), after) << i;
    if (i > 0) {
      EXPECT_GE(sink.frames[i].timestamp_us(), sink.frames[i - 1].timestamp_us()) << i;
    }
  }
  EXPECT_EQ(source->captured_frames(), 4u);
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

// A native buffer that is not a pre-encoded one (a texture, say) that can give an I420 form.
struct Texture : lumeric::VideoFrameBuffer {
  explicit Texture(lumeric::scoped_refptr<lumeric::I420Buffer> pixels) : pixels(std::move(pixels)) {}
  Type type() const override { return Type::kNative; }
  int width() const override { return pixels->width(); }
  int height() const override { return pixels->height(); }
  lumeric::scoped_refptr<lumeric::I420BufferInterface> ToI420() override { return pixels; }
  const lumeric::scoped_refptr<lumeric::I420Buffer> pixels;
};

lumeric::VideoFrame frame_of(lumeric::scoped_refptr<lumeric::VideoFrameBuffer> buffer,
                             lumeric::VideoRotation rotation = lumeric::kVideoRotation_0) {
  return lumeric::VideoFrame::Builder()
      .set_video_frame_buffer(std::move(buffer))
      .set_rotation(rotation)
      .set_timestamp_us(runtime::wall_clock_us())
      .build();
}

struct Recorder : PublishTimingObserver {
  std::vector<TrailerTimingReport> publish;
  void on_publish_timing(const TrailerTimingReport& r) override { publish.push_back(r); }
};

TEST(NativeVideoSource, PreEncodedFramesPassUnadaptedAndMetadataIsStoredBeforeTheAdaptationDecides) {
  velmora_ffi::VideoTrackSource glue({0, 0}, true);
  auto trailer = std::make_shared<velmora_ffi::PacketTrailerHandler>(
      nullptr, velmora_ffi::PacketTrailerTransformer::Create(velmora_ffi::PacketTrailerTransformer::kSend), nullptr,
      nullptr);
  PacketTrailerHandler handler(trailer);
  auto recorder = std::make_shared<Recorder>();
  handler.set_publish_timing_observer(recorder);
  glue.get()->set_packet_trailer_handler(trailer);
  RecordingSink sink;
  // A sink that takes no frame at all, wants them tiny and upright: raw frames are dropped.
  lumeric::VideoSinkWants wants;
  wants.max_framerate_fps = 0;
  wants.max_pixel_count = 16 * 16;
  wants.rotation_applied = true;
  glue.get()->AddOrUpdateSink(&sink, wants);

  const FrameMetadata metadata{5, 7, std::vector<uint8_t>{'x'}};
  EXPECT_FALSE(glue.on_captured_frame(frame_of(I420Buffer::create(64, 48).native()), &metadata));
  EXPECT_FALSE(glue.on_captured_frame(
      frame_of(lumeric::make_ref_counted<Texture>(lumeric::I420Buffer::Create(64, 48))), &metadata));
  // The dropped frames' metadata is kept (one per millisecond of capture time); neither was reported.
  EXPECT_GE(trailer->transformer()->stored_frames(), 1u);
  EXPECT_TRUE(recorder->publish.empty());
  EXPECT_EQ(glue.video_resolution(), (VideoResolution{64, 48}));  // set by the first frame, dropped or not

  const auto encoded = EncodedVideoFrameBuffer::Create(
      1920, 1080, EncodedVideoCodec::H264, EncodedFrameType::Key,
      lumeric::EncodedImageBuffer::Create({0, 0, 0, 1, 0x65, 0x88}));
  const int64_t before = lumeric::TimeMicros();
  EXPECT_TRUE(glue.on_captured_frame(frame_of(encoded, lumeric::kVideoRotation_90), nullptr));
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(sink.frames[0].video_frame_buffer().get(), encoded.get());  // not scaled, cropped or converted
  EXPECT_EQ(sink.frames[0].rotation(), lumeric::kVideoRotation_90);
  EXPECT_GE(sink.frames[0].timestamp_us(), before);
  EXPECT_LE(sink.frames[0].timestamp_us(), lumeric::TimeMicros());
  // Reported as captured, without metadata: user timestamp 0, no frame id.
  ASSERT_EQ(recorder->publish.size(), 1u);
  EXPECT_EQ(recorder->publish[0].stage, TrailerTimingStage::Stage0);
  EXPECT_EQ(recorder->publish[0].user_timestamp, 0u);
  EXPECT_EQ(recorder->publish[0].frame_id, std::nullopt);
  glue.get()->RemoveSink(&sink);
}

TEST(NativeVideoSource, ARotatedFrameGoesOnAsI420OnlyWhileASinkWantsFramesUpright) {
  velmora_ffi::VideoTrackSource glue({8, 4}, false);
  const auto pixels = lumeric::I420Buffer::Create(8, 4);
  const auto texture = lumeric::make_ref_counted<Texture>(pixels);
  RecordingSink as_is, upright;
  glue.get()->AddOrUpdateSink(&as_is, {});
  EXPECT_TRUE(glue.on_captured_frame(frame_of(texture, lumeric::kVideoRotation_90)));
  EXPECT_EQ(as_is.frames.back().video_frame_buffer().get(), texture.get());

  lumeric::VideoSinkWants turned;
  turned.rotation_applied = true;
  glue.get()->AddOrUpdateSink(&upright, turned);
  EXPECT_TRUE(glue.on_captured_frame(frame_of(texture, lumeric::kVideoRotation_90)));
  // The frame went on as the texture's I420 form with its rotation; the library turned it only for the
  // sink that asked.
  EXPECT_EQ(as_is.frames.back().video_frame_buffer().get(), pixels.get());
  EXPECT_EQ(as_is.frames.back().rotation(), lumeric::kVideoRotation_90);
  ASSERT_EQ(upright.frames.size(), 1u);
  EXPECT_EQ(upright.frames[0].rotation(), lumeric::kVideoRotation_0);
  EXPECT_EQ(upright.frames[0].width(), 4);
  EXPECT_EQ(upright.frames[0].height(), 8);
  // An unrotated frame needs no conversion.
  EXPECT_TRUE(glue.on_captured_frame(frame_of(texture)));
  EXPECT_EQ(as_is.frames.back().video_frame_buffer().get(), texture.get());
  glue.get()->RemoveSink(&upright);
  glue.get()->RemoveSink(&as_is);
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
    I420Buffer real = I420Buffer::create(8, 4);
    const lumeric::VideoFrameBuffer* pixels = real.native().get();
    source->capture_frame({VideoRotation::VideoRotation0, 7, std::move(real), std::nullopt});
    co_await runtime::sleep(1s);
    EXPECT_EQ(sink->frames.size(), 4u);  // the real frame only: the next tick ends the placeholder
    EXPECT_EQ(sink->frames.back().video_frame_buffer().get(), pixels);
  }(&sink));
}

}  // namespace
}  // namespace velmora::webrtc
