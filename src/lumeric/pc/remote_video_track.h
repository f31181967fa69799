// The track of a video receiver: decoded frames of the remote stream go to its sinks while it is
// enabled and live. Whether it has any sink is told to the receive side (SetOnSinksChanged), which
// decodes only while it does.
#pragma once

#include <functional>
#include <mutex>

#include "lumeric/api/video/video_source.h"
#include "lumeric/pc/media_stream_impl.h"

namespace lumeric {

class RemoteVideoTrack : public TrackImpl<VideoTrackInterface>, public VideoSinkInterface<VideoFrame> {
 public:
  explicit RemoteVideoTrack(std::string id)
      : TrackImpl<VideoTrackInterface>(MediaStreamTrackInterface::kVideoKind, std::move(id)) {}
  void AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink, const VideoSinkWants& wants) override {
    std::lock_guard lock(sinks_mutex_);
    broadcaster_.AddOrUpdateSink(sink, wants);
    SinksChanged();
  }
  void RemoveSink(VideoSinkInterface<VideoFrame>* sink) override {
    std::lock_guard lock(sinks_mutex_);
    broadcaster_.RemoveSink(sink);
    SinksChanged();
  }
  // Called at once with whether the track has a sink, then whenever that changes (in order, under the
  // track's lock: it must not call back into the track).
  void SetOnSinksChanged(std::function<void(bool has_sinks)> fn) {
    std::lock_guard lock(sinks_mutex_);
    on_sinks_changed_ = std::move(fn);
    has_sinks_ = broadcaster_.frame_wanted();
    if (on_sinks_changed_) on_sinks_changed_(has_sinks_);
  }
  // From the receive stream.
  void OnFrame(const VideoFrame& frame) override {
    if (enabled() && state() == kLive) broadcaster_.OnFrame(frame);
  }

 private:
  void SinksChanged() {
    const bool has = broadcaster_.frame_wanted();
    if (has == has_sinks_) return;
    has_sinks_ = has;
    if (on_sinks_changed_) on_sinks_changed_(has);
  }

  VideoBroadcaster broadcaster_;
  std::mutex sinks_mutex_;
  bool has_sinks_ = false;
  std::function<void(bool)> on_sinks_changed_;
};

}  // namespace lumeric
