// Errors of the public API: a type, a detail, an optional SCTP cause code and a message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace lumeric {

// Carries the outcome of a call as a plain value: an error type, where NONE stands for success,
// with extras that refine a failure. Callers test ok() first and only then read the error or, from
// an RTCErrorOr, the value. Each setter changes its own field alone, so adding a message, detail
// or cause code to a NONE error leaves it a success.
enum class RTCErrorType {
  NONE = 0,
  UNSUPPORTED_OPERATION = 1,
  UNSUPPORTED_PARAMETER = 2,
  INVALID_PARAMETER = 3,
  INVALID_RANGE = 4,
  SYNTAX_ERROR = 5,
  INVALID_STATE = 6,
  INVALID_MODIFICATION = 7,
  NETWORK_ERROR = 8,
  RESOURCE_EXHAUSTED = 9,
  INTERNAL_ERROR = 10,
  OPERATION_ERROR_WITH_DATA = 11,
};

enum class RTCErrorDetailType {
  NONE = 0,
  DATA_CHANNEL_FAILURE = 1,
  DTLS_FAILURE = 2,
  FINGERPRINT_FAILURE = 3,
  SCTP_FAILURE = 4,
  SDP_SYNTAX_ERROR = 5,
  HARDWARE_ENCODER_NOT_AVAILABLE = 6,
  HARDWARE_ENCODER_ERROR = 7,
};

class RTCError {
 public:
  RTCError() = default;
  explicit RTCError(RTCErrorType type, std::string message = {})
      : type_(type), message_(std::move(message)) {}
  static RTCError OK() { return RTCError(); }

  RTCErrorType type() const { return type_; }
  const std::string& message() const { return message_; }
  void set_message(std::string message) { message_ = std::move(message); }
  RTCErrorDetailType error_detail() const { return detail_; }
  void set_error_detail(RTCErrorDetailType detail) { detail_ = detail; }
  std::optional<uint16_t> sctp_cause_code() const { return sctp_cause_code_; }
  void set_sctp_cause_code(uint16_t code) { sctp_cause_code_ = code; }
  bool ok() const { return type_ == RTCErrorType::NONE; }

 private:
  RTCErrorType type_ = RTCErrorType::NONE;
  std::string message_;
  RTCErrorDetailType detail_ = RTCErrorDetailType::NONE;
  // Stays empty until set_sctp_cause_code() runs, which keeps a cause code of 0 distinct from no
  // code.
  std::optional<uint16_t> sctp_cause_code_;
};

// A value or the error that prevented it.
template <class T>
class RTCErrorOr {
 public:
  RTCErrorOr(T value) : value_(std::move(value)) {}
  RTCErrorOr(RTCError error) : value_(std::move(error)) {}
  bool ok() const { return std::holds_alternative<T>(value_); }
  // std::get throws std::bad_variant_access when the variant holds a value, so check that ok() is
  // false first.
  const RTCError& error() const { return std::get<RTCError>(value_); }
  T& value() { return std::get<T>(value_); }
  const T& value() const { return std::get<T>(value_); }
  // The variant keeps the moved-from T, so ok() stays true afterwards; take the value only once.
  T MoveValue() { return std::move(std::get<T>(value_)); }

 private:
  // T can't be RTCError, because access by type needs each alternative to occur exactly once.
  std::variant<T, RTCError> value_;
};

}  // namespace lumeric
