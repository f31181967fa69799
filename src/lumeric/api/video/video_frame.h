// A video frame: a shared buffer plus its times and rotation. Copies share the pixels.
#pragma once

#include <cstdint>
#include <optional>

#include "lumeric/api/video/video_frame_buffer.h"

namespace lumeric {

// The values are the angles in degrees. They are cast straight to libyuv::RotationMode when a
// frame is turned upright, so they must keep matching that enum.
enum VideoRotation { kVideoRotation_0 = 0, kVideoRotation_90 = 90, kVideoRotation_180 = 180, kVideoRotation_270 = 270 };

class VideoFrame {
 public:
  // Being a nested class, the builder may write the private fields directly through member
  // pointers.
  class Builder;

  // A frame without a buffer reports a size of 0 x 0, so callers may ask for it before a buffer is
  // set.
  int width() const { return buffer_ ? buffer_->width() : 0; }
  int height() const { return buffer_ ? buffer_->height() : 0; }
  const scoped_refptr<VideoFrameBuffer>& video_frame_buffer() const { return buffer_; }
  void set_video_frame_buffer(scoped_refptr<VideoFrameBuffer> buffer) { buffer_ = std::move(buffer); }
  int64_t timestamp_us() const { return timestamp_us_; }
  void set_timestamp_us(int64_t us) { timestamp_us_ = us; }
  // Integer division drops the part below a millisecond: 1,234,567 us gives 1234 ms.
  int64_t render_time_ms() const { return timestamp_us_ / 1000; }
  uint32_t rtp_timestamp() const { return rtp_timestamp_; }
  void set_rtp_timestamp(uint32_t ts) { rtp_timestamp_ = ts; }
  int64_t ntp_time_ms() const { return ntp_time_ms_; }
  void set_ntp_time_ms(int64_t ms) { ntp_time_ms_ = ms; }
  VideoRotation rotation() const { return rotation_; }
  void set_rotation(VideoRotation r) { rotation_ = r; }

 private:
  scoped_refptr<VideoFrameBuffer> buffer_;
  int64_t timestamp_us_ = 0;
  VideoRotation rotation_ = kVideoRotation_0;
  uint32_t rtp_timestamp_ = 0;
  int64_t ntp_time_ms_ = 0;
};

// The builder stays usable after building; what it does not set keeps its default.
class VideoFrame::Builder {
 public:
  Builder& set_video_frame_buffer(scoped_refptr<VideoFrameBuffer> buffer) {
    frame_.set_video_frame_buffer(std::move(buffer));
    return *this;
  }
  Builder& set_timestamp_us(int64_t us) { return Set(&VideoFrame::timestamp_us_, us); }
  Builder& set_rotation(VideoRotation rotation) { return Set(&VideoFrame::rotation_, rotation); }
  Builder& set_rtp_timestamp(uint32_t ts) { return Set(&VideoFrame::rtp_timestamp_, ts); }
  Builder& set_ntp_time_ms(int64_t ms) { return Set(&VideoFrame::ntp_time_ms_, ms); }
  // Returns a copy, so later setter calls leave frames already built as they were.
  VideoFrame build() const { return frame_; }

 private:
  // T is deduced from both the field and the value, so the two types must agree exactly.
  template <class T>
  Builder& Set(T VideoFrame::*field, T value) {
    frame_.*field = value;
    return *this;
  }
  VideoFrame frame_;
};

}  // namespace lumeric
