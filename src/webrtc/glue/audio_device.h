// The audio device the native library gets from the binding. The program publishes video only and
// must not need a sound card, so the factory's one audio device is a proxy over two modules:
// - the synthetic module: no hardware; while playout runs it pulls 10 ms of 48 kHz stereo audio
//   (480 frames) from the library every 10 ms, on a task queue of its own, and discards it;
// - the platform module (the library's default device for the operating system, when it makes one):
//   asked only about devices, volumes, mute, stereo and built-in effects, never to play or record.
// All playout goes to the synthetic module; recording is never started.
#pragma once

#include <cstdint>
#include <functional>

#include "lumeric/api/audio/audio_device.h"
#include "lumeric/base/environment.h"
#include "lumeric/base/thread.h"
#include "runtime/thread_safety.h"

namespace velmora_ffi {

class SyntheticAudioDevice : public lumeric::AudioDeviceModule {
 public:
  static constexpr uint32_t kSampleRate = 48000;
  static constexpr size_t kChannels = 2;
  static constexpr size_t kBytesPerFrame = 4;
  static constexpr size_t kFramesPerPull = 480;
  static constexpr size_t kBufferBytes = kFramesPerPull * kBytesPerFrame;  // 1,920
  static constexpr std::chrono::milliseconds kPullInterval{10};

  // `env` must outlive the module (the proxy's copy does); its task queue factory makes the queue.
  explicit SyntheticAudioDevice(const lumeric::Environment& env);
  ~SyntheticAudioDevice() override;

  int32_t ActiveAudioLayer(AudioLayer* audio_layer) const override;
  int32_t RegisterAudioCallback(lumeric::AudioTransport* audio_callback) override;
  // Starts the "SyntheticAudioDevice" queue and its pull task (first run at once); a second Init while
  // initialised does nothing.
  int32_t Init() override;
  // Ends the pull task and its queue; the playing flag stays as it was.
  int32_t Terminate() override;
  bool Initialized() const override;
  int16_t PlayoutDevices() override { return 0; }
  int16_t RecordingDevices() override { return 0; }
  int32_t PlayoutDeviceName(uint16_t, char[kAdmMaxDeviceNameSize], char[kAdmMaxGuidSize]) override { return 0; }
  int32_t RecordingDeviceName(uint16_t, char[kAdmMaxDeviceNameSize], char[kAdmMaxGuidSize]) override { return 0; }
  int32_t SetPlayoutDevice(uint16_t) override { return 0; }
  int32_t SetPlayoutDevice(WindowsDeviceType) override { return 0; }
  int32_t SetRecordingDevice(uint16_t) override { return 0; }
  int32_t SetRecordingDevice(WindowsDeviceType) override { return 0; }
  int32_t PlayoutIsAvailable(bool*) override { return 0; }
  // Succeeds without changing anything: PlayoutIsInitialized stays false.
  int32_t InitPlayout() override { return 0; }
  bool PlayoutIsInitialized() const override { return false; }
  int32_t RecordingIsAvailable(bool*) override { return 0; }
  int32_t InitRecording() override { return 0; }
  bool RecordingIsInitialized() const override { return false; }
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override;
  int32_t StartRecording() override { return 0; }
  int32_t StopRecording() override { return 0; }
  bool Recording() const override { return false; }
  int32_t InitSpeaker() override { return 0; }
  bool SpeakerIsInitialized() const override { return false; }
  int32_t InitMicrophone() override { return 0; }
  bool MicrophoneIsInitialized() const override { return false; }
  int32_t SpeakerVolumeIsAvailable(bool*) override { return 0; }
  int32_t SetSpeakerVolume(uint32_t) override { return 0; }
  int32_t SpeakerVolume(uint32_t*) const override { return 0; }
  int32_t MaxSpeakerVolume(uint32_t*) const override { return 0; }
  int32_t MinSpeakerVolume(uint32_t*) const override { return 0; }
  int32_t MicrophoneVolumeIsAvailable(bool*) override { return 0; }
  int32_t SetMicrophoneVolume(uint32_t) override { return 0; }
  int32_t MicrophoneVolume(uint32_t*) const override { return 0; }
  int32_t MaxMicrophoneVolume(uint32_t*) const override { return 0; }
  int32_t MinMicrophoneVolume(uint32_t*) const override { return 0; }
  int32_t SpeakerMuteIsAvailable(bool*) override { return 0; }
  int32_t SetSpeakerMute(bool) override { return 0; }
  int32_t SpeakerMute(bool*) const override { return 0; }
  int32_t MicrophoneMuteIsAvailable(bool*) override { return 0; }
  int32_t SetMicrophoneMute(bool) override { return 0; }
  int32_t MicrophoneMute(bool*) const override { return 0; }
  int32_t StereoPlayoutIsAvailable(bool* available) const override;
  int32_t SetStereoPlayout(bool) override { return 0; }
  int32_t StereoPlayout(bool*) const override { return 0; }
  int32_t StereoRecordingIsAvailable(bool*) const override { return 0; }
  int32_t SetStereoRecording(bool) override { return 0; }
  int32_t StereoRecording(bool* enabled) const override;
  // Answers 0 and leaves the delay as it was.
  int32_t PlayoutDelay(uint16_t*) const override { return 0; }
  bool BuiltInAECIsAvailable() const override { return false; }
  bool BuiltInAGCIsAvailable() const override { return false; }
  bool BuiltInNSIsAvailable() const override { return false; }
  int32_t EnableBuiltInAEC(bool) override { return 0; }
  int32_t EnableBuiltInAGC(bool) override { return 0; }
  int32_t EnableBuiltInNS(bool) override { return 0; }

