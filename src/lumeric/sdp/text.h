// Small text helpers for the SDP reader and writer.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumeric::sdp {

std::vector<std::string_view> Split(std::string_view text, char separator);
// Splits on runs of blanks; no empty fields.
std::vector<std::string_view> Fields(std::string_view text);
std::string_view Trim(std::string_view text);

// Whole-text decimal numbers in a range; nothing on any other input.
template <class T>
std::optional<T> ToNumber(std::string_view text, T min, T max) {
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    return std::nullopt;
  }
  return value;
}

}  // namespace lumeric::sdp
