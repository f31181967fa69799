#include "webrtc/native/rtc_error.h"

#include "lumeric/base/fatal.h"
#include "webrtc/glue/error_text.h"
#include "webrtc/native/debug_text.h"

namespace velmora {

std::string_view debug_name(RtcErrorType type) {
  switch (type) {
    case RtcErrorType::Internal: return "Internal";
    case RtcErrorType::InvalidSdp: return "InvalidSdp";
    case RtcErrorType::InvalidState: return "InvalidState";
  }
  return "Internal";
}

std::string RtcError::to_string() const {
  return "an RtcError occurred: " + std::string(debug_name(error_type)) + " - " + message;
}

std::string RtcError::debug_string() const {
  return debug_text::Struct("RtcError")
      .field("error_type", std::string(debug_name(error_type)))
      .field("message", debug_text::quoted(message))
      .finish();
}

RtcError RtcError::from_bridge(const velmora_ffi::RtcError& error) {
  constexpr uint32_t kInvalidState = 6;
  return RtcError{error.error_type == kInvalidState ? RtcErrorType::InvalidState : RtcErrorType::Internal, error.message};
}

RtcError RtcError::from_text(std::string_view text) {
  auto parsed = velmora_ffi::rtc_error_from_text(text);
  if (!parsed) return RtcError{RtcErrorType::Internal, std::string(text)};
  return from_bridge(*parsed);
}

std::string SdpParseError::to_string() const { return "Failed to parse sdp: " + line + " - " + description; }

std::string SdpParseError::debug_string() const {
  return debug_text::Struct("SdpParseError")
      .field("line", debug_text::quoted(line))
      .field("description", debug_text::quoted(description))
      .finish();
}

SdpParseError SdpParseError::from_text(std::string_view text) {
  auto parsed = velmora_ffi::sdp_parse_error_from_text(text);
  if (!parsed) lumeric::Fatal("malformed parse-failure text: " + std::string(text));
  return SdpParseError{std::move(parsed->line), std::move(parsed->description)};
}

}  // namespace velmora
