// The glue of the native video source: lumeric's adapted track source, fed by the binding's
// NativeVideoSource. This is the one place of the binding that sees lumeric's video types.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "lumeric/base/ref_count.h"
#include "webrtc/native_video_source.h"

namespace lumeric {
class VideoFrame;
class VideoTrackSourceInterface;
}  // namespace lumeric

namespace velmora_ffi {

// The per-frame data of one capture, for the duration of the call: `present` false and the values 0
// or empty when the frame carries none.
struct FrameMetadataRecord {
  bool present = false;
  uint64_t user_timestamp = 0;
  uint32_t frame_id = 0;
  std::vector<uint8_t> user_data;
};

// What the video source tells the packet trailer handler: the metadata of each capture (before the
// frame may be dropped) and, for a frame handed on, the capture itself (stage 0).
class PacketTrailerHandler {
 public:
  virtual ~PacketTrailerHandler() = default;
  virtual void StoreFrameMetadata(int64_t capture_time_us, uint64_t user_timestamp, uint32_t frame_id,
                                  const std::vector<uint8_t>& user_data) = 0;
  virtual void ReportPublishTiming(int32_t stage, uint64_t user_timestamp, uint32_t frame_id) = 0;
};

class VideoTrackSource {
 public:
  class InternalSource;

  VideoTrackSource(velmora::VideoResolution resolution, bool is_screencast);
  ~VideoTrackSource();

  // The native source's resolution, read under the source lock.
  velmora::VideoResolution video_resolution() const;
  // True when the frame was handed to lumeric's sinks, false when the adaptation dropped it.
  bool on_captured_frame(const velmora::NativeVideoFrame& frame, const FrameMetadataRecord& metadata = {});
  // The same for a frame of any lumeric buffer; a native (pre-encoded) buffer passes unadapted.
  bool on_captured_frame(const lumeric::VideoFrame& frame, const FrameMetadataRecord& metadata);
  // Replaces the handler (none detaches it); the previous one is released under the source lock.
  void set_packet_trailer_handler(std::shared_ptr<PacketTrailerHandler> handler);
  lumeric::scoped_refptr<lumeric::VideoTrackSourceInterface> native() const;

 private:
  lumeric::scoped_refptr<InternalSource> source_;
};

// Feeds every frame of a NativeVideoSource into the glue source.
std::shared_ptr<VideoTrackSource> attach_video_track_source(const std::shared_ptr<velmora::NativeVideoSource>& source);

}  // namespace velmora_ffi
