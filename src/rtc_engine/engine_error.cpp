#include "rtc_engine/engine_error.h"

#include "protocol/text/text_sink.h"

namespace velmora {

std::string EngineError::to_string() const {
  switch (kind_) {
    case Kind::Signal:
      return "signal failure: " + signal_->to_string();
    case Kind::Rtc:
      return "internal webrtc failure";
    case Kind::Connection:
      return "connection error: " + text_;
    case Kind::Internal:
      return "internal error: " + text_;
  }
  return {};
}

std::string EngineError::debug_string() const {
  switch (kind_) {
    case Kind::Signal:
      return "Signal(" + signal_->debug_string() + ")";
    case Kind::Rtc:
      return "Rtc(" + rtc_->debug_string() + ")";
    case Kind::Connection:
      return "Connection(" + velmora_protocol::text::quoted_text(text_) + ")";
    case Kind::Internal:
      return "Internal(" + velmora_protocol::text::quoted_text(text_) + ")";
  }
  return {};
}

}  // namespace velmora
