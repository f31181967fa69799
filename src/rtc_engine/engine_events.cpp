/*
 * Writes the debug text of engine events and turns session events into engine events. fmt_debug
 * visits the variant with DebugWriter, which builds the text of the engine's own kinds here and
 * hands the session's kinds to SessionEvent::fmt_debug. forwarded_engine_event moves a session
 * event's record into the engine's variant and leaves Close out.
 */
#include "rtc_engine/engine_events.h"

#include <type_traits>

#include "protocol/text/text_forms.h"

namespace velmora::rtc_engine {

namespace text = velmora_protocol::text;

namespace {

// Declared without a body, so a V that is not a std::variant fails to compile.
template <class T, class V>
struct IsAlternative;
// Takes the variant's alternatives apart and folds over them: true for session_event::Data against
// SessionEvent::Value, false for engine_event::Resuming. The match is on the exact type.
template <class T, class... A>
struct IsAlternative<T, std::variant<A...>> : std::bool_constant<(std::is_same_v<T, A> || ...)> {};

// Asks the sender for its state while writing, so the text tells how things stand at that moment,
// not when the event was made.
FmtResult write_ack(TextSink& sink, const EngineAck& ack) {
  return text::RecordWriter(sink, "Sender")
      .field("closed", [&](TextSink& s) { return text::write_bool(s, ack.is_closed()); })
      .finish();
}

FmtResult write_ack_tuple(TextSink& sink, std::string_view name, const EngineAck& ack) {
  return text::write_kind(sink, name, [&](TextSink& s) { return write_ack(s, ack); });
}

// A new kind in EngineEvent::Value needs an overload here unless it is also a session kind; with
// neither, std::visit does not compile.
struct DebugWriter {
  TextSink& sink;

  FmtResult operator()(const engine_event::ParticipantReconcile& e) const {
    return text::RecordWriter(sink, "ParticipantReconcile")
        .field("seen_identities",
               [&](TextSink& s) {
                 text::ListWriter set(s, true);
                 // std::set iterates in sorted order, so equal sets give the same text.
                 for (const auto& id : e.seen_identities) set.element([&](TextSink& t) { return id.fmt_debug(t); });
                 return set.finish();
               })
        .finish();
  }
  FmtResult operator()(const engine_event::Resuming& e) const { return write_ack_tuple(sink, "Resuming", e.tx); }
  FmtResult operator()(const engine_event::Resumed& e) const { return write_ack_tuple(sink, "Resumed", e.tx); }
  FmtResult operator()(const engine_event::Restarting& e) const { return write_ack_tuple(sink, "Restarting", e.tx); }
  FmtResult operator()(const engine_event::Restarted& e) const { return write_ack_tuple(sink, "Restarted", e.tx); }
  FmtResult operator()(const engine_event::SignalResumed& e) const {
    return text::RecordWriter(sink, "SignalResumed")
        .field("reconnect_response", [&](TextSink& s) { return velmora_protocol::fmt_debug(e.reconnect_response, s); })
        .field("tx", [&](TextSink& s) { return write_ack(s, e.tx); })
        .finish();
  }
  FmtResult operator()(const engine_event::SignalRestarted& e) const {
    return text::RecordWriter(sink, "SignalRestarted")
        .field("join_response", [&](TextSink& s) { return velmora_protocol::fmt_debug(e.join_response, s); })
        .field("tx", [&](TextSink& s) { return write_ack(s, e.tx); })
        .finish();
  }
  FmtResult operator()(const engine_event::Disconnected& e) const {
    return text::RecordWriter(sink, "Disconnected")
        .field("reason", [&](TextSink& s) { return text::write(s, velmora_protocol::enum_name(e.reason)); })
        .finish();
  }
  // A forwarded kind has the text of the session event it came from.
  template <class T>
    requires IsAlternative<T, SessionEvent::Value>::value
  FmtResult operator()(const T& e) const {
    // The visitor has only a const reference and SessionEvent owns its value, so the record is
    // copied to be printed.
    const SessionEvent as_session{SessionEvent::Value(e)};
    return as_session.fmt_debug(sink);
  }
};

}  // namespace

FmtResult EngineEvent::fmt_debug(TextSink& sink) const { return std::visit(DebugWriter{sink}, value); }

std::string EngineEvent::debug_string() const {
  velmora_protocol::StringSink sink;
  (void)fmt_debug(sink);
  return sink.take();
}

std::string EngineEvent::debug_string_alternate() const {
  velmora_protocol::StringSink sink({velmora_protocol::TextLayout::Alternate});
  (void)fmt_debug(sink);
  return sink.take();
}

std::optional<EngineEvent> forwarded_engine_event(SessionEvent&& event) {
  return std::visit(
      [](auto&& e) -> std::optional<EngineEvent> {
        using T = std::decay_t<decltype(e)>;
        // The test must be `if constexpr`: EngineEvent::Value has no Close alternative, so the
        // other branch would not compile for it. For Close nothing is moved out of the event.
        if constexpr (std::is_same_v<T, session_event::Close>) {
          return std::nullopt;
        } else {
          return EngineEvent{EngineEvent::Value(std::move(e))};
        }
      },
      std::move(event.value));
}

}  // namespace velmora::rtc_engine
