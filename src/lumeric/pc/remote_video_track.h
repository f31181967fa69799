// The track of a video receiver: decoded frames of the remote stream go to its sinks while it is
// enabled and live.
#pragma once

#include "lumeric/api/video/video_source.h"
#include "lumeric/pc/media_stream_impl.h"

namespace lumeric {

class RemoteVideoTrack : public TrackImpl<VideoTrackInterface>, public VideoSinkInterface<VideoFrame> {
 public:
  explicit RemoteVideoTrack(std::string id)
      : TrackImpl<VideoTrackInterface>(MediaStreamTrackInterface::kVideoKind, std::move(id)) {}
  void AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink, const VideoSinkWants& wants) override {
    broadcaster_.AddOrUpdateSink(sink, wants);
  }
  void RemoveSink(VideoSinkInterface<VideoFrame>* sink) override { broadcaster_.RemoveSink(sink); }
  // From the receive stream.
  void OnFrame(const VideoFrame& frame) override {
    if (enabled() && state() == kLive) broadcaster_.OnFrame(frame);
  }

 private:
  VideoBroadcaster broadcaster_;
};

}  // namespace lumeric
