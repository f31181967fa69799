/*
 * Creates the tracks of receivers and keeps a stream's list of them. One mutex guards a single
 * list of both kinds; the typed getters filter that list on each call and hand out a copy, which
 * later additions and removals do not change.
 */
#include "lumeric/pc/media_stream_impl.h"

#include <algorithm>

#include "lumeric/pc/remote_audio_track.h"
#include "lumeric/pc/remote_video_track.h"

namespace lumeric {

// Any kind other than video gives an audio track; the string is not checked here.
scoped_refptr<MediaStreamTrackInterface> CreateTrack(const std::string& kind, const std::string& id) {
  if (kind == MediaStreamTrackInterface::kVideoKind) return make_ref_counted<RemoteVideoTrack>(id);
  return make_ref_counted<RemoteAudioTrack>(id);
}

template <class Track>
std::vector<scoped_refptr<Track>> MediaStreamImpl::TracksOf() {
  std::lock_guard lock(mutex_);
  std::vector<scoped_refptr<Track>> out;
  for (const auto& t : tracks_) {
    if (auto* typed = dynamic_cast<Track*>(t.get())) out.emplace_back(typed);
  }
  return out;
}

std::vector<scoped_refptr<AudioTrackInterface>> MediaStreamImpl::GetAudioTracks() {
  return TracksOf<AudioTrackInterface>();
}

std::vector<scoped_refptr<VideoTrackInterface>> MediaStreamImpl::GetVideoTracks() {
  return TracksOf<VideoTrackInterface>();
}

void MediaStreamImpl::AddTrack(scoped_refptr<MediaStreamTrackInterface> track) {
  std::lock_guard lock(mutex_);
  // Compared by pointer: adding the same track twice keeps one entry, while two tracks with equal
  // ids both stay.
  if (std::find(tracks_.begin(), tracks_.end(), track) == tracks_.end()) tracks_.push_back(std::move(track));
}

void MediaStreamImpl::RemoveTrack(const MediaStreamTrackInterface* track) {
  std::lock_guard lock(mutex_);
  tracks_.erase(std::remove_if(tracks_.begin(), tracks_.end(),
                               [&](const auto& t) { return t.get() == track; }),
                tracks_.end());
}

}  // namespace lumeric
