/*
 * Writes one line to stderr and aborts; the precision bounds a view without terminator.
 */
#include "webrtc/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace velmora::webrtc_detail {

void fatal(std::string_view message) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace velmora::webrtc_detail
