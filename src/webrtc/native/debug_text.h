// Debug forms of the binding's records: `Name { field: value, ... }`, texts quoted with escapes,
// optionals as `Some(x)` / `None`, lists as `[a, b]`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::debug_text {

std::string quoted(std::string_view text);

template <class T, class F>
std::string optional(const std::optional<T>& value, F&& form) {
  return value ? "Some(" + form(*value) + ")" : "None";
}

template <class T, class F>
std::string list(const std::vector<T>& values, F&& form) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += form(values[i]);
  }
  return out + "]";
}

class Struct {
 public:
  explicit Struct(std::string_view name) : text_(name) {}
  Struct& field(std::string_view name, const std::string& value) {
    text_ += first_ ? " { " : ", ";
    first_ = false;
    text_.append(name).append(": ").append(value);
    return *this;
  }
  std::string finish() const { return first_ ? text_ : text_ + " }"; }

 private:
  std::string text_;
  bool first_ = true;
};

}  // namespace velmora::debug_text
