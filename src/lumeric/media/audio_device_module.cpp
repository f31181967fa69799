/*
 * Answers a request for a platform audio device with a log line and null, so callers must manage
 * without one.
 */
#include "lumeric/api/audio/create_audio_device_module.h"

#include "lumeric/base/logging.h"

namespace lumeric {

scoped_refptr<AudioDeviceModule> CreateAudioDeviceModule(const Environment&, AudioDeviceModule::AudioLayer audio_layer) {
  LUM_LOG(LS_INFO) << "No platform audio device module (audio layer " << static_cast<int>(audio_layer) << ")";
  return nullptr;
}

}  // namespace lumeric
