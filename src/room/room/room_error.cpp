/*
 * Turns a room error into readable text. The formatter picks a prefix by the error's kind and
 * appends the wrapped error or the stored text, and the string conversion runs that same formatter
 * into a string sink.
 */
#include "room/room/room_error.h"

namespace velmora::room {

namespace text = velmora_protocol::text;
using velmora_protocol::FmtResult;
using velmora_protocol::TextSink;

FmtResult RoomError::fmt(TextSink& sink) const {
  switch (kind_) {
    case Kind::Engine:
      // A failed write ends the formatting at once, so a sink may be left holding only part of the
      // text.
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
    case Kind::Request: {
      if (!text::write(sink, "request error: ")) return FmtResult::error();
      const auto name = velmora_protocol::enum_number_name<velmora_protocol::RequestResponseReason>(
          static_cast<int32_t>(reason_));
      // A number without a known name passes null as the name, with the number alongside.
      if (!text::write_enum_number(sink, name ? name->data() : nullptr, static_cast<int32_t>(reason_))) {
        return FmtResult::error();
      }
      if (!text::write(sink, " - ")) return FmtResult::error();
      return text::write(sink, text_);
    }
  }
  // Every case above returns, so this is reached only when kind_ holds none of the listed values.
  return FmtResult::ok();
}

std::string RoomError::to_string() const {
  velmora_protocol::StringSink sink;
  (void)fmt(sink);
  return sink.take();
}

}  // namespace velmora::room
