#include "webrtc/native_video_source.h"

#include <chrono>
#include <limits>

#include "lumeric/base/environment.h"
#include "lumeric/base/fatal.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "webrtc/glue/encoded_video_frame_buffer.h"
#include "webrtc/glue/packet_trailer_handler.h"

namespace velmora_ffi {

VideoTrackSource::InternalSource::InternalSource(velmora::webrtc::VideoResolution resolution,
                                                 bool is_screencast)
    : lumeric::AdaptedVideoTrackSource(4), resolution_(resolution), is_screencast_(is_screencast) {}

bool VideoTrackSource::InternalSource::on_captured_frame(const lumeric::VideoFrame& frame,
                                                         const velmora::webrtc::FrameMetadata* metadata) {
  std::lock_guard guard(lock_);
  // Capture times (the wall clock's, or the producer's own) move into the monotonic domain the
  // library's pipeline and the trailer's lookup work in; every later step uses the aligned time.
  const int64_t aligned = aligner_.TranslateTimestamp(frame.timestamp_us(), lumeric::TimeMicros());
  const uint64_t user_timestamp = metadata ? metadata->user_timestamp.value_or(0) : 0;
  const uint32_t frame_id = metadata ? metadata->frame_id.value_or(0) : 0;
  // Stored before anything decides about the frame, so that a dropped frame's metadata is kept too.
  if (metadata && trailer_handler_) {
    static const std::vector<uint8_t> kNone;
    trailer_handler_->StoreFrameMetadata(aligned, user_timestamp, frame_id,
                                         metadata->user_data ? *metadata->user_data : kNone);
  }
  lumeric::scoped_refptr<lumeric::VideoFrameBuffer> buffer = frame.video_frame_buffer();
  if (!buffer) return false;
  if (resolution_.width == 0 || resolution_.height == 0) {
    resolution_ = {static_cast<uint32_t>(buffer->width()), static_cast<uint32_t>(buffer->height())};
  }
  const lumeric::VideoRotation rotation = frame.rotation();
  auto hand_on = [&](lumeric::scoped_refptr<lumeric::VideoFrameBuffer> out) {
    if (trailer_handler_) trailer_handler_->ReportPublishTiming(kTrailerStage0, user_timestamp, frame_id);
    OnFrame(lumeric::VideoFrame::Builder()
                .set_video_frame_buffer(std::move(out))
                .set_rotation(rotation)
                .set_timestamp_us(aligned)
                .build());
    return true;
  };
  // A pre-encoded frame is never adapted: not dropped, cropped, scaled or converted, whatever the sinks
  // ask (later frames depend on it).
  if (buffer->type() == lumeric::VideoFrameBuffer::Type::kNative &&
      dynamic_cast<velmora::webrtc::EncodedVideoFrameBuffer*>(buffer.get()) != nullptr) {
    return hand_on(std::move(buffer));
  }
  int out_width = 0, out_height = 0, crop_width = 0, crop_height = 0, crop_x = 0, crop_y = 0;
  if (!AdaptFrame(buffer->width(), buffer->height(), aligned, &out_width, &out_height, &crop_width,
                  &crop_height, &crop_x, &crop_y)) {
    return false;
  }
  // Only a frame the sinks want smaller (or aligned differently) gets new pixels; any other goes on as
  // the very buffer the caller filled.
  if (out_width != frame.width() || out_height != frame.height()) {
    buffer = buffer->CropAndScale(crop_x, crop_y, crop_width, crop_height, out_width, out_height);
    if (!buffer) return false;  // a native buffer without pixels to scale
  }
  // A sink that wants upright frames gets them turned by the broadcaster, which turns I420 pictures
  // only; the rotation value travels on unchanged.
  if (apply_rotation() && rotation != lumeric::kVideoRotation_0) {
    if (lumeric::scoped_refptr<lumeric::I420BufferInterface> i420 = buffer->ToI420()) buffer = std::move(i420);
  }
  return hand_on(std::move(buffer));
}

void VideoTrackSource::InternalSource::set_packet_trailer_handler(
    std::shared_ptr<velmora_ffi::PacketTrailerHandler> handler) {
  std::lock_guard guard(lock_);
  trailer_handler_ = std::move(handler);
}

velmora::webrtc::VideoResolution VideoTrackSource::InternalSource::video_resolution() const {
  std::lock_guard guard(lock_);
  return resolution_;
}

VideoTrackSource::VideoTrackSource(velmora::webrtc::VideoResolution resolution, bool is_screencast)
    : source_(lumeric::make_ref_counted<InternalSource>(resolution, is_screencast)) {}

}  // namespace velmora_ffi

namespace velmora::webrtc {
namespace {

lumeric::VideoFrame native_frame(const I420Buffer& buffer, VideoRotation rotation, int64_t timestamp_us) {
  return lumeric::VideoFrame::Builder()
      .set_video_frame_buffer(buffer.native())
      .set_rotation(static_cast<lumeric::VideoRotation>(rotation))
      .set_timestamp_us(timestamp_us)
      .build();
}

}  // namespace

struct PlaceholderFrames {
  // Keeps a new source fed with black frames until the first real one: a 100 ms grid whose first tick
  // is due at once; missed ticks come back to back. Ends at the first tick that sees a captured frame.
  static runtime::Task<void> run(std::shared_ptr<NativeVideoSource> source,
                                 std::shared_ptr<std::atomic<uint64_t>> captured, I420Buffer black) {
    runtime::Interval ticker(std::chrono::milliseconds(100), runtime::MissedTickBehavior::Burst);
    for (;;) {
      co_await ticker.tick();
      if (captured->load() != 0) co_return;
      source->source_->on_captured_frame(native_frame(black, VideoRotation::VideoRotation0, runtime::wall_clock_us()));
    }
  }
};

std::shared_ptr<NativeVideoSource> NativeVideoSource::create(VideoResolution resolution, bool is_screencast,
                                                             bool placeholder) {
  auto source = std::make_shared<NativeVideoSource>(resolution, is_screencast);
  if (placeholder) {
    constexpr uint32_t kMax = std::numeric_limits<int32_t>::max();
    if (resolution.width > kMax || resolution.height > kMax) lumeric::Fatal("video source size above 2^31 - 1");
    const uint32_t chroma = (resolution.width + 1) / 2;
    I420Buffer black = I420Buffer::create_black(resolution.width, resolution.height, resolution.width, chroma, chroma);
    runtime::spawn_detached(PlaceholderFrames::run(source, source->captured_frames_, std::move(black)));
  }
  return source;
}

lumeric::VideoFrame native_video_frame(const VideoFrame& frame) {
  return native_frame(frame.buffer, frame.rotation,
                      frame.timestamp_us != 0 ? frame.timestamp_us : runtime::wall_clock_us());
}

void NativeVideoSource::capture_frame(const VideoFrame& frame) {
  const lumeric::VideoFrame native = native_video_frame(frame);
  // Counted before the native side sees the frame, whatever it then does with it.
  captured_frames_->fetch_add(1);
  source_->on_captured_frame(native, frame.frame_metadata ? &*frame.frame_metadata : nullptr);
}

void NativeVideoSource::set_packet_trailer_handler(const PacketTrailerHandler& handler) {
  source_->get()->set_packet_trailer_handler(handler.native());
}

}  // namespace velmora::webrtc
