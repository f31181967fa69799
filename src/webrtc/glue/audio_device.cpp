/*
 * Keeps the library's audio playout running without a sound card and answers its questions about
 * devices. Playout control passes through AdmProxy to SyntheticAudioDevice, whose repeating task
 * asks the registered AudioTransport for samples and drops them; device, volume, mute and effect
 * calls go to the platform module or get a fixed default. The proxy's constructor initialises both
 * modules, Terminate stops them, and the destructor also releases them. Both classes guard their
 * state with a mutex, taken in the order proxy, then device, and a pull calls the library with the
 * device's mutex held.
 */
#include "webrtc/glue/audio_device.h"

#include <algorithm>

#include "lumeric/api/audio/create_audio_device_module.h"
#include "lumeric/base/logging.h"

namespace velmora_ffi {

SyntheticAudioDevice::SyntheticAudioDevice(const lumeric::Environment& env) : env_(env) {}

// Does nothing more after an explicit Terminate; otherwise it ends the queue before the members
// that Pull uses are destroyed.
SyntheticAudioDevice::~SyntheticAudioDevice() { Terminate(); }

int32_t SyntheticAudioDevice::ActiveAudioLayer(AudioLayer* audio_layer) const {
  if (audio_layer) *audio_layer = kDummyAudio;
  return 0;
}

// Waits for a pull in progress, since Pull holds the lock across its callback. Once this returns,
// the device no longer calls the previous transport; null turns the pulls into plain timer ticks.
int32_t SyntheticAudioDevice::RegisterAudioCallback(lumeric::AudioTransport* audio_callback) {
  velmora::runtime::BlockingLock lock(lock_);
  callback_ = audio_callback;
  return 0;
}

int32_t SyntheticAudioDevice::Init() {
  velmora::runtime::BlockingLock lock(lock_);
  if (initialized_) return 0;
  queue_ = env_.task_queue_factory().CreateTaskQueue("SyntheticAudioDevice", lumeric::TaskQueuePriority::kNormal);
  // Forgets the deadline of an earlier run, so the first pull after a new Init counts from the
  // present time.
  next_pull_us_ = -1;
  // The task may start on the queue at once, but its Pull waits for the lock until Init has
  // returned. The bare `this` holds because Terminate deletes the queue before the object goes.
  pull_task_ = lumeric::RepeatingTaskHandle::Start(queue_.get(), [this] { return Pull(); });
  initialized_ = true;
  return 0;
}

int32_t SyntheticAudioDevice::Terminate() {
  // Declared outside the locked block so that the queue is deleted after the lock is released.
  // Deleting it under the lock would deadlock with a pull that is waiting for that same lock.
  std::unique_ptr<lumeric::TaskQueueBase> queue;
  {
    velmora::runtime::BlockingLock lock(lock_);
    if (!initialized_) return 0;
    initialized_ = false;
    pull_task_.Stop();
    queue = std::move(queue_);
  }
  // A pull in progress holds the lock; deleting the queue waits for it and starts no other.
  queue.reset();
  return 0;
}

bool SyntheticAudioDevice::Initialized() const {
  velmora::runtime::BlockingLock lock(lock_);
  return initialized_;
}

// Only sets a flag: the task ticks from Init on, and its next run sees the change. The flag is
// independent of Init, so playout requested earlier begins once the task runs.
int32_t SyntheticAudioDevice::StartPlayout() {
  velmora::runtime::BlockingLock lock(lock_);
  playing_ = true;
  return 0;
}

// Returns after any pull in progress, so no request for samples follows until playout starts
// again.
int32_t SyntheticAudioDevice::StopPlayout() {
  velmora::runtime::BlockingLock lock(lock_);
  playing_ = false;
  return 0;
}

bool SyntheticAudioDevice::Playing() const {
  velmora::runtime::BlockingLock lock(lock_);
  return playing_;
}

int32_t SyntheticAudioDevice::StereoPlayoutIsAvailable(bool* available) const {
  if (available) *available = true;
  return 0;
}

int32_t SyntheticAudioDevice::StereoRecording(bool* enabled) const {
  if (enabled) *enabled = true;
  return 0;
}

std::chrono::microseconds SyntheticAudioDevice::Pull() {
  velmora::runtime::BlockingLock lock(lock_);
  if (playing_ && callback_) {
    // The call needs somewhere to put these results; nothing reads them afterwards.
    size_t frames_out = 0;
    int64_t elapsed_time_ms = -1;
    int64_t ntp_time_ms = -1;
    // What the library wrote is not played anywhere.
    callback_->NeedMorePlayData(kFramesPerPull, kBytesPerFrame, kChannels, kSampleRate, playout_buffer_, frames_out,
                                &elapsed_time_ms, &ntp_time_ms);
  }
  const int64_t interval_us = std::chrono::microseconds(kPullInterval).count();
  const int64_t now_us = env_.clock().TimeInMicroseconds();
  // On a first run at 1,000,000 us the deadline becomes 1,010,000 and the delay 10,000. If the
  // next run comes at 1,013,000, the deadline moves to 1,020,000 and the delay shrinks to 7,000. A
  // run 150,000 us late restarts from the present time; one exactly 100,000 late still catches up.
  if (next_pull_us_ < 0 || now_us - next_pull_us_ > std::chrono::microseconds(kMaxCatchUp).count()) {
    next_pull_us_ = now_us;
  }
  // Advances even when nothing is playing, so starting playout later leaves no backlog of pulls to
  // make up.
  next_pull_us_ += interval_us;
  // More than one interval behind, the difference is negative; zero makes the task run again at
  // once until it has caught up.
  return std::chrono::microseconds(std::max<int64_t>(0, next_pull_us_ - now_us));
}

namespace {

lumeric::scoped_refptr<lumeric::AudioDeviceModule> CreatePlatformModule(const lumeric::Environment& env) {
  return lumeric::CreateAudioDeviceModule(env, lumeric::AudioDeviceModule::kPlatformDefaultAudio);
}

}  // namespace

AdmProxy::AdmProxy(const lumeric::Environment& env) : AdmProxy(env, CreatePlatformModule) {}

// An empty factory counts as one that returns null: the proxy then works with the synthetic module
// alone.
AdmProxy::AdmProxy(const lumeric::Environment& env, const PlatformModuleFactory& make_platform) : env_(env) {
  // Passes the member, not the parameter: the device keeps a reference, and `env_` is declared
  // before the modules, so it is destroyed after them.
  synthetic_ = lumeric::make_ref_counted<SyntheticAudioDevice>(env_);
  if (synthetic_->Init() != 0) LUM_LOG(LS_ERROR) << "AdmProxy: Failed to initialize synthetic ADM";
  platform_ = make_platform ? make_platform(env_) : nullptr;
  if (!platform_) {
    LUM_LOG(LS_ERROR) << "AdmProxy: CreateAudioDeviceModule returned nullptr";
    return;
  }
  if (const int32_t error = platform_->Init(); error != 0) {
    LUM_LOG(LS_ERROR) << "AdmProxy: Platform ADM Init() failed with error=" << error;
    // Dropping the module here makes later calls take the same defaults as when none was made.
    platform_ = nullptr;
  }
}

AdmProxy::~AdmProxy() {
  LUM_LOG(LS_VERBOSE) << "AdmProxy::~AdmProxy()";
  velmora::runtime::BlockingLock lock(lock_);
  synthetic_->Terminate();
  synthetic_ = nullptr;
  if (platform_) {
    platform_->Terminate();
    platform_ = nullptr;
  }
}

// The lock is held while `op` runs. Callers name R explicitly because a literal such as 0 would
// deduce int, whereas the device counts need int16_t.
template <class R, class Op>
R AdmProxy::Forward(R fallback, Op op) const {
  velmora::runtime::BlockingLock lock(lock_);
  return platform_ ? op(*platform_) : fallback;
}

bool AdmProxy::has_platform_module() const {
  velmora::runtime::BlockingLock lock(lock_);
  return static_cast<bool>(platform_);
}

int32_t AdmProxy::ActiveAudioLayer(AudioLayer* audio_layer) const {
  velmora::runtime::BlockingLock lock(lock_);
  if (platform_) return platform_->ActiveAudioLayer(audio_layer);
  if (audio_layer) *audio_layer = kDummyAudio;
  return 0;
}

// Both modules get the same transport, and null detaches it from both. Their results are not
// passed on.
int32_t AdmProxy::RegisterAudioCallback(lumeric::AudioTransport* audio_callback) {
  velmora::runtime::BlockingLock lock(lock_);
  synthetic_->RegisterAudioCallback(audio_callback);
  if (platform_) platform_->RegisterAudioCallback(audio_callback);
  return 0;
}

// Both modules were initialised when the proxy was made.
int32_t AdmProxy::Init() {
  velmora::runtime::BlockingLock lock(lock_);
  return 0;
}

// Stops both modules but keeps the references, so later calls still reach them. Init does not
// start them again.
int32_t AdmProxy::Terminate() {
  velmora::runtime::BlockingLock lock(lock_);
  // This waits for a pull in progress with the proxy lock held, so the transport must not call
  // into the proxy from a pull: each side would wait for the other.
  const int32_t synthetic = synthetic_->Terminate();
  const int32_t platform = platform_ ? platform_->Terminate() : 0;
  // The platform module is terminated whatever the synthetic one returned; the synthetic error
  // wins if both fail. With 0 and -1 the result is -1.
  return synthetic != 0 ? synthetic : platform;
}

// One initialised module is enough, so a missing platform module does not make the proxy look
// uninitialised.
bool AdmProxy::Initialized() const {
  velmora::runtime::BlockingLock lock(lock_);
  const bool synthetic = synthetic_->Initialized();
  const bool platform = platform_ && platform_->Initialized();
  return synthetic || platform;
}

int32_t AdmProxy::InitPlayout() {
  velmora::runtime::BlockingLock lock(lock_);
  return synthetic_->InitPlayout();
}

bool AdmProxy::PlayoutIsInitialized() const {
  velmora::runtime::BlockingLock lock(lock_);
  return synthetic_->PlayoutIsInitialized();
}

// The platform module is not told, so no hardware playout begins here.
int32_t AdmProxy::StartPlayout() {
  velmora::runtime::BlockingLock lock(lock_);
  return synthetic_->StartPlayout();
}

// Also stops the platform module, although the proxy does not start it; its result is ignored.
int32_t AdmProxy::StopPlayout() {
  velmora::runtime::BlockingLock lock(lock_);
  synthetic_->StopPlayout();
  if (platform_) platform_->StopPlayout();
  return 0;
}

// Reports the synthetic module's flag, which Terminate leaves alone, so it can be true with no
// pull task running.
bool AdmProxy::Playing() const {
  velmora::runtime::BlockingLock lock(lock_);
  return synthetic_->Playing();
}

int32_t AdmProxy::PlayoutDelay(uint16_t* delay_ms) const {
  velmora::runtime::BlockingLock lock(lock_);
  return synthetic_->PlayoutDelay(delay_ms);
}

// The rest go to the platform module, or answer the default without one.
namespace {
// Stores a default answer and returns success in one expression, for use as the branch without a
// platform module. A null pointer is accepted there.
int32_t SetFlag(bool* flag, bool value) {
  if (flag) *flag = value;
  return 0;
}
}  // namespace

using Adm = lumeric::AudioDeviceModule;

// Zero devices is the answer without a platform module, and the name lookups below then fail with
// -1, leaving both buffers untouched.
int16_t AdmProxy::PlayoutDevices() {
  return Forward<int16_t>(0, [](Adm& m) { return m.PlayoutDevices(); });
}
int16_t AdmProxy::RecordingDevices() {
  return Forward<int16_t>(0, [](Adm& m) { return m.RecordingDevices(); });
}
int32_t AdmProxy::PlayoutDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize], char guid[kAdmMaxGuidSize]) {
  return Forward<int32_t>(-1, [&](Adm& m) { return m.PlayoutDeviceName(index, name, guid); });
}
int32_t AdmProxy::RecordingDeviceName(uint16_t index, char name[kAdmMaxDeviceNameSize], char guid[kAdmMaxGuidSize]) {
  return Forward<int32_t>(-1, [&](Adm& m) { return m.RecordingDeviceName(index, name, guid); });
}
// Selecting a device succeeds even without a platform module. The choice affects that module only;
// playout stays on the synthetic one.
int32_t AdmProxy::SetPlayoutDevice(uint16_t index) {
  return Forward<int32_t>(0, [&](Adm& m) { return m.SetPlayoutDevice(index); });
}
int32_t AdmProxy::SetPlayoutDevice(WindowsDeviceType device) {
  return Forward<int32_t>(0, [&](Adm& m) { return m.SetPlayoutDevice(device); });
}
int32_t AdmProxy::SetRecordingDevice(uint16_t index) {
  return Forward<int32_t>(0, [&](Adm& m) { return m.SetRecordingDevice(index); });
}
int32_t AdmProxy::SetRecordingDevice(WindowsDeviceType device) {
  return Forward<int32_t>(0, [&](Adm& m) { return m.SetRecordingDevice(device); });
}
int32_t AdmProxy::PlayoutIsAvailable(bool* available) {
  velmora::runtime::BlockingLock lock(lock_);
  return platform_ ? platform_->PlayoutIsAvailable(available) : SetFlag(available, true);
}
int32_t AdmProxy::RecordingIsAvailable(bool* available) {
  velmora::runtime::BlockingLock lock(lock_);
  return platform_ ? platform_->RecordingIsAvailable(available) : SetFlag(available, false);
}
int32_t AdmProxy::InitSpeaker() {
  return Forward<int32_t>(0, [](Adm& m) { return m.InitSpeaker(); });
}
// Without a platform module the speaker counts as ready, in line with playout being available,
// while the microphone below does not.
bool AdmProxy::SpeakerIsInitialized() const {
  return Forward<bool>(true, [](Adm& m) { return m.SpeakerIsInitialized(); });
}
int32_t AdmProxy::InitMicrophone() {
  return Forward<int32_t>(0, [](Adm& m) { return m.InitMicrophone(); });
}
bool AdmProxy::MicrophoneIsInitialized() const {
  return Forward<bool>(false, [](Adm& m) { return m.MicrophoneIsInitialized(); });
}
// The default of false goes with the -1 that the volume calls below return without a platform
// module; microphone volume and both mutes follow the same pattern.
int32_t AdmProxy::SpeakerVolumeIsAvailable(bool* available) {
  velmora::runtime::BlockingLock lock(lock_);
  return platform_ ? platform_->SpeakerVolumeIsAvailable(available) : SetFlag(available, false);
}
int32_t AdmProxy::SetSpeakerVolume(uint32_t volume) {
  return Forward<int32_t>(-1, [&](Adm& m) { return m.SetSpeakerVolume(volume); });
}
int32_t AdmProxy::SpeakerVolume(uint32_t* volume) const {
  return Forward<int32_t>(-1, [&](Adm& m) { return m.SpeakerVolume(volume); });
}
int32_t AdmProxy::MaxSpeakerVolume(uint32_t* max_volume) const {
  return Forward<int32_t>(-1, [&](Adm& m) { return m.MaxSpeakerVolume(max_volume); });
}
int32_t AdmProxy::MinSpeakerVolume(uint32_t* min_volume) const {
  return Forward<int32_t>(-1, [&](Adm& m) { return m.MinSpeakerVolume(min_volume); });
}
int32_t AdmProxy::MicrophoneVolumeIsAvailable(bool* available) {
  velmora::runtime::BlockingLock lock(lock_);
  return platform_ ? platform_->MicrophoneVolumeIsAvailable(available) : SetFlag(available, false);
}
int32_t AdmProxy::SetMicrophoneVolume(uint32_t volume) {
  return Forward<int32_t>(-1, [&](Adm& m) { return m.SetMicrophoneVolume(volume); });
}
int32_t AdmProxy::MicrophoneVolume(uint32_t* volume) const {
  return Forward<int32_t>(-1, [&](Adm& m) { return m.MicrophoneVolume(volume); });
}
int32_t AdmProxy::MaxMicrophoneVolume(uint32_t* max_volume) const {
  return Forward<int32_t>(-1, [&](Adm& m) { return m.MaxMicrophoneVolume(max_volume); });
}
int32_t AdmProxy::MinMicrophoneVolume(uint32_t* min_volume) const {
  return Forward<int32_t>(-1, [&](Adm& m) { return m.MinMicrophoneVolume(min_volume); });
}
int32_t AdmProxy::SpeakerMuteIsAvailable(bool* available) {
  velmora::runtime::BlockingLock lock(lock_);
  return platform_ ? platform_->SpeakerMuteIsAvailable(available) : SetFlag(available, false);
}
int32_t AdmProxy::SetSpeakerMute(bool enable) {
  return Forward<int32_t>(-1, [&](Adm& m) { return m.SetSpeakerMute(enable); });
}
int32_t AdmProxy::SpeakerMute(bool* enabled) const {
  return Forward<int32_t>(-1, [&](Adm& m) { return m.SpeakerMute(enabled); });
}
int32_t AdmProxy::MicrophoneMuteIsAvailable(bool* available) {
  velmora::runtime::BlockingLock lock(lock_);
  return platform_ ? platform_->MicrophoneMuteIsAvailable(available) : SetFlag(available, false);
}
int32_t AdmProxy::SetMicrophoneMute(bool enable) {
  return Forward<int32_t>(-1, [&](Adm& m) { return m.SetMicrophoneMute(enable); });
}
int32_t AdmProxy::MicrophoneMute(bool* enabled) const {
  return Forward<int32_t>(-1, [&](Adm& m) { return m.MicrophoneMute(enabled); });
}
// True by default, matching the two channels that the synthetic module pulls.
int32_t AdmProxy::StereoPlayoutIsAvailable(bool* available) const {
  velmora::runtime::BlockingLock lock(lock_);
  return platform_ ? platform_->StereoPlayoutIsAvailable(available) : SetFlag(available, true);
}
int32_t AdmProxy::SetStereoPlayout(bool enable) {
  return Forward<int32_t>(0, [&](Adm& m) { return m.SetStereoPlayout(enable); });
}
int32_t AdmProxy::StereoPlayout(bool* enabled) const {
  velmora::runtime::BlockingLock lock(lock_);
  return platform_ ? platform_->StereoPlayout(enabled) : SetFlag(enabled, true);
}
int32_t AdmProxy::StereoRecordingIsAvailable(bool* available) const {
  velmora::runtime::BlockingLock lock(lock_);
  return platform_ ? platform_->StereoRecordingIsAvailable(available) : SetFlag(available, false);
}
int32_t AdmProxy::SetStereoRecording(bool enable) {
  return Forward<int32_t>(0, [&](Adm& m) { return m.SetStereoRecording(enable); });
}
// Defaults to false, unlike the synthetic module's own answer, which the proxy does not ask for.
int32_t AdmProxy::StereoRecording(bool* enabled) const {
  velmora::runtime::BlockingLock lock(lock_);
  return platform_ ? platform_->StereoRecording(enabled) : SetFlag(enabled, false);
}
// Without a platform module no built-in effect is offered, and the Enable calls below return -1
// whether asked to switch on or off.
bool AdmProxy::BuiltInAECIsAvailable() const {
  return Forward<bool>(false, [](Adm& m) { return m.BuiltInAECIsAvailable(); });
}
bool AdmProxy::BuiltInAGCIsAvailable() const {
  return Forward<bool>(false, [](Adm& m) { return m.BuiltInAGCIsAvailable(); });
}
bool AdmProxy::BuiltInNSIsAvailable() const {
  return Forward<bool>(false, [](Adm& m) { return m.BuiltInNSIsAvailable(); });
}
int32_t AdmProxy::EnableBuiltInAEC(bool enable) {
  return Forward<int32_t>(-1, [&](Adm& m) { return m.EnableBuiltInAEC(enable); });
}
int32_t AdmProxy::EnableBuiltInAGC(bool enable) {
  return Forward<int32_t>(-1, [&](Adm& m) { return m.EnableBuiltInAGC(enable); });
}
int32_t AdmProxy::EnableBuiltInNS(bool enable) {
  return Forward<int32_t>(-1, [&](Adm& m) { return m.EnableBuiltInNS(enable); });
}
// Without a platform module the observer is dropped and success returned; the synthetic module is
// not given it.
int32_t AdmProxy::SetObserver(Observer* observer) {
  return Forward<int32_t>(0, [&](Adm& m) { return m.SetObserver(observer); });
}

}  // namespace velmora_ffi
