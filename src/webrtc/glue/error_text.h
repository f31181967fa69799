// The two texts that carry a failure from the glue to the room-logic half.
//
// Error text: error type (8 hex digits), error detail (8), SCTP-cause flag (2), SCTP cause code (4),
// then the message unchanged. Parse-failure text: the byte length N of the failing line (8 hex
// digits), the line, then the description. Hex digits are written in lower case; when read, either
// case is accepted, and one leading "+" may take the place of a field's first digit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lumeric/api/jsep.h"
#include "lumeric/api/rtc_error.h"
#include "webrtc/glue/bridge.h"

namespace velmora_ffi {

RtcError rtc_error_from_native(const lumeric::RTCError& error);
std::string rtc_error_to_text(const RtcError& error);
// None when the text is not an error text (shorter than 22 bytes, or a field that is not hex).
// Types outside 1..11 and details outside 1..7 read as 0; the flag is set only by the value 1.
std::optional<RtcError> rtc_error_from_text(std::string_view text);
// Throws the error text of `error` as a BridgeError.
[[noreturn]] void throw_native_error(const lumeric::RTCError& error);

std::string sdp_parse_error_to_text(const lumeric::SdpParseError& error);
// None when the length field is not hex or longer than what follows it.
std::optional<lumeric::SdpParseError> sdp_parse_error_from_text(std::string_view text);

// A text as lumeric takes it: up to its first NUL character.
inline std::string c_string(std::string_view text) {
  const auto nul = text.find('\0');
  return std::string(nul == std::string_view::npos ? text : text.substr(0, nul));
}

}  // namespace velmora_ffi
