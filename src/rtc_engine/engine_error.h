#pragma once

#include <optional>
#include <string>

#include "protocol/text/text_sink.h"
#include "runtime/outcome.h"
#include "signal_client/signal_error.h"
#include "webrtc/native/rtc_error.h"

namespace velmora::rtc_engine {

// The session's and the engine's error: a signalling failure, a failure of the WebRTC binding, a
// connection problem or an internal one.
class EngineError {
 public:
  enum class Kind { Signal, Rtc, Connection, Internal };

  static EngineError signal(velmora_api::SignalError error) { return EngineError(Kind::Signal, std::move(error)); }
  static EngineError rtc(webrtc::RtcError error) { return EngineError(Kind::Rtc, std::move(error)); }
  static EngineError connection(std::string text) { return EngineError(Kind::Connection, std::move(text)); }
  static EngineError internal(std::string text) { return EngineError(Kind::Internal, std::move(text)); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // Connection, Internal
  const std::optional<velmora_api::SignalError>& signal_error() const { return signal_; }
  const std::optional<webrtc::RtcError>& rtc_error() const { return rtc_; }

  // The display text ("connection error: timeout"; the Rtc variant shows only "internal webrtc failure").
  velmora_protocol::FmtResult fmt(velmora_protocol::TextSink& sink) const;
  std::string to_string() const;
  // The variant and its payload, in the sink's layout: Signal(Closed), Connection("timeout").
  velmora_protocol::FmtResult fmt_debug(velmora_protocol::TextSink& sink) const;
  std::string debug_string() const;
  std::string debug_string_alternate() const;

 private:
  EngineError(Kind kind, velmora_api::SignalError error) : kind_(kind), signal_(std::move(error)) {}
  EngineError(Kind kind, webrtc::RtcError error) : kind_(kind), rtc_(std::move(error)) {}
  EngineError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<velmora_api::SignalError> signal_;
  std::optional<webrtc::RtcError> rtc_;
};

template <class T>
using EngineResult = runtime::Outcome<T, EngineError>;

}  // namespace velmora::rtc_engine
