// The audio transport the audio device pulls: 10 ms of every remote audio track that is enabled,
// mixed (summed, clipped to 16 bits), at 48 kHz in stereo. The device's playout is started when the
// first stream comes and stopped when the last goes, on the worker thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "lumeric/api/audio/audio_device.h"
#include "lumeric/base/thread.h"
#include "lumeric/media/audio_receive_stream.h"

namespace lumeric {

class AudioMixer : public AudioTransport {
 public:
  // What a stream's audio goes to besides the mix (the track's sinks), and whether it plays (enabled).
  struct Output {
    std::function<bool()> enabled;
    std::function<void(const int16_t* samples, size_t frames)> deliver;
  };
  // `device` may be null: nothing is played then.
  AudioMixer(scoped_refptr<AudioDeviceModule> device, Thread* worker);
  ~AudioMixer() override;

  void AddSource(std::shared_ptr<AudioReceiveStream> stream, Output output);
  void RemoveSource(const AudioReceiveStream* stream);

  int32_t NeedMorePlayData(size_t n_samples, size_t n_bytes_per_sample, size_t n_channels, uint32_t samples_per_sec,
                           void* audio_samples, size_t& n_samples_out, int64_t* elapsed_time_ms,
                           int64_t* ntp_time_ms) override;

 private:
  void StartPlayout();
  void StopPlayout();

  const scoped_refptr<AudioDeviceModule> device_;
  Thread* const worker_;
  std::mutex mutex_;
  struct Source {
    std::shared_ptr<AudioReceiveStream> stream;
    Output output;
  };
  std::vector<Source> sources_;
  bool registered_ = false;
};

}  // namespace lumeric
