// Debug forms of the binding's records: `Name { field: value, ... }`, texts quoted with escapes. The
// records that other texts nest write themselves into a text sink, in its layout (fmt_debug);
// `compact` renders one of them on a single line.
#pragma once

#include <string>
#include <string_view>

#include "protocol/text/text_sink.h"

namespace velmora::webrtc::debug_text {

// The compact debug text of a value that writes itself into a sink.
template <class T>
std::string compact(const T& value) {
  velmora_protocol::StringSink sink;
  (void)value.fmt_debug(sink);
  return sink.take();
}

std::string quoted(std::string_view text);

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

}  // namespace velmora::webrtc::debug_text
