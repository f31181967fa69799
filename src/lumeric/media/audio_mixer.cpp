/*
 * Sums 10 ms blocks of the remote streams into the buffer the audio device asks for. AddSource and
 * RemoveSource change the list under mutex_ and post the start or stop of the device to the worker
 * thread, while NeedMorePlayData copies the list and does the mixing without the lock.
 */
#include "lumeric/media/audio_mixer.h"

#include <algorithm>
#include <cstring>

#include "lumeric/base/logging.h"

namespace lumeric {

AudioMixer::AudioMixer(scoped_refptr<AudioDeviceModule> device, Thread* worker)
    : device_(std::move(device)), worker_(worker) {}

AudioMixer::~AudioMixer() {
  if (device_ && worker_) {
    // Blocks until the device has let go of this object, which is its callback; the members may go
    // only after that.
    worker_->BlockingCall([this] {
      if (device_->Playing()) device_->StopPlayout();
      device_->RegisterAudioCallback(nullptr);
    });
  }
}

void AudioMixer::AddSource(std::shared_ptr<AudioReceiveStream> stream, Output output) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = sources_.empty();
    sources_.push_back({std::move(stream), std::move(output)});
  }
  if (first) StartPlayout();
}

void AudioMixer::RemoveSource(const AudioReceiveStream* stream) {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    const size_t before = sources_.size();
    std::erase_if(sources_, [&](const Source& s) { return s.stream.get() == stream; });
    // A call on a list that was already empty does not post another stop.
    last = before > 0 && sources_.empty();
  }
  if (last) StopPlayout();
}

void AudioMixer::StartPlayout() {
  if (!device_ || !worker_) return;
  worker_->PostTask([this, device = device_] {
    // registered_ is touched only on the worker thread, so it needs no lock.
    if (!registered_) {
      device->RegisterAudioCallback(this);
      registered_ = true;
    }
    if (!device->Initialized() && device->Init() != 0) {
      LUM_LOG(LS_ERROR) << "The audio device could not be initialised";
      return;
    }
    if (!device->PlayoutIsInitialized() && device->InitPlayout() != 0) {
      LUM_LOG(LS_ERROR) << "The audio device's playout could not be initialised";
      return;
    }
    if (!device->Playing() && device->StartPlayout() != 0) LUM_LOG(LS_ERROR) << "The audio device's playout did not start";
  });
}

void AudioMixer::StopPlayout() {
  if (!device_ || !worker_) return;
  // Captures the device alone, so the task may run after the mixer is gone.
  worker_->PostTask([device = device_] {
    if (device->Playing()) device->StopPlayout();
  });
}

int32_t AudioMixer::NeedMorePlayData(size_t n_samples, size_t n_bytes_per_sample, size_t n_channels,
                                     uint32_t samples_per_sec, void* audio_samples, size_t& n_samples_out,
                                     int64_t* elapsed_time_ms, int64_t* ntp_time_ms) {
  if (elapsed_time_ms) *elapsed_time_ms = -1;
  if (ntp_time_ms) *ntp_time_ms = -1;
  n_samples_out = n_samples;
  auto* out = static_cast<int16_t*>(audio_samples);
  // n_bytes_per_sample covers all channels of a frame: 4 for stereo, 2 for mono.
  std::memset(out, 0, n_samples * n_bytes_per_sample);
  // The streams give 10 ms at 48 kHz in stereo; other shapes get silence.
  if (samples_per_sec != AudioReceiveStream::kSampleRate || n_samples != AudioReceiveStream::kFramesPer10Ms ||
      (n_channels != 1 && n_channels != 2) || n_bytes_per_sample != 2 * n_channels) {
    return 0;
  }
  std::vector<Source> sources;
  {
    std::lock_guard lock(mutex_);
    // The copies share ownership, so a stream removed meanwhile lives until this call ends, and
    // GetAudio and the callbacks run without mutex_.
    sources = sources_;
  }
  // 32 bits leave room for the sum: two streams at 30000 make 60000, clipped to 32767 only at the
  // end.
  int32_t mix[AudioReceiveStream::kFramesPer10Ms * 2] = {};
  int16_t buffer[AudioReceiveStream::kFramesPer10Ms * 2];
  for (auto& s : sources) {
    // A disabled track is still pulled (its buffer keeps moving) but neither heard nor handed on.
    const bool playing = s.stream->GetAudio(buffer);
    if (!playing || (s.output.enabled && !s.output.enabled())) continue;
    if (s.output.deliver) s.output.deliver(buffer, AudioReceiveStream::kFramesPer10Ms);
    for (size_t i = 0; i < AudioReceiveStream::kFramesPer10Ms * 2; ++i) mix[i] += buffer[i];
  }
  for (size_t f = 0; f < n_samples; ++f) {
    if (n_channels == 2) {
      out[2 * f] = static_cast<int16_t>(std::clamp(mix[2 * f], -32768, 32767));
      out[2 * f + 1] = static_cast<int16_t>(std::clamp(mix[2 * f + 1], -32768, 32767));
    } else {
      // Halving comes before clipping: 40000 and 20000 give 30000, unclipped.
      out[f] = static_cast<int16_t>(std::clamp((mix[2 * f] + mix[2 * f + 1]) / 2, -32768, 32767));
    }
  }
  return 0;
}

}  // namespace lumeric
