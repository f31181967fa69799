/*
 * Carries captured frames from a source to its sinks, limiting size and frame rate on the way.
 * Sinks register with the broadcaster, whose merged wants are pushed to the adapter after each
 * change. For each captured frame a subclass calls AdaptFrame, which consults the adapter, and if
 * the frame is kept it crops, scales and calls OnFrame to fan it out synchronously. The
 * broadcaster, the adapter and the track source each guard their own state with their own mutex.
 * TimestampAligner stands apart, has no lock, and keeps state from one call to the next.
 */
#include "lumeric/api/video/video_source.h"

#include <libyuv.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

namespace lumeric {

// ---- VideoBroadcaster

void VideoBroadcaster::AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink, const VideoSinkWants& wants) {
  std::lock_guard lock(mutex_);
  for (Entry& e : sinks_) {
    if (e.sink == sink) {
      e.wants = wants;
      return;
    }
  }
  // The pointer is not owned: a sink must be removed before it is destroyed.
  sinks_.push_back({sink, wants});
}

void VideoBroadcaster::RemoveSink(VideoSinkInterface<VideoFrame>* sink) {
  std::lock_guard lock(mutex_);
  std::erase_if(sinks_, [sink](const Entry& e) { return e.sink == sink; });
}

bool VideoBroadcaster::frame_wanted() const {
  std::lock_guard lock(mutex_);
  return !sinks_.empty();
}

VideoSinkWants VideoBroadcaster::wants() const {
  std::lock_guard lock(mutex_);
  // Starts from the defaults, which set no limits, so an empty sink list restricts nothing.
  VideoSinkWants out;
  for (const Entry& e : sinks_) {
    out.rotation_applied = out.rotation_applied || e.wants.rotation_applied;
    out.max_pixel_count = std::min(out.max_pixel_count, e.wants.max_pixel_count);
    if (e.wants.target_pixel_count)
      out.target_pixel_count = std::min(out.target_pixel_count.value_or(e.wants.max_pixel_count),
                                        *e.wants.target_pixel_count);
    out.max_framerate_fps = std::min(out.max_framerate_fps, e.wants.max_framerate_fps);
    out.resolution_alignment = std::lcm(out.resolution_alignment, std::max(1, e.wants.resolution_alignment));
  }
  // Target and maximum may come from different sinks. With one sink at a maximum of 921,600 and
  // another at a target of 1,000,000, the target is lowered to 921,600.
  if (out.target_pixel_count && *out.target_pixel_count > out.max_pixel_count)
    out.target_pixel_count = out.max_pixel_count;
  return out;
}

namespace {
// Needs a frame with a buffer, as the pointer is used unchecked.
VideoFrame Upright(const VideoFrame& frame) {
  scoped_refptr<I420BufferInterface> src = frame.video_frame_buffer()->ToI420();
  if (!src) return frame;  // a native buffer cannot be turned; it travels as it is
  // A quarter turn exchanges the sides: 1280 x 720 at 90 degrees becomes 720 x 1280. I420Rotate
  // below still takes the source's size.
  const bool swap = frame.rotation() == kVideoRotation_90 || frame.rotation() == kVideoRotation_270;
  scoped_refptr<I420Buffer> dst =
      I420Buffer::Create(swap ? src->height() : src->width(), swap ? src->width() : src->height());
  libyuv::I420Rotate(src->DataY(), src->StrideY(), src->DataU(), src->StrideU(), src->DataV(), src->StrideV(),
                     dst->MutableDataY(), dst->StrideY(), dst->MutableDataU(), dst->StrideU(),
                     dst->MutableDataV(), dst->StrideV(), src->width(), src->height(),
                     static_cast<libyuv::RotationMode>(frame.rotation()));
  // Starting from a copy keeps the timestamps; the rotation is then zeroed so that no later stage
  // turns the pixels again.
  VideoFrame out = frame;
  out.set_video_frame_buffer(dst);
  out.set_rotation(kVideoRotation_0);
  return out;
}
}  // namespace

void VideoBroadcaster::OnFrame(const VideoFrame& frame) {
  // The lock is held while the sinks run, so a sink must not call back into this broadcaster from
  // its callback, as the mutex is not recursive. In return, once RemoveSink has returned, no
  // delivery to that sink is still under way.
  std::lock_guard lock(mutex_);
  std::optional<VideoFrame> upright;
  for (const Entry& e : sinks_) {
    if (e.wants.rotation_applied && frame.rotation() != kVideoRotation_0) {
      // Turned at the first sink that needs it and then shared, so several such sinks cost one
      // rotation.
      if (!upright) upright = Upright(frame);
      e.sink->OnFrame(*upright);
    } else {
      e.sink->OnFrame(frame);
    }
  }
}

