/*
 * Writes the message by explicit length, as a string_view may lack a terminator, then aborts.
 */
#include "lumeric/base/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace lumeric {

void Fatal(std::string_view message) {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace lumeric
