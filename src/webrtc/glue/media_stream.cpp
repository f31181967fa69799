/*
 * Lists a stream's tracks as wrappers obtained from the runtime's registry, not built here.
 */
#include "webrtc/glue/media_stream.h"

#include "webrtc/glue/runtime.h"

namespace velmora_ffi {

std::vector<std::shared_ptr<AudioTrack>> MediaStream::audio_tracks() const {
  std::vector<std::shared_ptr<AudioTrack>> out;
  for (auto& t : stream_->GetAudioTracks()) {
    // The registry returns the base type. A null result, or a wrapper of another kind, is left
    // out, so the list can be shorter than lumeric's.
    if (auto w = std::dynamic_pointer_cast<AudioTrack>(runtime_->get_or_create_track(t))) out.push_back(std::move(w));
  }
  return out;
}

std::vector<std::shared_ptr<VideoTrack>> MediaStream::video_tracks() const {
  std::vector<std::shared_ptr<VideoTrack>> out;
  for (auto& t : stream_->GetVideoTracks()) {
    if (auto w = std::dynamic_pointer_cast<VideoTrack>(runtime_->get_or_create_track(t))) out.push_back(std::move(w));
  }
  return out;
}

}  // namespace velmora_ffi
