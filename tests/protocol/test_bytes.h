#pragma once
// Helpers for comparing encoded bytes in tests.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "protocol/messages/message.h"

namespace velmora_protocol::testing {

inline std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

inline std::vector<uint8_t> bytes_of(const std::string& text) {
  return {text.begin(), text.end()};
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The body of `record`, checking on the way that encoded_len matched the bytes written and the
// reserved buffer never grew.
template <class Record>
std::vector<uint8_t> encoded(const Record& record) {
  Buffer out;
  const uint64_t len = record.encoded_len();
  out.reserve(len);
  const auto capacity = out.capacity();
  record.encode_raw(out);
  if (out.size() != len || out.capacity() != capacity) return {0xDE, 0xAD};  // never a valid expectation
  return out;
}

}  // namespace velmora_protocol::testing
