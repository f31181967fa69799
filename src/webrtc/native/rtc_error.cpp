/*
 * Maps lumeric's errors, whether text or bridge struct, to the binding's two error values and
 * prints them. Text is parsed by the glue first, and an RtcError then takes the same path as a
 * bridge error handed over directly. Unreadable text is kept as the message of an RtcError but is
 * fatal for an SdpParseError.
 */
#include "webrtc/native/rtc_error.h"

#include "lumeric/base/fatal.h"
#include "webrtc/glue/error_text.h"
#include "webrtc/native/debug_text.h"

namespace velmora::webrtc {

std::string_view debug_name(RtcErrorType type) {
  switch (type) {
    case RtcErrorType::Internal: return "Internal";
    case RtcErrorType::InvalidSdp: return "InvalidSdp";
    case RtcErrorType::InvalidState: return "InvalidState";
  }
  // Reached when the value is none of the enumerators, for instance after a cast from a number.
  return "Internal";
}

std::string RtcError::to_string() const {
  return "an RtcError occurred: " + std::string(debug_name(error_type)) + " - " + message;
}

velmora_protocol::FmtResult RtcError::fmt_debug(velmora_protocol::TextSink& sink) const {
  namespace text = velmora_protocol::text;
  // The type is written as a bare name and the message through write_quoted.
  return text::RecordWriter(sink, "RtcError")
      .field("error_type", [&](velmora_protocol::TextSink& s) { return text::write(s, debug_name(error_type)); })
      .field("message", [&](velmora_protocol::TextSink& s) { return text::write_quoted(s, message); })
      .finish();
}

std::string RtcError::debug_string() const { return debug_text::compact(*this); }

RtcError RtcError::from_bridge(const velmora_ffi::RtcError& error) {
  constexpr uint32_t kInvalidState = 6;
  // Native type 6 gives InvalidState; any other number, say 3, gives Internal. InvalidSdp is never
  // produced here.
  return RtcError{error.error_type == kInvalidState ? RtcErrorType::InvalidState : RtcErrorType::Internal, error.message};
}

RtcError RtcError::from_text(std::string_view text) {
  auto parsed = velmora_ffi::rtc_error_from_text(text);
  // The whole text is kept, so a failure that did not come in the glue's error form still tells
  // its reason.
  if (!parsed) return RtcError{RtcErrorType::Internal, std::string(text)};
  return from_bridge(*parsed);
}

std::string SdpParseError::to_string() const { return "Failed to parse sdp: " + line + " - " + description; }

velmora_protocol::FmtResult SdpParseError::fmt_debug(velmora_protocol::TextSink& sink) const {
  namespace text = velmora_protocol::text;
  return text::RecordWriter(sink, "SdpParseError")
      .field("line", [&](velmora_protocol::TextSink& s) { return text::write_quoted(s, line); })
      .field("description", [&](velmora_protocol::TextSink& s) { return text::write_quoted(s, description); })
      .finish();
}

std::string SdpParseError::debug_string() const { return debug_text::compact(*this); }

SdpParseError SdpParseError::from_text(std::string_view text) {
  auto parsed = velmora_ffi::sdp_parse_error_from_text(text);
  // Must precede the moves below, which dereference the parsed value.
  if (!parsed) lumeric::Fatal("malformed parse-failure text: " + std::string(text));
  return SdpParseError{std::move(parsed->line), std::move(parsed->description)};
}

}  // namespace velmora::webrtc
