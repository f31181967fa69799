// A local video track over a source: what a sender sends from.
#pragma once

#include "lumeric/api/video/video_source.h"
#include "lumeric/pc/media_stream_impl.h"

namespace lumeric {

class VideoTrack : public TrackImpl<VideoTrackInterface> {
 public:
  VideoTrack(std::string id, scoped_refptr<VideoTrackSourceInterface> source)
      : TrackImpl<VideoTrackInterface>(MediaStreamTrackInterface::kVideoKind, std::move(id)),
        source_(std::move(source)) {}
  VideoTrackSourceInterface* GetSource() const override { return source_.get(); }

 private:
  const scoped_refptr<VideoTrackSourceInterface> source_;
};

}  // namespace lumeric
