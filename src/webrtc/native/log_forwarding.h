// lumeric's log into the logging facade: every native line, whatever its severity, becomes a debug
// record with the target "lumeric", so that the facade's level alone decides whether they show.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::webrtc {

// Installs the process's one native log sink on first use; it stays until the process ends.
void ensure_log_sink();

// The sink's callback: drops one trailing "\r\n" or "\n" and logs the rest.
void forward_native_log(std::string line, int32_t severity);

}  // namespace velmora::webrtc
