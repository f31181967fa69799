/*
 * Escapes a text for the debug forms, byte by byte, passing bytes from 0x80 up through unchanged
 * so UTF-8 stays readable.
 */
#include "webrtc/native/debug_text.h"

#include <cstdio>

namespace velmora::webrtc::debug_text {

std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Unsigned, since a signed char would make bytes from 0x80 up negative and send them to the
  // escape below.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buffer[12];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace velmora::webrtc::debug_text
