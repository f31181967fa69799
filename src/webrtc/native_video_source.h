// The video source the publisher pushes its desktop frames into: a handle over a library-side adapted
// track source. Frames are shared by reference (no pixel copy): the caller's I420 buffer becomes the
// library frame's buffer, which the source's adaptation lets through, crops and scales, or drops, and
// then hands synchronously, under the source lock, to the library sinks attached to the source; the
// published track's encoder pipeline is such a sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lumeric/api/video/video_source.h"
#include "webrtc/i420_buffer.h"
#include "webrtc/native/packet_trailer_handler.h"

namespace velmora::webrtc {

struct VideoResolution {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const VideoResolution&) const = default;
};

enum class VideoRotation : int32_t {
  VideoRotation0 = 0,
  VideoRotation90 = 90,
  VideoRotation180 = 180,
  VideoRotation270 = 270,
};

struct FrameMetadata {
  std::optional<uint64_t> user_timestamp;
  std::optional<uint32_t> frame_id;
  std::optional<std::vector<uint8_t>> user_data;
};

struct VideoFrame {
  VideoRotation rotation = VideoRotation::VideoRotation0;
  int64_t timestamp_us = 0;  // 0: stamped with the wall clock on capture
  I420Buffer buffer;
  std::optional<FrameMetadata> frame_metadata;
};

}  // namespace velmora::webrtc

namespace velmora_ffi {

// The glue source: one counted reference to the library-side source; a native video track made over
// the source holds another.
class VideoTrackSource {
 public:
  // The library-side source, with a required resolution alignment of 4.
  class InternalSource : public lumeric::AdaptedVideoTrackSource {
   public:
    InternalSource(velmora::webrtc::VideoResolution resolution, bool is_screencast);

    SourceState state() const override { return kLive; }
    bool remote() const override { return false; }
    bool is_screencast() const override { return is_screencast_; }
    std::optional<bool> needs_denoising() const override { return false; }
    void RequestRefreshFrame() override {}

    // True when the frame went to the sinks, false when the adaptation dropped it. The timestamp is
    // first aligned to the monotonic clock; the frame's metadata, when given, is stored with the
    // trailer handler under that time before the adaptation decides. A pre-encoded buffer passes
    // unadapted.
    bool on_captured_frame(const lumeric::VideoFrame& frame,
                           const velmora::webrtc::FrameMetadata* metadata = nullptr);
    velmora::webrtc::VideoResolution video_resolution() const;
    void set_packet_trailer_handler(std::shared_ptr<velmora_ffi::PacketTrailerHandler> handler);

   private:
    mutable std::mutex lock_;
    lumeric::TimestampAligner aligner_;
    std::shared_ptr<velmora_ffi::PacketTrailerHandler> trailer_handler_;
    velmora::webrtc::VideoResolution resolution_;  // given at creation, else taken from the first frame
    const bool is_screencast_;
  };

  VideoTrackSource(velmora::webrtc::VideoResolution resolution, bool is_screencast);

  bool on_captured_frame(const lumeric::VideoFrame& frame,
                         const velmora::webrtc::FrameMetadata* metadata = nullptr) const {
    return source_->on_captured_frame(frame, metadata);
  }
  velmora::webrtc::VideoResolution video_resolution() const { return source_->video_resolution(); }
  const lumeric::scoped_refptr<InternalSource>& get() const { return source_; }

 private:
  const lumeric::scoped_refptr<InternalSource> source_;
};

}  // namespace velmora_ffi

namespace velmora::webrtc {

// The library frame a capture hands on: the caller's buffer itself (no pixel copied), its rotation, and
// its timestamp, or the wall clock now when that is 0 (any other value, negative ones too, unchanged).
lumeric::VideoFrame native_video_frame(const VideoFrame& frame);

class NativeVideoSource {
 public:
  // A source of a fixed resolution (0 × 0: taken from the first frame). With `placeholder` it pushes a
  // black frame of that size at once and then every 100 ms until the first real frame is captured; that
  // task runs on the runtime of the calling task (outside a runtime this throws std::logic_error).
  static std::shared_ptr<NativeVideoSource> create(VideoResolution resolution, bool is_screencast,
                                                   bool placeholder = false);

  // Pushes one frame; the caller keeps its buffer handle and may drop it afterwards.
  void capture_frame(const VideoFrame& frame);

  VideoResolution resolution() const { return source_->video_resolution(); }
  bool is_screencast() const { return source_->get()->is_screencast(); }
  uint64_t captured_frames() const { return captured_frames_->load(); }

  // The library-side source: what a native video track is made over, and where sinks attach.
  lumeric::scoped_refptr<lumeric::VideoTrackSourceInterface> native_source() const { return source_->get(); }

  // From then on each captured frame's metadata is stored with the handler under the frame's
  // timestamp, and each frame handed on is reported to it (stage 0). Replaces an earlier handler.
  void set_packet_trailer_handler(const PacketTrailerHandler& handler);

  NativeVideoSource(VideoResolution resolution, bool is_screencast)
      : source_(std::make_shared<velmora_ffi::VideoTrackSource>(resolution, is_screencast)) {}

 private:
  friend struct PlaceholderFrames;

  std::shared_ptr<velmora_ffi::VideoTrackSource> source_;
  std::shared_ptr<std::atomic<uint64_t>> captured_frames_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace velmora::webrtc
