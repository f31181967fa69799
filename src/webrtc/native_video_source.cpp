#include "webrtc/native_video_source.h"

#include <chrono>
#include <limits>

#include "lumeric/base/fatal.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace velmora_ffi {

VideoTrackSource::InternalSource::InternalSource(velmora::VideoResolution resolution, bool is_screencast)
    : lumeric::AdaptedVideoTrackSource(4), resolution_(resolution), is_screencast_(is_screencast) {}

bool VideoTrackSource::InternalSource::on_captured_frame(const lumeric::VideoFrame& frame) {
  std::lock_guard guard(lock_);
  lumeric::scoped_refptr<lumeric::VideoFrameBuffer> buffer = frame.video_frame_buffer();
  if (resolution_.width == 0 || resolution_.height == 0) {
    resolution_ = {static_cast<uint32_t>(buffer->width()), static_cast<uint32_t>(buffer->height())};
  }
  int out_width = 0, out_height = 0, crop_width = 0, crop_height = 0, crop_x = 0, crop_y = 0;
  if (!AdaptFrame(buffer->width(), buffer->height(), frame.timestamp_us(), &out_width, &out_height, &crop_width,
                  &crop_height, &crop_x, &crop_y)) {
    return false;
  }
  // Only a frame the sinks want smaller (or aligned differently) gets new pixels; any other goes on as
  // the very buffer the caller filled.
  if (out_width != frame.width() || out_height != frame.height()) {
    buffer = buffer->CropAndScale(crop_x, crop_y, crop_width, crop_height, out_width, out_height);
  }
  OnFrame(lumeric::VideoFrame::Builder()
              .set_video_frame_buffer(std::move(buffer))
              .set_rotation(frame.rotation())
              .set_timestamp_us(frame.timestamp_us())
              .build());
  return true;
}

velmora::VideoResolution VideoTrackSource::InternalSource::video_resolution() const {
  std::lock_guard guard(lock_);
  return resolution_;
}

VideoTrackSource::VideoTrackSource(velmora::VideoResolution resolution, bool is_screencast)
    : source_(lumeric::make_ref_counted<InternalSource>(resolution, is_screencast)) {}

}  // namespace velmora_ffi

namespace velmora {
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

void NativeVideoSource::capture_frame(const VideoFrame& frame) {
  const lumeric::VideoFrame native = native_frame(
      frame.buffer, frame.rotation, frame.timestamp_us != 0 ? frame.timestamp_us : runtime::wall_clock_us());
  // Counted before the native side sees the frame, whatever it then does with it.
  captured_frames_->fetch_add(1);
  source_->on_captured_frame(native);
}

}  // namespace velmora
