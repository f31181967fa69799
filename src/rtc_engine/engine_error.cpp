/*
 * Turns an EngineError into text, in a display form and a debug form. Both formatters switch on
 * the stored kind and read only the payload that this kind's private constructor filled, which is
 * why the optionals are dereferenced without a test. The string helpers run one of the formatters
 * into a local StringSink and take what it collected.
 */
#include "rtc_engine/engine_error.h"

namespace velmora::rtc_engine {

namespace text = velmora_protocol::text;
using velmora_protocol::FmtResult;
using velmora_protocol::TextSink;

FmtResult EngineError::fmt(TextSink& sink) const {
  switch (kind_) {
    case Kind::Signal:
      // A failed prefix write ends the call, so the payload never appears without its prefix.
      if (!text::write(sink, "signal failure: ")) return FmtResult::error();
      return signal_->fmt(sink);
    case Kind::Rtc:
      return text::write(sink, "internal webrtc failure");
    case Kind::Connection:
      if (!text::write(sink, "connection error: ")) return FmtResult::error();
      return text::write(sink, text_);
    case Kind::Internal:
      if (!text::write(sink, "internal error: ")) return FmtResult::error();
      return text::write(sink, text_);
  }
  // Each case returns, so this is reached only if kind_ holds none of the listed values.
  return FmtResult::ok();
}

FmtResult EngineError::fmt_debug(TextSink& sink) const {
  switch (kind_) {
    case Kind::Signal:
      return text::write_kind(sink, "Signal", [&](TextSink& s) { return signal_->fmt_debug(s); });
    case Kind::Rtc:
      return text::write_kind(sink, "Rtc", [&](TextSink& s) { return rtc_->fmt_debug(s); });
    case Kind::Connection:
      return text::write_kind(sink, "Connection", [&](TextSink& s) { return text::write_quoted(s, text_); });
    case Kind::Internal:
      return text::write_kind(sink, "Internal", [&](TextSink& s) { return text::write_quoted(s, text_); });
  }
  return FmtResult::ok();
}

std::string EngineError::to_string() const {
  velmora_protocol::StringSink sink;
  (void)fmt(sink);
  return sink.take();
}

std::string EngineError::debug_string() const {
  velmora_protocol::StringSink sink;
  (void)fmt_debug(sink);
  return sink.take();
}

std::string EngineError::debug_string_alternate() const {
  velmora_protocol::StringSink sink({velmora_protocol::TextLayout::Alternate});
  (void)fmt_debug(sink);
  return sink.take();
}

}  // namespace velmora::rtc_engine
