/*
 * Renders a DecodeError as one line of text, its pairs in stack order before the description, and
 * compares two errors by content.
 */
#include "protocol/wire/decode_error.h"

#include <cstring>

namespace velmora_protocol {

std::string DecodeError::to_string() const {
  std::string text = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : stack) {
    text += message;
    text += '.';
    text += field;
    text += ": ";
  }
  text += description;
  return text;
}

bool operator==(const DecodeError& a, const DecodeError& b) {
  if (a.description != b.description || a.stack.size() != b.stack.size()) return false;
  for (std::size_t i = 0; i < a.stack.size(); ++i) {
    // Compares characters, not pointers, since equal literals may have different addresses. The
    // size check above keeps `i` valid for both stacks.
    if (std::strcmp(a.stack[i].first, b.stack[i].first) != 0 ||
        std::strcmp(a.stack[i].second, b.stack[i].second) != 0)
      return false;
  }
  return true;
}

}  // namespace velmora_protocol
