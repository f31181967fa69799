// The track of an audio receiver: its decoded audio goes to its sinks (and into the mix the audio
// device plays) while it is enabled and live.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

#include "lumeric/pc/media_stream_impl.h"

namespace lumeric {

class RemoteAudioTrack : public TrackImpl<AudioTrackInterface> {
 public:
  explicit RemoteAudioTrack(std::string id)
      : TrackImpl<AudioTrackInterface>(MediaStreamTrackInterface::kAudioKind, std::move(id)) {}
  void AddSink(AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(mutex_);
    if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
  }
  void RemoveSink(AudioTrackSinkInterface* sink) override {
    std::lock_guard lock(mutex_);
    std::erase(sinks_, sink);
  }
  bool playing() const { return enabled() && state() == kLive; }
  // 10 ms of 48 kHz stereo from the mixer.
  void Deliver(const int16_t* samples, size_t frames) {
    std::lock_guard lock(mutex_);
    for (auto* s : sinks_) s->OnData(samples, 16, 48000, 2, frames);
  }

 private:
  std::mutex mutex_;
  std::vector<AudioTrackSinkInterface*> sinks_;
};

}  // namespace lumeric