void VideoBroadcaster::OnDiscardedFrame() {
  std::lock_guard lock(mutex_);
  for (const Entry& e : sinks_) e.sink->OnDiscardedFrame();
}

// ---- VideoAdapter

VideoAdapter::VideoAdapter(int required_resolution_alignment)
    : alignment_(std::max(1, required_resolution_alignment)) {}

void VideoAdapter::OnOutputFormatRequest(std::optional<int> max_pixel_count, std::optional<int> max_fps) {
  std::lock_guard lock(mutex_);
  format_max_pixels_ = max_pixel_count;
  format_max_fps_ = max_fps;
  // The old due time belongs to the old rate; without the reset, a change from 1 fps to 30 fps
  // could go on dropping frames for most of a second.
  next_frame_us_.reset();
}

void VideoAdapter::OnSinkWants(const VideoSinkWants& wants) {
  std::lock_guard lock(mutex_);
  sink_wants_ = wants;
  next_frame_us_.reset();
}

bool VideoAdapter::AdaptFrameResolution(int in_width, int in_height, int64_t in_timestamp_us,
                                        int* cropped_width, int* cropped_height, int* out_width,
                                        int* out_height) {
  std::lock_guard lock(mutex_);
  int max_fps = sink_wants_.max_framerate_fps;
  if (format_max_fps_) max_fps = std::min(max_fps, *format_max_fps_);
  if (max_fps <= 0) return false;
  if (max_fps < 1000) {
    // Keep a frame when it reaches the next due time; the due time advances by whole intervals so that
    // a 30 fps input limited to 20 fps keeps two frames of three, not one of two. A frame may come up
    // to half an interval early (at most 25 ms): a capturer at the limit's own rate stamps its frames
    // after reading them, and a read that took longer than the last must not cost the next frame.
    const int64_t interval = 1'000'000 / max_fps;
    // At 20 fps the interval is 50,000 us and early is 25,000. Frames at 0 and 33,333 are kept,
    // moving the due time to 50,000 and then 100,000; the one at 66,667 comes before 75,000 and is
    // dropped; the one at 100,000 is kept.
    const int64_t early = std::min<int64_t>(interval / 2, 25'000);
    if (next_frame_us_ && in_timestamp_us < *next_frame_us_ - early) return false;
    // After a gap of more than one interval the schedule restarts from this frame; stepping on
    // from the old due time would let a burst through while it caught up.
    if (!next_frame_us_ || in_timestamp_us - *next_frame_us_ > interval)
      next_frame_us_ = in_timestamp_us + interval;
    else
      *next_frame_us_ += interval;
  }

  int64_t max_pixels = sink_wants_.max_pixel_count;
  if (sink_wants_.target_pixel_count) max_pixels = std::min<int64_t>(max_pixels, *sink_wants_.target_pixel_count);
  if (format_max_pixels_) max_pixels = std::min<int64_t>(max_pixels, *format_max_pixels_);
  if (max_pixels <= 0) return false;
  const int64_t in_pixels = int64_t{in_width} * in_height;
  // The limit is on area, so each side shrinks by the square root of the ratio. Smaller inputs
  // keep a scale of 1 and are not enlarged to reach the limit.
  const double scale = in_pixels > max_pixels ? std::sqrt(double(max_pixels) / double(in_pixels)) : 1.0;
  // The least common multiple satisfies both alignments: 4 and 6 give 12.
  const int align = std::lcm(alignment_, std::max(1, sink_wants_.resolution_alignment));
  // Rounds down to a multiple of align, but to no less than one. For 1280 x 720 with a limit of
  // 230,400 pixels and alignment 16, the scale is 0.5 and 640 x 360 becomes 640 x 352; the crop is
  // then 1280 x 704.
  auto aligned = [align](double v) { return std::max(align, static_cast<int>(v) / align * align); };
  *out_width = aligned(in_width * scale);
  *out_height = aligned(in_height * scale);
  // The crop is the part of the input that maps onto the aligned output at this scale.
  *cropped_width = std::min(in_width, static_cast<int>(std::lround(*out_width / scale)));
  *cropped_height = std::min(in_height, static_cast<int>(std::lround(*out_height / scale)));
  return true;
}

// ---- TimestampAligner

int64_t TimestampAligner::TranslateTimestamp(int64_t capturer_time_us, int64_t system_time_us) {
  const int64_t offset = system_time_us - capturer_time_us;
  constexpr int64_t kResetThresholdUs = 300'000;
  constexpr int64_t kWindow = 100;
  if (frames_ == 0 || std::llabs(offset - offset_us_) > kResetThresholdUs) {
    offset_us_ = offset;
    frames_ = 1;
  } else {
    frames_ = std::min(frames_ + 1, kWindow);
    // A plain mean over the first 100 frames, after which each new offset weighs 1/100. With a
    // mean of 5000 after one frame, an offset of 5200 gives 5000 + 200 / 2 = 5100.
    offset_us_ += (offset - offset_us_) / frames_;
  }
  int64_t translated = capturer_time_us + offset_us_;
  // A reset of the offset leaves prev_translated_us_ alone, so this spacing is applied across a
  // jump of the capture clock too.
  if (prev_translated_us_) translated = std::max(translated, *prev_translated_us_ + 1000);
  translated = std::min(translated, system_time_us);
  prev_translated_us_ = translated;
  return translated;
}

// ---- AdaptedVideoTrackSource

AdaptedVideoTrackSource::AdaptedVideoTrackSource() : AdaptedVideoTrackSource(1) {}
AdaptedVideoTrackSource::AdaptedVideoTrackSource(int required_alignment) : adapter_(required_alignment) {}

void AdaptedVideoTrackSource::AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink, const VideoSinkWants& wants) {
  broadcaster_.AddOrUpdateSink(sink, wants);
  // The adapter gets the wants merged over all sinks, not just this sink's, so the broadcaster has
  // to be updated first.
  adapter_.OnSinkWants(broadcaster_.wants());
}

