// The platform's own audio device module. This library plays no sound on any platform it builds for,
// so it makes none: callers get a null module and carry on without one.
#pragma once

#include "lumeric/api/audio/audio_device.h"
#include "lumeric/base/environment.h"

namespace lumeric {

scoped_refptr<AudioDeviceModule> CreateAudioDeviceModule(const Environment& env,
                                                         AudioDeviceModule::AudioLayer audio_layer);

}  // namespace lumeric
