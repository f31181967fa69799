/*
 * Packs native errors into one string that can travel as the text of a BridgeError, and unpacks
 * such strings again. The writers put fixed-width hex fields before the free text, so the readers
 * cut by position and need no separators. The two functions of a pair must change together, widths
 * and offsets alike.
 */
#include "webrtc/glue/error_text.h"

#include <cstdio>

namespace velmora_ffi {
namespace {

// The width is a minimum, so a longer value is written whole. A 64-bit value needs at most sixteen
// digits, which fit the buffer with the NUL.
std::string hex(uint64_t value, int digits) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%0*llx", digits, static_cast<unsigned long long>(value));
  return buffer;
}

// An unsigned hexadecimal field of fixed width; a "+" may stand in the first position.
std::optional<uint64_t> read_hex(std::string_view field) {
  if (field.empty()) return std::nullopt;
  if (field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : field) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // There is no overflow check here: callers pass at most eight characters, which fit in 32
    // bits.
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return value;
}

}  // namespace

RtcError rtc_error_from_native(const lumeric::RTCError& error) {
  RtcError out;
  out.error_type = static_cast<uint32_t>(error.type());
  out.message = error.message();
  out.error_detail = static_cast<uint32_t>(error.error_detail());
  // The flag tells a missing cause from a real cause of 0, as both store 0 in the code field.
  out.has_sctp_cause_code = error.sctp_cause_code().has_value();
  out.sctp_cause_code = error.sctp_cause_code().value_or(0);
  return out;
}

std::string rtc_error_to_text(const RtcError& error) {
  return hex(error.error_type, 8) + hex(error.error_detail, 8) + hex(error.has_sctp_cause_code ? 1 : 0, 2) +
         hex(error.sctp_cause_code, 4) + error.message;
}

std::optional<RtcError> rtc_error_from_text(std::string_view text) {
  if (text.size() < 22) return std::nullopt;
  const auto type = read_hex(text.substr(0, 8));
  const auto detail = read_hex(text.substr(8, 8));
  const auto flag = read_hex(text.substr(16, 2));
  const auto cause = read_hex(text.substr(18, 4));
  if (!type || !detail || !flag || !cause) return std::nullopt;
  RtcError out;
  out.error_type = (*type >= 1 && *type <= 11) ? static_cast<uint32_t>(*type) : 0;
  out.error_detail = (*detail >= 1 && *detail <= 7) ? static_cast<uint32_t>(*detail) : 0;
  out.has_sctp_cause_code = *flag == 1;
  // Four hex digits reach at most 0xffff, so the narrowing loses nothing.
  out.sctp_cause_code = static_cast<uint16_t>(*cause);
  out.message = std::string(text.substr(22));
  return out;
}

void throw_native_error(const lumeric::RTCError& error) {
  throw BridgeError(rtc_error_to_text(rtc_error_from_native(error)));
}

std::string sdp_parse_error_to_text(const lumeric::SdpParseError& error) {
  return hex(error.line.size(), 8) + error.line + error.description;
}

std::optional<lumeric::SdpParseError> sdp_parse_error_from_text(std::string_view text) {
  if (text.size() < 8) return std::nullopt;
  const auto length = read_hex(text.substr(0, 8));
  // The size test above keeps the subtraction from wrapping. In "00000003a=xbad" the length 3 is
  // within the 6 bytes left, giving "a=x" and "bad".
  if (!length || *length > text.size() - 8) return std::nullopt;
  lumeric::SdpParseError out;
  out.line = std::string(text.substr(8, *length));
  out.description = std::string(text.substr(8 + *length));
  return out;
}

}  // namespace velmora_ffi
