// Tracks and streams, as far as peer connections need them: kind, id, enabled flag and state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "lumeric/base/ref_count.h"

namespace lumeric {

class MediaStreamTrackInterface : public RefCountInterface {
 public:
  enum TrackState { kLive, kEnded };
  static constexpr const char kAudioKind[] = "audio";
  static constexpr const char kVideoKind[] = "video";

  virtual std::string kind() const = 0;
  virtual std::string id() const = 0;
  virtual bool enabled() const = 0;
  virtual bool set_enabled(bool enable) = 0;
  virtual TrackState state() const = 0;
};

// Decoded audio of a remote track, 10 ms at a time: interleaved samples of `bits_per_sample` bits.
class AudioTrackSinkInterface {
 public:
  virtual ~AudioTrackSinkInterface() = default;
  virtual void OnData(const void* audio_data, int bits_per_sample, int sample_rate, size_t number_of_channels,
                      size_t number_of_frames) = 0;
};

class AudioTrackInterface : public MediaStreamTrackInterface {
 public:
  // Sinks of the track's audio (a remote track's decoded audio, as it is played out); a disabled
  // track hands on nothing.
  virtual void AddSink(AudioTrackSinkInterface* sink) { (void)sink; }
  virtual void RemoveSink(AudioTrackSinkInterface* sink) { (void)sink; }
};
class VideoTrackSourceInterface;
class VideoFrame;
struct VideoSinkWants;
template <class T>
class VideoSinkInterface;
class VideoTrackInterface : public MediaStreamTrackInterface {
 public:
  // The source a local track was made over; null for a remote track.
  virtual VideoTrackSourceInterface* GetSource() const { return nullptr; }
  // Sinks of the track's frames (a remote track's decoded ones); a disabled track hands on nothing.
  virtual void AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink, const VideoSinkWants& wants) {
    (void)sink;
    (void)wants;
  }
  virtual void RemoveSink(VideoSinkInterface<VideoFrame>* sink) { (void)sink; }
};

class MediaStreamInterface : public RefCountInterface {
 public:
  virtual std::string id() const = 0;
  virtual std::vector<scoped_refptr<AudioTrackInterface>> GetAudioTracks() = 0;
  virtual std::vector<scoped_refptr<VideoTrackInterface>> GetVideoTracks() = 0;
};

}  // namespace lumeric
