// Desktop duplication on Windows: DXGI 1.2 output duplication on a Direct3D 11 device.
#pragma once

#include <memory>

#include "platform/capture/capture_backend.h"

namespace velmora::platform {

std::unique_ptr<CaptureBackend> make_dxgi_backend();

}  // namespace velmora::platform
