// The audio device module: what plays remote audio (and would record, which this library never asks
// for). The library registers its audio transport with the module, initialises it and starts playout
// when remote audio is to be heard; the module then pulls 10 ms of mixed audio at a time through
// NeedMorePlayData.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lumeric/base/ref_count.h"

namespace lumeric {

// The callback side of the module. Sample counts here are frames, not single values: 10 ms of
// stereo at 48000 Hz is n_samples 480 with n_bytes_per_sample 4, so audio_samples must hold 1920
// bytes. Only NeedMorePlayData has to be overridden.
class AudioTransport {
 public:
  virtual ~AudioTransport() = default;
  // Captured audio (never used: nothing is recorded).
  virtual int32_t RecordedDataIsAvailable(const void* audio_samples, size_t n_samples, size_t n_bytes_per_sample,
                                          size_t n_channels, uint32_t samples_per_sec, uint32_t total_delay_ms,
                                          int32_t clock_drift, uint32_t current_mic_level, bool key_pressed,
                                          uint32_t& new_mic_level) {
    (void)audio_samples, (void)n_samples, (void)n_bytes_per_sample, (void)n_channels, (void)samples_per_sec;
    (void)total_delay_ms, (void)clock_drift, (void)current_mic_level, (void)key_pressed;
    // The output is written even though the audio is ignored, so a caller that reads the level
    // after the 0 result finds a defined value.
    new_mic_level = 0;
    return 0;
  }
  // Fills `audio_samples` with n_samples frames of interleaved 16-bit audio (n_bytes_per_sample is the
  // size of a frame: 2 bytes a channel) and sets n_samples_out; 0 on success.
  virtual int32_t NeedMorePlayData(size_t n_samples, size_t n_bytes_per_sample, size_t n_channels,
                                   uint32_t samples_per_sec, void* audio_samples, size_t& n_samples_out,
                                   int64_t* elapsed_time_ms, int64_t* ntp_time_ms) = 0;
};

// Reference counted, so holders share it through scoped_refptr. A concrete module must override
// each pure method, including those for recording, before it can be instantiated; the methods with
// bodies at the end are optional.
class AudioDeviceModule : public RefCountInterface {
 public:
  // Values run upwards from 0 in the order written, to 10 for kDummyAudio. An entry inserted in
  // the middle renumbers those after it, which matters wherever the number itself is stored or
  // passed on.
  enum AudioLayer {
    kPlatformDefaultAudio = 0,
    kWindowsCoreAudio,
    kWindowsCoreAudio2,
    kLinuxAlsaAudio,
    kLinuxPulseAudio,
    kAndroidJavaAudio,
    kAndroidOpenSLESAudio,
    kAndroidJavaInputAndOpenSLESOutputAudio,
    kAndroidAAudioAudio,
    kAndroidJavaInputAndAAudioOutputAudio,
    kDummyAudio,
  };
  // Both values are negative, so they cannot collide with a uint16_t device index.
  enum WindowsDeviceType { kDefaultCommunicationDevice = -1, kDefaultDevice = -2 };
  struct Stats {
    double synthesized_samples_duration_s = 0;
    uint64_t synthesized_samples_events = 0;
    double total_samples_duration_s = 0;
    double total_playout_delay_s = 0;
    uint64_t total_samples_count = 0;
  };
  // The callback has an empty body, so an observer overrides it only if it wants the event.
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void OnPlayoutUnderrun() {}
  };
  static constexpr size_t kAdmMaxDeviceNameSize = 128;
  static constexpr size_t kAdmMaxGuidSize = 128;

