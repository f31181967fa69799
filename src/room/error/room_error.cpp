/*
 * Builds the error for a request the service refused and renders each kind of room error as text,
 * in a reading form and a debug form. Both renderers switch on the kind and read just the members
 * its factory filled, so the engine and WebRTC optionals are dereferenced without a check. The
 * string functions run the matching renderer into a collecting sink.
 */
#include "room/error/room_error.h"

namespace velmora::room {

namespace text = velmora_protocol::text;
using velmora_protocol::FmtResult;
using velmora_protocol::TextSink;

// The constructors take no reason, so it is set afterwards; for the other kinds it keeps its
// value-initialized default and carries no meaning.
RoomError RoomError::request(velmora_protocol::RequestResponseReason reason, std::string message) {
  RoomError error(Kind::Request, std::move(message));
  error.reason_ = reason;
  return error;
}

FmtResult RoomError::fmt(TextSink& sink) const {
  switch (kind_) {
    case Kind::Engine:
      // A failed prefix write is returned at once, so the payload is not attempted after it.
      if (!text::write(sink, "engine: ")) return FmtResult::error();
      return engine_->fmt(sink);
    case Kind::Internal:
      if (!text::write(sink, "room failure: ")) return FmtResult::error();
      return text::write(sink, text_);
    case Kind::Rtc:
      if (!text::write(sink, "rtc: ")) return FmtResult::error();
      return text::write(sink, rtc_->to_string());
    case Kind::TrackAlreadyPublished:
      return text::write(sink, "this track or a track of the same source is already published");
    case Kind::AlreadyClosed:
      return text::write(sink, "already closed");
    case Kind::Request:
      if (!text::write(sink, "request error: ")) return FmtResult::error();
      if (!text::write(sink, velmora_protocol::enum_name(reason_))) return FmtResult::error();
      if (!text::write(sink, " - ")) return FmtResult::error();
      return text::write(sink, text_);
  }
  // Every listed kind returns from its own case, so this is reached only with a value outside the
  // enum.
  return FmtResult::ok();
}

FmtResult RoomError::fmt_debug(TextSink& sink) const {
  switch (kind_) {
    case Kind::Engine:
      return text::write_kind(sink, "Engine", [&](TextSink& s) { return engine_->fmt_debug(s); });
    case Kind::Internal:
      // The text is quoted here, while fmt writes it bare after its prefix.
      return text::write_kind(sink, "Internal", [&](TextSink& s) { return text::write_quoted(s, text_); });
    case Kind::Rtc:
      return text::write_kind(sink, "Rtc", [&](TextSink& s) { return rtc_->fmt_debug(s); });
    case Kind::TrackAlreadyPublished:
      return text::write(sink, "TrackAlreadyPublished");
    case Kind::AlreadyClosed:
      return text::write(sink, "AlreadyClosed");
    case Kind::Request:
      return text::RecordWriter(sink, "Request")
          .field("reason", [&](TextSink& s) { return text::write(s, velmora_protocol::enum_name(reason_)); })
          .field("message", [&](TextSink& s) { return text::write_quoted(s, text_); })
          .finish();
  }
  return FmtResult::ok();
}

std::string RoomError::to_string() const {
  velmora_protocol::StringSink sink;
  (void)fmt(sink);
  return sink.take();
}

std::string RoomError::debug_string() const {
  velmora_protocol::StringSink sink;
  (void)fmt_debug(sink);
  return sink.take();
}

}  // namespace velmora::room
