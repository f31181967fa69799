// The error of every fallible signal-client operation, with its display text and its debug form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/messages/enums.h"
#include "protocol/text/text_sink.h"
#include "protocol/wire/decode_error.h"
#include "runtime/outcome.h"

namespace velmora_api {

class SignalError {
 public:
  // The variants, in the order of their index.
  enum class Kind : std::uint8_t {
    UrlParse,
    TokenFormat,
    Client,
    Server,
    Handshake,
    ProtoParse,
    Timeout,
    SendError,
    Connection,
    Closed,
    TransportNotConfigured,
    RegionError,
    LeaveRequest,
  };

  static SignalError url_parse(std::string text) { return with_text(Kind::UrlParse, std::move(text)); }
  static SignalError token_format() { return SignalError(Kind::TokenFormat); }
  // The HTTP statuses are stored as received when they lie in 100..999, else as 502.
  static SignalError client(int status, std::string text);
  static SignalError server(int status, std::string text);
  static SignalError handshake(int status);
  static SignalError proto_parse(velmora_protocol::DecodeError error);
  static SignalError timeout(std::string text) { return with_text(Kind::Timeout, std::move(text)); }
  static SignalError send_error() { return SignalError(Kind::SendError); }
  static SignalError connection(std::string text) { return with_text(Kind::Connection, std::move(text)); }
  static SignalError closed() { return SignalError(Kind::Closed); }
  static SignalError transport_not_configured() { return SignalError(Kind::TransportNotConfigured); }
  static SignalError region_error(std::string text) { return with_text(Kind::RegionError, std::move(text)); }
  static SignalError leave_request(velmora_protocol::DisconnectReason reason,
                                   velmora_protocol::LeaveRequestAction action);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // UrlParse, Client, Server, Timeout, Connection, RegionError
  std::uint16_t status() const { return status_; }  // Client, Server, Handshake
  const velmora_protocol::DecodeError& decode_error() const { return decode_error_; }  // ProtoParse
  velmora_protocol::DisconnectReason reason() const { return reason_; }  // LeaveRequest
  velmora_protocol::LeaveRequestAction action() const { return action_; }  // LeaveRequest

  // The display text ("client error: 404 Not Found - no room"); hands back only the sink's failure.
  velmora_protocol::FmtResult fmt(velmora_protocol::TextSink& sink) const;
  std::string to_string() const;
  // The variant name and its payload: Client(404, "no room"), Handshake { status: 401 }, Closed.
  velmora_protocol::FmtResult fmt_debug(velmora_protocol::TextSink& sink) const;
  std::string debug_string() const;

  bool operator==(const SignalError&) const = default;

 private:
  explicit SignalError(Kind kind) : kind_(kind) {}
  static SignalError with_text(Kind kind, std::string text) {
    SignalError e(kind);
    e.text_ = std::move(text);
    return e;
  }
  static SignalError with_status(Kind kind, int status, std::string text);

  Kind kind_;
  std::string text_;
  std::uint16_t status_ = 0;
  velmora_protocol::DecodeError decode_error_;
  velmora_protocol::DisconnectReason reason_{};
  velmora_protocol::LeaveRequestAction action_{};
};

// The standard reason phrase of an HTTP status ("Not Found"), or nothing for a code without one.
std::optional<std::string_view> http_reason_phrase(std::uint16_t status);

// The error text of a capability number that names no `ClientCapability`.
inline constexpr std::string_view kUnknownClientCapability = "unknown client capability";

// The capability a number received from the server names, or the error kUnknownClientCapability.
using CapabilityResult = velmora::runtime::Outcome<velmora_protocol::ClientCapability, std::string>;
CapabilityResult client_capability_try_from(std::int32_t value);

}  // namespace velmora_api