 private:
  // One run of the pull task; returns the delay to the next. Pulls keep to deadlines 10 ms apart on
  // the environment's clock, so a late run is followed by an early one and a second still holds 100
  // pulls however late the queue wakes; a stall longer than kMaxCatchUp starts the deadlines afresh
  // instead of pulling the missed ones in a burst.
  std::chrono::microseconds Pull();
  static constexpr std::chrono::milliseconds kMaxCatchUp{100};

  const lumeric::Environment& env_;
  // The library's calls (any of its threads) and the pull task on the device's queue.
  mutable velmora::runtime::BlockingMutex lock_;
  // 480 frames x 2 channels x 16 bits, zeroed at construction; every pull writes into it.
  alignas(int16_t) uint8_t playout_buffer_[kBufferBytes] VX_GUARDED_BY(lock_) = {};
  std::unique_ptr<lumeric::TaskQueueBase> queue_ VX_GUARDED_BY(lock_);
  lumeric::RepeatingTaskHandle pull_task_ VX_GUARDED_BY(lock_);
  // The deadline of the next pull (microseconds of the environment's clock), -1 before the first.
  int64_t next_pull_us_ VX_GUARDED_BY(lock_) = -1;
  lumeric::AudioTransport* callback_ VX_GUARDED_BY(lock_) = nullptr;
  bool playing_ VX_GUARDED_BY(lock_) = false;
  bool initialized_ VX_GUARDED_BY(lock_) = false;
};

class AdmProxy : public lumeric::AudioDeviceModule {
 public:
  // What makes the platform module; the library's CreateAudioDeviceModule with the platform default
  // layer unless a test gives another.
  using PlatformModuleFactory =
      std::function<lumeric::scoped_refptr<lumeric::AudioDeviceModule>(const lumeric::Environment&)>;

  // Never fails: a synthetic module that does not initialise is logged and used all the same; a
  // platform module that is missing or does not initialise is logged and left out.
  explicit AdmProxy(const lumeric::Environment& env);
  AdmProxy(const lumeric::Environment& env, const PlatformModuleFactory& make_platform);
  ~AdmProxy() override;

