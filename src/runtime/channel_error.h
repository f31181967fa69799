// The error of a send that a closed channel refused; the value comes back to the caller.
#pragma once

#include <string_view>

namespace velmora::runtime {

template <class T>
struct SendError {
  T value;
  static constexpr std::string_view message() { return "channel closed"; }
};

}  // namespace velmora::runtime
