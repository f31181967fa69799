// The end of the process on a broken rule (a caller's programming error, such as a frame buffer of
// impossible size) or on a failure nothing may go on from (a random generator that fails): the message
// goes to stderr as "fatal: <message>", then the process aborts. The library's checks and its callers'
// glue share it.
#pragma once

#include <string_view>

namespace lumeric {

[[noreturn]] void Fatal(std::string_view message);

}  // namespace lumeric
