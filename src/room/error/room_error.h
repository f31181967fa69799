// The error of room and participant operations: an engine failure, a room failure of its own, a failure
// of the WebRTC binding, a track published twice, a room closed already, or a refusal the service gave
// for a request.
#pragma once

#include <optional>
#include <string>

#include "protocol/messages/enums.h"
#include "protocol/text/text_sink.h"
#include "rtc_engine/engine_error.h"
#include "runtime/outcome.h"
#include "webrtc/native/rtc_error.h"

namespace velmora::room {

class RoomError {
 public:
  enum class Kind { Engine, Internal, Rtc, TrackAlreadyPublished, AlreadyClosed, Request };

  static RoomError engine(rtc_engine::EngineError error) { return RoomError(Kind::Engine, std::move(error)); }
  static RoomError internal(std::string text) { return RoomError(Kind::Internal, std::move(text)); }
  static RoomError rtc(webrtc::RtcError error) { return RoomError(Kind::Rtc, std::move(error)); }
  static RoomError track_already_published() { return RoomError(Kind::TrackAlreadyPublished, std::string()); }
  static RoomError already_closed() { return RoomError(Kind::AlreadyClosed, std::string()); }
  static RoomError request(velmora_protocol::RequestResponseReason reason, std::string message);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // Internal; Request: the message
  const std::optional<rtc_engine::EngineError>& engine_error() const { return engine_; }
  const std::optional<webrtc::RtcError>& rtc_error() const { return rtc_; }
  velmora_protocol::RequestResponseReason reason() const { return reason_; }

  // "engine: internal error: track already published", "room failure: track not found", "rtc: ...",
  // "request error: NotFound - no such track".
  velmora_protocol::FmtResult fmt(velmora_protocol::TextSink& sink) const;
  std::string to_string() const;
  // Engine(Internal("...")), Internal("..."), TrackAlreadyPublished, Request { reason: NotFound, message: "..." }
  velmora_protocol::FmtResult fmt_debug(velmora_protocol::TextSink& sink) const;
  std::string debug_string() const;

 private:
  RoomError(Kind kind, rtc_engine::EngineError error) : kind_(kind), engine_(std::move(error)) {}
  RoomError(Kind kind, webrtc::RtcError error) : kind_(kind), rtc_(std::move(error)) {}
  RoomError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<rtc_engine::EngineError> engine_;
  std::optional<webrtc::RtcError> rtc_;
  velmora_protocol::RequestResponseReason reason_{};
};

template <class T>
using RoomResult = runtime::Outcome<T, RoomError>;

}  // namespace velmora::room
