// The binding's error and the SDP parse failure, as the room logic sees them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/text/text_sink.h"

namespace velmora_ffi {
struct RtcError;
}

namespace velmora::webrtc {

enum class RtcErrorType : uint8_t { Internal = 0, InvalidSdp = 1, InvalidState = 2 };

std::string_view debug_name(RtcErrorType type);

struct RtcError {
  RtcErrorType error_type = RtcErrorType::Internal;
  std::string message;

  // "an RtcError occurred: <type> - <message>"
  std::string to_string() const;
  // RtcError { error_type: Internal, message: "..." }, in the sink's layout.
  velmora_protocol::FmtResult fmt_debug(velmora_protocol::TextSink& sink) const;
  std::string debug_string() const;
  bool operator==(const RtcError&) const = default;

  // From the error text a glue operation failed with: InvalidState when the native type is the
  // invalid-state error (6), Internal otherwise, with the native message; an unreadable text gives
  // Internal with the whole text as message. Detail and SCTP cause are dropped.
  static RtcError from_text(std::string_view text);
  // The same rule for a bridge error handed to a completion.
  static RtcError from_bridge(const velmora_ffi::RtcError& error);
};

struct SdpParseError {
  std::string line;  // the failing line, possibly empty
  std::string description;

  // "Failed to parse sdp: <line> - <description>"
  std::string to_string() const;
  // SdpParseError { line: "...", description: "..." }, in the sink's layout.
  velmora_protocol::FmtResult fmt_debug(velmora_protocol::TextSink& sink) const;
  std::string debug_string() const;
  bool operator==(const SdpParseError&) const = default;

  // From the parse-failure text of the glue; a text not of that form is a broken invariant.
  static SdpParseError from_text(std::string_view text);
};

}  // namespace velmora::webrtc