void AdaptedVideoTrackSource::RemoveSink(VideoSinkInterface<VideoFrame>* sink) {
  broadcaster_.RemoveSink(sink);
  adapter_.OnSinkWants(broadcaster_.wants());
}

void AdaptedVideoTrackSource::RegisterObserver(ObserverInterface* observer) {
  std::lock_guard lock(mutex_);
  observers_.push_back(observer);
}

void AdaptedVideoTrackSource::UnregisterObserver(ObserverInterface* observer) {
  std::lock_guard lock(mutex_);
  std::erase(observers_, observer);
}

void AdaptedVideoTrackSource::FireOnChanged() {
  // Observers are called from a copy, outside the lock, so OnChanged may register or unregister
  // without deadlock. One unregistered during a round may still be called in it, so it must
  // outlive that round.
  std::vector<ObserverInterface*> observers;
  {
    std::lock_guard lock(mutex_);
    observers = observers_;
  }
  for (ObserverInterface* o : observers) o->OnChanged();
}

bool AdaptedVideoTrackSource::GetStats(Stats* stats) {
  std::lock_guard lock(mutex_);
  // False until the first AdaptFrame call, with *stats left untouched.
  if (!stats_) return false;
  *stats = *stats_;
  return true;
}

void AdaptedVideoTrackSource::ProcessConstraints(std::optional<int> max_pixel_count, std::optional<int> max_fps) {
  adapter_.OnOutputFormatRequest(max_pixel_count, max_fps);
}

bool AdaptedVideoTrackSource::AdaptFrame(int width, int height, int64_t time_us, int* out_width,
                                         int* out_height, int* crop_width, int* crop_height, int* crop_x,
                                         int* crop_y) {
  {
    // Recorded before any drop decision, so the stats show the input size even when no sink is
    // attached.
    std::lock_guard lock(mutex_);
    stats_ = Stats{width, height};
  }
  if (!broadcaster_.frame_wanted()) return false;
  // Note the argument order: the adapter takes the crop before the output size, the reverse of
  // this method. When it returns false, none of the outputs has been written.
  if (!adapter_.AdaptFrameResolution(width, height, time_us, crop_width, crop_height, out_width, out_height)) {
    broadcaster_.OnDiscardedFrame();
    return false;
  }
  *crop_x = (width - *crop_width) / 2;
  *crop_y = (height - *crop_height) / 2;
  return true;
}

void AdaptedVideoTrackSource::OnFrame(const VideoFrame& frame) { broadcaster_.OnFrame(frame); }

}  // namespace lumeric
