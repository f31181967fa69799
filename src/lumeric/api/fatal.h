// The end of the process on a broken rule of the API (a caller's programming error, such as a frame
// buffer of impossible size): the message goes to stderr as "fatal: <message>", then the process
// aborts. Used by the library's own checks and by its callers' glue alike.
#pragma once

#include <string_view>

namespace lumeric {

[[noreturn]] void Fatal(std::string_view message);

}  // namespace lumeric
