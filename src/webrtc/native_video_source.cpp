#include "webrtc/native_video_source.h"

#include <chrono>
#include <limits>

#include "runtime/task.h"
#include "runtime/time.h"
#include "webrtc/fatal.h"
#include "webrtc/glue/packet_trailer_handler.h"

namespace velmora {

struct PlaceholderFrames {
  // Keeps a new source fed with black frames until the first real one: a 100 ms grid whose first tick
  // is due at once; missed ticks come back to back. Ends at the first tick that sees a captured frame.
  static runtime::Task<void> run(std::shared_ptr<NativeVideoSource> source,
                                 std::shared_ptr<std::atomic<uint64_t>> captured, I420Buffer black) {
    runtime::Interval ticker(std::chrono::milliseconds(100), runtime::MissedTickBehavior::Burst);
    for (;;) {
      co_await ticker.tick();
      if (captured->load() != 0) co_return;
      source->on_captured_frame(NativeVideoFrame{black.native(), VideoRotation::VideoRotation0, runtime::wall_clock_us()},
                                nullptr);
    }
  }
};

std::shared_ptr<NativeVideoSource> NativeVideoSource::create(VideoResolution resolution, bool is_screencast,
                                                             bool placeholder) {
  auto source = std::make_shared<NativeVideoSource>(resolution, is_screencast);
  if (placeholder) {
    constexpr uint32_t kMax = std::numeric_limits<int32_t>::max();
    if (resolution.width > kMax || resolution.height > kMax) webrtc_detail::fatal("video source size above 2^31 - 1");
    const uint32_t chroma = (resolution.width + 1) / 2;
    I420Buffer black = I420Buffer::create_black(resolution.width, resolution.height, resolution.width, chroma, chroma);
    runtime::spawn_detached(PlaceholderFrames::run(source, source->captured_frames_, std::move(black)));
  }
  return source;
}

void NativeVideoSource::capture_frame(const VideoFrame& frame) {
  NativeVideoFrame native{frame.buffer.native(), frame.rotation,
                          frame.timestamp_us != 0 ? frame.timestamp_us : runtime::wall_clock_us()};
  // Counted before the native side sees the frame, whatever it then does with it.
  captured_frames_->fetch_add(1);
  on_captured_frame(native, frame.frame_metadata ? &*frame.frame_metadata : nullptr);
}

void NativeVideoSource::on_captured_frame(const NativeVideoFrame& frame, const FrameMetadata* metadata) {
  std::lock_guard guard(lock_);
  const uint64_t user_timestamp = metadata ? metadata->user_timestamp.value_or(0) : 0;
  const uint32_t frame_id = metadata ? metadata->frame_id.value_or(0) : 0;
  // Stored before anything decides about the frame, under the timestamp it is handed on with.
  if (metadata && trailer_handler_) {
    static const std::vector<uint8_t> kNone;
    trailer_handler_->StoreFrameMetadata(frame.timestamp_us, user_timestamp, frame_id,
                                         metadata->user_data ? *metadata->user_data : kNone);
  }
  if (resolution_.width == 0 || resolution_.height == 0) {
    resolution_ = {static_cast<uint32_t>(frame.buffer->width()), static_cast<uint32_t>(frame.buffer->height())};
  }
  if (trailer_handler_) trailer_handler_->ReportPublishTiming(velmora_ffi::kTrailerStage0, user_timestamp, frame_id);
  for (const auto& sink : sinks_) sink->on_frame(frame);
}

void NativeVideoSource::set_packet_trailer_handler(const PacketTrailerHandler& handler) {
  std::lock_guard guard(lock_);
  trailer_handler_ = handler.native();
}

VideoResolution NativeVideoSource::resolution() const {
  std::lock_guard guard(lock_);
  return resolution_;
}

void NativeVideoSource::add_sink(std::shared_ptr<VideoSink> sink) {
  std::lock_guard guard(lock_);
  sinks_.push_back(std::move(sink));
}

}  // namespace velmora
