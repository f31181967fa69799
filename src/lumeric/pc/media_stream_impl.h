// The tracks and streams that remote descriptions create on receivers.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "lumeric/api/media_stream.h"

namespace lumeric {

// The flags are atomics and the strings are const, so getters and setters may run on different
// threads without a lock.
template <class Base>
class TrackImpl : public Base {
 public:
  TrackImpl(std::string kind, std::string id) : kind_(std::move(kind)), id_(std::move(id)) {}
  std::string kind() const override { return kind_; }
  std::string id() const override { return id_; }
  bool enabled() const override { return enabled_.load(); }
  // Reports true even when the value was already the one asked for.
  bool set_enabled(bool enable) override {
    enabled_.store(enable);
    return true;
  }
  MediaStreamTrackInterface::TrackState state() const override {
    return ended_.load() ? MediaStreamTrackInterface::kEnded : MediaStreamTrackInterface::kLive;
  }
  // One way: nothing here sets the flag back, so an ended track stays ended.
  void End() { ended_.store(true); }

 private:
  const std::string kind_;
  const std::string id_;
  std::atomic<bool> enabled_{true};
  std::atomic<bool> ended_{false};
};

using AudioTrackImpl = TrackImpl<AudioTrackInterface>;
using VideoTrackImpl = TrackImpl<VideoTrackInterface>;

// A track of either kind, as receivers make them.
scoped_refptr<MediaStreamTrackInterface> CreateTrack(const std::string& kind, const std::string& id);

// The mutex guards tracks_ alone; id_ is const and read without it. The list holds a reference to
// each track until RemoveTrack or the stream's end.
class MediaStreamImpl : public MediaStreamInterface {
 public:
  explicit MediaStreamImpl(std::string id) : id_(std::move(id)) {}
  std::string id() const override { return id_; }
  std::vector<scoped_refptr<AudioTrackInterface>> GetAudioTracks() override;
  std::vector<scoped_refptr<VideoTrackInterface>> GetVideoTracks() override;
  void AddTrack(scoped_refptr<MediaStreamTrackInterface> track);
  void RemoveTrack(const MediaStreamTrackInterface* track);

 private:
  // Defined in the .cpp file, so it can only be instantiated there, by the two getters.
  template <class Track>
  std::vector<scoped_refptr<Track>> TracksOf();
  const std::string id_;
  mutable std::mutex mutex_;
  std::vector<scoped_refptr<MediaStreamTrackInterface>> tracks_;
};

}  // namespace lumeric