  virtual int32_t ActiveAudioLayer(AudioLayer* audio_layer) const = 0;
  // The raw pointer transfers no ownership by its type: the transport has to stay alive for as
  // long as the module may call it.
  virtual int32_t RegisterAudioCallback(AudioTransport* audio_callback) = 0;
  virtual int32_t Init() = 0;
  virtual int32_t Terminate() = 0;
  virtual bool Initialized() const = 0;
  // The count is signed while device indexes are uint16_t. Test it for a negative value before
  // converting, since -1 would turn into 65535.
  virtual int16_t PlayoutDevices() = 0;
  virtual int16_t RecordingDevices() = 0;
  // The array bounds are documentation only: as parameters both decay to char*, so the compiler
  // does not check them. The caller must supply two buffers of the full 128 bytes each.
  virtual int32_t PlayoutDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize], char guid[kAdmMaxGuidSize]) = 0;
  virtual int32_t RecordingDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize], char guid[kAdmMaxGuidSize]) = 0;
  virtual int32_t SetPlayoutDevice(uint16_t index) = 0;
  // Passing an enumerator selects this overload exactly. Without it the enumerator would convert
  // silently to the index overload, and kDefaultDevice (-2) would arrive as device 65534.
  virtual int32_t SetPlayoutDevice(WindowsDeviceType device) = 0;
  virtual int32_t SetRecordingDevice(uint16_t index) = 0;
  virtual int32_t SetRecordingDevice(WindowsDeviceType device) = 0;
  // The answer comes through the pointer and the return value is a separate status, so a caller
  // has to look at both.
  virtual int32_t PlayoutIsAvailable(bool* available) = 0;
  virtual int32_t InitPlayout() = 0;
  virtual bool PlayoutIsInitialized() const = 0;
  virtual int32_t RecordingIsAvailable(bool* available) = 0;
  virtual int32_t InitRecording() = 0;
  virtual bool RecordingIsInitialized() const = 0;
  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual bool Playing() const = 0;
  virtual int32_t StartRecording() = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool Recording() const = 0;
  virtual int32_t InitSpeaker() = 0;
  virtual bool SpeakerIsInitialized() const = 0;
  virtual int32_t InitMicrophone() = 0;
  virtual bool MicrophoneIsInitialized() const = 0;
  virtual int32_t SpeakerVolumeIsAvailable(bool* available) = 0;
  virtual int32_t SetSpeakerVolume(uint32_t volume) = 0;
  virtual int32_t SpeakerVolume(uint32_t* volume) const = 0;
  virtual int32_t MaxSpeakerVolume(uint32_t* max_volume) const = 0;
  virtual int32_t MinSpeakerVolume(uint32_t* min_volume) const = 0;
  virtual int32_t MicrophoneVolumeIsAvailable(bool* available) = 0;
  virtual int32_t SetMicrophoneVolume(uint32_t volume) = 0;
  virtual int32_t MicrophoneVolume(uint32_t* volume) const = 0;
  virtual int32_t MaxMicrophoneVolume(uint32_t* max_volume) const = 0;
  virtual int32_t MinMicrophoneVolume(uint32_t* min_volume) const = 0;
  virtual int32_t SpeakerMuteIsAvailable(bool* available) = 0;
  virtual int32_t SetSpeakerMute(bool enable) = 0;
  virtual int32_t SpeakerMute(bool* enabled) const = 0;
  virtual int32_t MicrophoneMuteIsAvailable(bool* available) = 0;
  virtual int32_t SetMicrophoneMute(bool enable) = 0;
  virtual int32_t MicrophoneMute(bool* enabled) const = 0;
  virtual int32_t StereoPlayoutIsAvailable(bool* available) const = 0;
  virtual int32_t SetStereoPlayout(bool enable) = 0;
  virtual int32_t StereoPlayout(bool* enabled) const = 0;
  virtual int32_t StereoRecordingIsAvailable(bool* available) const = 0;
  virtual int32_t SetStereoRecording(bool enable) = 0;
  virtual int32_t StereoRecording(bool* enabled) const = 0;
  // The 16-bit result limits the delay that can be reported to 65535 ms.
  virtual int32_t PlayoutDelay(uint16_t* delay_ms) const = 0;
  virtual bool BuiltInAECIsAvailable() const = 0;
  virtual bool BuiltInAGCIsAvailable() const = 0;
  virtual bool BuiltInNSIsAvailable() const = 0;
  virtual int32_t EnableBuiltInAEC(bool enable) = 0;
  virtual int32_t EnableBuiltInAGC(bool enable) = 0;
  virtual int32_t EnableBuiltInNS(bool enable) = 0;
  // The default discards the observer yet returns 0, so that result alone does not show that
  // underruns will be reported.
  virtual int32_t SetObserver(Observer* observer) {
    (void)observer;
    return 0;
  }
  // The default of -1 keeps a module that does not count underruns distinct from one that has
  // counted zero.
  virtual int32_t GetPlayoutUnderrunCount() const { return -1; }
  // No index is negative, so -1 cannot be mistaken for a device, whereas 0 could be.
  virtual int32_t GetPlayoutDevice() const { return -1; }
  virtual int32_t GetRecordingDevice() const { return -1; }
  // Value initialisation applies the member defaults, so a module without statistics reports zeros
  // throughout.
  virtual Stats GetStats() const { return {}; }
  // As with SetObserver, the default ignores its argument and still reports success.
  virtual bool SetAudioDeviceSink(void* sink) const {
    (void)sink;
    return true;
  }
};

}  // namespace lumeric
