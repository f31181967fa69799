// Broken size rules of the frame buffers end the process, as the native library's own checks do.
#pragma once

#include <string_view>

namespace velmora::webrtc_detail {

[[noreturn]] void fatal(std::string_view message);

}  // namespace velmora::webrtc_detail
