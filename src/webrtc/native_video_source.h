// The video source the publisher pushes its desktop frames into. Frames are shared by reference (no
// pixel copy) and delivered synchronously, under the source lock, to the sinks attached to the source;
// the published track's encoder pipeline is such a sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "webrtc/i420_buffer.h"
#include "webrtc/native/packet_trailer_handler.h"

namespace velmora {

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

// A frame as the native side sees it: its own reference to the pixels.
struct NativeVideoFrame {
  std::shared_ptr<const I420Storage> buffer;
  VideoRotation rotation;
  int64_t timestamp_us;
};

class VideoSink {
 public:
  virtual ~VideoSink() = default;
  virtual void on_frame(const NativeVideoFrame& frame) = 0;
};

class NativeVideoSource {
 public:
  // A source of a fixed resolution (0 × 0: taken from the first frame). With `placeholder` it pushes a
  // black frame of that size at once and then every 100 ms until the first real frame is captured; that
  // task runs on the runtime of the calling task (outside a runtime this throws std::logic_error).
  static std::shared_ptr<NativeVideoSource> create(VideoResolution resolution, bool is_screencast,
                                                   bool placeholder = false);

  // Pushes one frame; the caller keeps its buffer handle and may drop it afterwards.
  void capture_frame(const VideoFrame& frame);

  VideoResolution resolution() const;
  bool is_screencast() const { return is_screencast_; }
  uint64_t captured_frames() const { return captured_frames_->load(); }

  void add_sink(std::shared_ptr<VideoSink> sink);

  // From then on each captured frame's metadata is stored with the handler under the frame's
  // timestamp, and each frame handed on is reported to it (stage 0). Replaces an earlier handler.
  void set_packet_trailer_handler(const PacketTrailerHandler& handler);

  NativeVideoSource(VideoResolution resolution, bool is_screencast)
      : resolution_(resolution), is_screencast_(is_screencast) {}

 private:
  void on_captured_frame(const NativeVideoFrame& frame, const FrameMetadata* metadata);
  friend struct PlaceholderFrames;

  mutable std::mutex lock_;
  VideoResolution resolution_;
  const bool is_screencast_;
  std::vector<std::shared_ptr<VideoSink>> sinks_;
  std::shared_ptr<velmora_ffi::PacketTrailerHandler> trailer_handler_;
  std::shared_ptr<std::atomic<uint64_t>> captured_frames_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace velmora
