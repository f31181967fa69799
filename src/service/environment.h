// The process's environment and standard streams, as the publisher uses them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::service {

// The variable's value; absent when it is not set or is not valid UTF-8.
std::optional<std::string> read_env(const char* name);

bool is_valid_utf8(std::string_view text);

// Writes the text and a line feed to the file descriptor at once (no buffering); a stream the parent
// has closed is ignored.
void write_line(int fd, std::string_view text);

}  // namespace velmora::service