  int32_t ActiveAudioLayer(AudioLayer* audio_layer) const override;
  int32_t RegisterAudioCallback(lumeric::AudioTransport* audio_callback) override;
  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() const override;
  int16_t PlayoutDevices() override;
  int16_t RecordingDevices() override;
  int32_t PlayoutDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize], char guid[kAdmMaxGuidSize]) override;
  int32_t RecordingDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize], char guid[kAdmMaxGuidSize]) override;
  int32_t SetPlayoutDevice(uint16_t index) override;
  int32_t SetPlayoutDevice(WindowsDeviceType device) override;
  int32_t SetRecordingDevice(uint16_t index) override;
  int32_t SetRecordingDevice(WindowsDeviceType device) override;
  int32_t PlayoutIsAvailable(bool* available) override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  int32_t RecordingIsAvailable(bool* available) override;
  int32_t InitRecording() override { return 0; }
  bool RecordingIsInitialized() const override { return false; }
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override;
  int32_t StartRecording() override { return 0; }
  int32_t StopRecording() override { return 0; }
  bool Recording() const override { return false; }
  int32_t InitSpeaker() override;
  bool SpeakerIsInitialized() const override;
  int32_t InitMicrophone() override;
  bool MicrophoneIsInitialized() const override;
  int32_t SpeakerVolumeIsAvailable(bool* available) override;
  int32_t SetSpeakerVolume(uint32_t volume) override;
  int32_t SpeakerVolume(uint32_t* volume) const override;
  int32_t MaxSpeakerVolume(uint32_t* max_volume) const override;
  int32_t MinSpeakerVolume(uint32_t* min_volume) const override;
  int32_t MicrophoneVolumeIsAvailable(bool* available) override;
  int32_t SetMicrophoneVolume(uint32_t volume) override;
  int32_t MicrophoneVolume(uint32_t* volume) const override;
  int32_t MaxMicrophoneVolume(uint32_t* max_volume) const override;
  int32_t MinMicrophoneVolume(uint32_t* min_volume) const override;
  int32_t SpeakerMuteIsAvailable(bool* available) override;
  int32_t SetSpeakerMute(bool enable) override;
  int32_t SpeakerMute(bool* enabled) const override;
  int32_t MicrophoneMuteIsAvailable(bool* available) override;
  int32_t SetMicrophoneMute(bool enable) override;
  int32_t MicrophoneMute(bool* enabled) const override;
  int32_t StereoPlayoutIsAvailable(bool* available) const override;
  int32_t SetStereoPlayout(bool enable) override;
  int32_t StereoPlayout(bool* enabled) const override;
  int32_t StereoRecordingIsAvailable(bool* available) const override;
  int32_t SetStereoRecording(bool enable) override;
  int32_t StereoRecording(bool* enabled) const override;
  int32_t PlayoutDelay(uint16_t* delay_ms) const override;
  bool BuiltInAECIsAvailable() const override;
  bool BuiltInAGCIsAvailable() const override;
  bool BuiltInNSIsAvailable() const override;
  int32_t EnableBuiltInAEC(bool enable) override;
  int32_t EnableBuiltInAGC(bool enable) override;
  int32_t EnableBuiltInNS(bool enable) override;
  int32_t SetObserver(Observer* observer) override;

  // Whether a platform module is in use (tests).
  bool has_platform_module() const;

 private:
  // Runs `op` on the platform module under the proxy lock, or answers `fallback` without one.
  template <class R, class Op>
  R Forward(R fallback, Op op) const;

  const lumeric::Environment env_;
  // The modules: made by the constructor, used by the library's calls (any of its threads), released
  // by the destructor. The synthetic device's own lock is taken under this one.
  mutable velmora::runtime::BlockingMutex lock_;
  lumeric::scoped_refptr<SyntheticAudioDevice> synthetic_ VX_GUARDED_BY(lock_);
  lumeric::scoped_refptr<lumeric::AudioDeviceModule> platform_ VX_GUARDED_BY(lock_);
};

// The factory's handle on its audio device: it holds a reference to the proxy for as long as the
// factory keeps it.
class AudioDeviceController {
 public:
  explicit AudioDeviceController(lumeric::scoped_refptr<AdmProxy> adm) : adm_(std::move(adm)) {}
  const lumeric::scoped_refptr<AdmProxy>& adm() const { return adm_; }

 private:
  lumeric::scoped_refptr<AdmProxy> adm_;
};

}  // namespace velmora_ffi
