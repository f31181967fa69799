// Wrappers of lumeric's tracks and streams, each with a share of the runtime.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lumeric/api/media_stream.h"
#include "runtime/thread_safety.h"

namespace velmora_ffi {

class RtcRuntime;
class PacketTrailerHandler;

class MediaStreamTrack {
 public:
  virtual ~MediaStreamTrack() = default;
  std::string kind() const { return track_->kind(); }
  std::string id() const { return track_->id(); }
  bool enabled() const { return track_->enabled(); }
  bool set_enabled(bool enabled) const { return track_->set_enabled(enabled); }
  int32_t state() const { return static_cast<int32_t>(track_->state()); }
  const lumeric::scoped_refptr<lumeric::MediaStreamTrackInterface>& native() const { return track_; }

 protected:
  MediaStreamTrack(std::shared_ptr<RtcRuntime> runtime, lumeric::scoped_refptr<lumeric::MediaStreamTrackInterface> track)
      : runtime_(std::move(runtime)), track_(std::move(track)) {}

 private:
  std::shared_ptr<RtcRuntime> runtime_;
  lumeric::scoped_refptr<lumeric::MediaStreamTrackInterface> track_;
};

// Made only by the runtime's track registry.
class AudioTrack : public MediaStreamTrack {
 public:
  AudioTrack(std::shared_ptr<RtcRuntime> runtime, lumeric::scoped_refptr<lumeric::MediaStreamTrackInterface> track)
      : MediaStreamTrack(std::move(runtime), std::move(track)) {}
};

class VideoTrack : public MediaStreamTrack {
 public:
  VideoTrack(std::shared_ptr<RtcRuntime> runtime, lumeric::scoped_refptr<lumeric::MediaStreamTrackInterface> track)
      : MediaStreamTrack(std::move(runtime), std::move(track)) {}
  // The packet trailer handler of the track's receiver (or sender), kept as long as the track; a new one
  // replaces and releases the earlier (after the lock is let go).
  void set_packet_trailer_handler(std::shared_ptr<PacketTrailerHandler> handler) {
    velmora::runtime::BlockingLock lock(mutex_);
    handler.swap(packet_trailer_handler_);
    lock.unlock();
  }
  std::shared_ptr<PacketTrailerHandler> packet_trailer_handler() const {
    velmora::runtime::BlockingLock lock(mutex_);
    return packet_trailer_handler_;
  }

 private:
  // Set by the room's subscription and publish hooks, read by the track's holders.
  mutable velmora::runtime::BlockingMutex mutex_;
  std::shared_ptr<PacketTrailerHandler> packet_trailer_handler_ VX_GUARDED_BY(mutex_);
};

class MediaStream {
 public:
  MediaStream(std::shared_ptr<RtcRuntime> runtime, lumeric::scoped_refptr<lumeric::MediaStreamInterface> stream)
      : runtime_(std::move(runtime)), stream_(std::move(stream)) {}
  std::string id() const { return stream_->id(); }
  // Each through the runtime's track registry, in lumeric's order.
  std::vector<std::shared_ptr<AudioTrack>> audio_tracks() const;
  std::vector<std::shared_ptr<VideoTrack>> video_tracks() const;

 private:
  std::shared_ptr<RtcRuntime> runtime_;
  lumeric::scoped_refptr<lumeric::MediaStreamInterface> stream_;
};

}  // namespace velmora_ffi
