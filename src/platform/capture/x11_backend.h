// Desktop duplication on Linux, over an X server: screens stand for adapters, RandR monitors for
// outputs, the connection for the device, XDamage on the root window for the duplication and an XShm
// image for the staging texture. Like desktop duplication it hands over the current image on the first
// acquisition and afterwards only changed ones. A protocol error or a lost connection becomes a capture
// error; Xlib's default handlers, which end the process, are never reached.
#pragma once

#include <memory>
#include <string>

#include "platform/capture/capture_backend.h"

namespace velmora::platform {

// `display_name` empty: the DISPLAY environment variable.
std::unique_ptr<CaptureBackend> make_x11_backend(std::string display_name = {});

}  // namespace velmora::platform
