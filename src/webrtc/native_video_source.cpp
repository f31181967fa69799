#include "webrtc/native_video_source.h"

#include <chrono>

namespace velmora {

int64_t wall_clock_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::shared_ptr<NativeVideoSource> NativeVideoSource::create(VideoResolution resolution, bool is_screencast) {
  return std::make_shared<NativeVideoSource>(resolution, is_screencast);
}

void NativeVideoSource::capture_frame(const VideoFrame& frame) {
  NativeVideoFrame native{frame.buffer.native(), frame.rotation,
                          frame.timestamp_us != 0 ? frame.timestamp_us : wall_clock_us()};
  // Counted before the native side sees the frame, whatever it then does with it.
  captured_frames_.fetch_add(1);
  on_captured_frame(native);
}

void NativeVideoSource::on_captured_frame(const NativeVideoFrame& frame) {
  std::lock_guard guard(lock_);
  if (resolution_.width == 0 || resolution_.height == 0) {
    resolution_ = {static_cast<uint32_t>(frame.buffer->width()), static_cast<uint32_t>(frame.buffer->height())};
  }
  for (const auto& sink : sinks_) sink->on_frame(frame);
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
