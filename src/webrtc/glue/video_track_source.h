// The glue of the native video source: lumeric's adapted track source, fed by the binding's
// NativeVideoSource. This is the one place of the binding that sees lumeric's video types.
#pragma once

#include <memory>
#include <mutex>

#include "lumeric/base/ref_count.h"
#include "webrtc/native_video_source.h"

namespace lumeric {
class VideoTrackSourceInterface;
}

namespace velmora_ffi {

class VideoTrackSource {
 public:
  class InternalSource;

  VideoTrackSource(velmora::VideoResolution resolution, bool is_screencast);
  ~VideoTrackSource();

  // The native source's resolution, read under the source lock.
  velmora::VideoResolution video_resolution() const;
  // True when the frame was handed to lumeric's sinks, false when the adaptation dropped it.
  bool on_captured_frame(const velmora::NativeVideoFrame& frame);
  lumeric::scoped_refptr<lumeric::VideoTrackSourceInterface> native() const;

 private:
  lumeric::scoped_refptr<InternalSource> source_;
};

// Feeds every frame of a NativeVideoSource into the glue source.
std::shared_ptr<VideoTrackSource> attach_video_track_source(const std::shared_ptr<velmora::NativeVideoSource>& source);

}  // namespace velmora_ffi
