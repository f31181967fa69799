/*
 * Renders session events as debug text and, separately, builds the data-track update for a list of
 * participants. SessionEvent::fmt_debug visits the held alternative with an EventWriter, whose
 * matching overload opens a record and gives each field a small closure that writes the value once
 * it is handed a sink. Many of these closures borrow from the event instead of copying, so the
 * event has to outlive the call and stay unchanged during it. The data-track inputs have their own
 * visitors for the alternatives nested inside them, and EventWriter wraps their output in the
 * outer name. debug_string runs the same path into a string sink.
 */
#include "rtc_engine/session_events.h"

#include <cstdio>

#include "protocol/text/text_forms.h"
#include "runtime/overloaded.h"

namespace velmora::rtc_engine {

namespace vp = velmora_protocol;
namespace text = velmora_protocol::text;

namespace {

// Writers of one value into a sink, for the record and list helpers.
auto quoted(const std::string& s) {
  // The closure keeps a reference to the string, so the argument must outlive the write. Passing a
  // temporary works only within the same full expression, not for a closure stored in a variable.
  return [&s](TextSink& sink) { return text::write_quoted(sink, s); };
}
auto flag(bool b) {
  return [b](TextSink& sink) { return text::write_bool(sink, b); };
}
auto unsigned_number(uint64_t n) {
  return [n](TextSink& sink) { return text::write_uint(sink, n); };
}
auto signed_number(int64_t n) {
  return [n](TextSink& sink) { return text::write_int(sink, n, 64); };
}
template <class T>
auto protocol(const T& v) {
  // Borrows the value, and the qualified call picks the formatters of the protocol namespace.
  // Types formatted by a member function go through identifier instead.
  return [&v](TextSink& sink) { return vp::fmt_debug(v, sink); };
}
template <class T>
auto identifier(const T& v) {
  return [&v](TextSink& sink) { return v.fmt_debug(sink); };
}
// Writes None, or the value wrapped in Some. The value callback is not run when present is false,
// which is what lets optional_of dereference its optional inside the callback.
template <class Fn>
FmtResult write_optional(TextSink& sink, bool present, Fn&& value) {
  if (!present) return text::write(sink, "None");
  return text::write_kind(sink, "Some", value);
}
// Adapts an optional to a field writer. make turns the contained value into a writer, and that
// writer is called at once, so it may borrow from the value. The optional itself is held by
// reference, while make is copied into the closure.
template <class T, class Fn>
auto optional_of(const std::optional<T>& v, Fn make) {
  return [&v, make](TextSink& sink) {
    return write_optional(sink, v.has_value(), [&](TextSink& s) { return make(*v)(s); });
  };
}
// Same scheme as optional_of for a vector: make is called for one element at a time and its writer
// is used before the loop moves on. An empty vector still goes through finish and comes out as an
// empty list.
template <class T, class Fn>
auto sequence_of(const std::vector<T>& list, Fn make) {
  return [&list, make](TextSink& sink) {
    // The false flag goes with element, for plain lists; the maps further down pass true and use
    // entry with a key and a value.
    text::ListWriter w(sink, false);
    for (const auto& e : list) w.element([&](TextSink& s) { return make(e)(s); });
    return w.finish();
  };
}
// The span is copied into the closure, but the bytes it points to are not, so the buffer must stay
// alive until the write is done.
auto bytes(std::span<const uint8_t> b) {
  return [b](TextSink& sink) {
    text::ListWriter w(sink, false);
    // Going through write_uint makes each byte appear as a number and not as a character.
    for (uint8_t v : b) w.element([v](TextSink& s) { return text::write_uint(s, v); });
    return w.finish();
  };
}

// "10s", "1.5s", "250ms", "0ns": the largest unit in which the value is at least 1.
std::string duration_text(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0ns";
  struct Unit {
    int64_t size;
    const char* name;
  };
  // The order from largest to smallest matters, because the first unit that fits returns. With
  // nanoseconds first, every positive duration would be printed in ns.
  for (Unit u : {Unit{1'000'000'000, "s"}, Unit{1'000'000, "ms"}, Unit{1'000, "µs"}, Unit{1, "ns"}}) {
    if (ns < u.size) continue;
    std::string out = std::to_string(ns / u.size);
    int64_t rest = ns % u.size;
    if (rest != 0) {
      std::string frac;
      // Long division for the decimals: scale starts at a tenth of the unit, and the loop stops
      // once nothing is left, so there are no trailing zeros. For 1,050,000,000 ns the rest is
      // 50,000,000; scale 100,000,000 gives 0, scale 10,000,000 gives 5 and empties the rest,
      // hence "1.05s". Zeros inside the fraction are kept because a digit is pushed on each pass.
      for (int64_t scale = u.size / 10; scale > 0 && rest != 0; scale /= 10) {
        frac.push_back(static_cast<char>('0' + rest / scale));
        rest %= scale;
      }
      out += "." + frac;
    }
    return out + u.name;
  }
  // Reached only by negative durations, which are smaller than every unit size: -1.5 s is printed
  // as "-1500000000ns".
  return std::to_string(ns) + "ns";
}

// The chat message as the room holds it: id, message, timestamp, edit_timestamp, then the two flags
// as optional values (present whenever the message came from the wire, which always carries them).
FmtResult chat_message(const vp::ChatMessage& m, TextSink& sink) {
  // The message holds plain bools, so presence is passed as a constant true and the text reads
  // Some(true) or Some(false), never None.
  auto present_flag = [](bool b) { return [b](TextSink& s) { return write_optional(s, true, flag(b)); }; };
  return text::RecordWriter(sink, "ChatMessage")
      .field("id", quoted(m.id))
      .field("message", quoted(m.message))
      .field("timestamp", signed_number(m.timestamp))
      .field("edit_timestamp", optional_of(m.edit_timestamp, [](int64_t v) { return signed_number(v); }))
      .field("deleted", present_flag(m.deleted))
      .field("generated", present_flag(m.generated))
      .finish();
}

FmtResult transcription_segment(const vp::TranscriptionSegment& s, TextSink& sink) {
  return text::RecordWriter(sink, "TranscriptionSegment")
      .field("id", quoted(s.id))
      .field("text", quoted(s.text))
      .field("start_time", signed_number(s.start_time))
      .field("end_time", signed_number(s.end_time))
      .field("final", flag(s.final))
      .field("language", quoted(s.language))
      .finish();
}

// Takes the enum by value, so unlike protocol the closure doesn't depend on the lifetime of the
// field it was made from.
template <class E>
auto enumeration(E e) {
  return [e](TextSink& sink) { return vp::fmt_debug(e, sink); };
}
// Separate from enumeration because the overload for DataPacketKind is declared in this namespace,
// while enumeration calls the one qualified with the protocol namespace.
auto packet_kind(DataPacketKind k) {
  return [k](TextSink& sink) { return fmt_debug(k, sink); };
}

// Visitor with one overload for each alternative of SessionEvent::Value. std::visit needs all of
// them, so a new alternative without an overload here fails to compile. The sink is borrowed, and
// the visitor is meant to live only for the visit.
struct EventWriter {
  TextSink& sink;
  using Rec = text::RecordWriter;

  // The counted handle is left out of the text; it only keeps a count alive and carries nothing to
  // print.
  FmtResult operator()(const session_event::ParticipantUpdate& e) const {
    return Rec(sink, "ParticipantUpdate").field("updates", sequence_of(e.updates, [](const auto& v) { return protocol(v); })).finish();
  }
  FmtResult operator()(const session_event::Data& e) const {
    return Rec(sink, "Data")
        .field("participant_sid", optional_of(e.participant_sid, [](const auto& v) { return identifier(v); }))
        .field("participant_identity", optional_of(e.participant_identity, [](const auto& v) { return identifier(v); }))
        .field("payload", bytes(e.payload))
        .field("topic", optional_of(e.topic, [](const std::string& v) { return quoted(v); }))
        .field("kind", packet_kind(e.kind))
        .field("encryption_type", enumeration(e.encryption_type))
        .finish();
  }
  // The name shows up twice in the output, as the event and as the nested record: ChatMessage {
  // participant_identity: ..., message: ChatMessage { id: ... } }. The inner one comes from the
  // chat_message helper, not from the protocol formatter.
  FmtResult operator()(const session_event::ChatMessage& e) const {
    return Rec(sink, "ChatMessage")
        .field("participant_identity", identifier(e.participant_identity))
        .field("message", [&](TextSink& s) { return chat_message(e.message, s); })
        .finish();
  }
  // The identity is a wrapper type and prints with its type name, whereas track_sid is a plain
  // string and prints as bare quoted text.
  FmtResult operator()(const session_event::Transcription& e) const {
    return Rec(sink, "Transcription")
        .field("participant_identity", identifier(e.participant_identity))
        .field("track_sid", quoted(e.track_sid))
        .field("segments", sequence_of(e.segments, [](const vp::TranscriptionSegment& v) {
                 return [&v](TextSink& s) { return transcription_segment(v, s); };
               }))
        .finish();
  }
  FmtResult operator()(const session_event::SipDTMF& e) const {
    return Rec(sink, "SipDTMF")
        .field("participant_identity", optional_of(e.participant_identity, [](const auto& v) { return identifier(v); }))
        .field("code", unsigned_number(e.code))
        .field("digit", optional_of(e.digit, [](const std::string& v) { return quoted(v); }))
        .finish();
  }
  FmtResult operator()(const session_event::RpcRequest& e) const {
    // Built before the record because the field closure refers to it by reference. It is written
    // without quotes, so a ten second timeout reads response_timeout: 10s.
    const std::string timeout = duration_text(e.response_timeout);
    return Rec(sink, "RpcRequest")
        .field("caller_identity", optional_of(e.caller_identity, [](const auto& v) { return identifier(v); }))
        .field("request_id", quoted(e.request_id))
        .field("method", quoted(e.method))
        .field("payload", quoted(e.payload))
        .field("response_timeout", [&](TextSink& s) { return text::write(s, timeout); })
        .field("version", unsigned_number(e.version))
        .finish();
  }
  // compressed_payload isn't part of the text, so a response carrying its answer there can print
  // None for both payload and error.
  FmtResult operator()(const session_event::RpcResponse& e) const {
    return Rec(sink, "RpcResponse")
        .field("request_id", quoted(e.request_id))
        .field("payload", optional_of(e.payload, [](const std::string& v) { return quoted(v); }))
        .field("error", optional_of(e.error, [](const auto& v) { return protocol(v); }))
        .finish();
  }
  FmtResult operator()(const session_event::RpcAck& e) const {
    return Rec(sink, "RpcAck").field("request_id", quoted(e.request_id)).finish();
  }
  FmtResult operator()(const session_event::MediaTrack& e) const {
    return Rec(sink, "MediaTrack")
        .field("track", [&](TextSink& s) { return fmt_debug(e.track, s); })
        .field("stream", [&](TextSink& s) { return e.stream.fmt_debug(s); })
        .field("transceiver", [&](TextSink& s) { return e.transceiver.fmt_debug(s); })
        .finish();
  }
  FmtResult operator()(const session_event::SpeakersChanged& e) const {
    return Rec(sink, "SpeakersChanged").field("speakers", sequence_of(e.speakers, [](const auto& v) { return protocol(v); })).finish();
  }
  FmtResult operator()(const session_event::ConnectionQuality& e) const {
    return Rec(sink, "ConnectionQuality").field("updates", sequence_of(e.updates, [](const auto& v) { return protocol(v); })).finish();
  }
  FmtResult operator()(const session_event::RoomUpdate& e) const {
    return Rec(sink, "RoomUpdate").field("room", protocol(e.room)).finish();
  }
  FmtResult operator()(const session_event::RoomMoved& e) const {
    return Rec(sink, "RoomMoved").field("moved", protocol(e.moved)).finish();
  }
  FmtResult operator()(const session_event::LocalTrackSubscribed& e) const {
    return Rec(sink, "LocalTrackSubscribed").field("track_sid", quoted(e.track_sid)).finish();
  }
  FmtResult operator()(const session_event::Close& e) const {
    return Rec(sink, "Close")
        .field("source", quoted(e.source))
        .field("reason", enumeration(e.reason))
        .field("action", enumeration(e.action))
        .field("retry_now", flag(e.retry_now))
        .finish();
  }
  // In the three data-stream events participant_identity is a plain string, so it appears as
  // "alice" and not as ParticipantIdentity("alice").
  FmtResult operator()(const session_event::DataStreamHeader& e) const {
    return Rec(sink, "DataStreamHeader")
        .field("header", protocol(e.header))
        .field("participant_identity", quoted(e.participant_identity))
        .field("encryption_type", enumeration(e.encryption_type))
        .finish();
  }
  FmtResult operator()(const session_event::DataStreamChunk& e) const {
    return Rec(sink, "DataStreamChunk")
        .field("chunk", protocol(e.chunk))
        .field("participant_identity", quoted(e.participant_identity))
        .field("encryption_type", enumeration(e.encryption_type))
        .finish();
  }
  FmtResult operator()(const session_event::DataStreamTrailer& e) const {
    return Rec(sink, "DataStreamTrailer")
        .field("trailer", protocol(e.trailer))
        .field("participant_identity", quoted(e.participant_identity))
        .finish();
  }
  FmtResult operator()(const session_event::DataChannelBufferedAmountLowThresholdChanged& e) const {
    return Rec(sink, "DataChannelBufferedAmountLowThresholdChanged")
        .field("kind", packet_kind(e.kind))
        .field("threshold", unsigned_number(e.threshold))
        .finish();
  }
  // The token field gets a fixed marker and its closure doesn't capture the event, so the real
  // value can't reach the sink. Keep it that way when adding fields, since the text may end up
  // wherever debug output goes.
  FmtResult operator()(const session_event::RefreshToken& e) const {
    return Rec(sink, "RefreshToken")
        .field("url", quoted(e.url))
        .field("token", [](TextSink& s) { return text::write(s, vp::kCredentialMarker); })
        .finish();
  }
  FmtResult operator()(const session_event::TrackMuted& e) const {
    return Rec(sink, "TrackMuted").field("sid", quoted(e.sid)).field("muted", flag(e.muted)).finish();
  }
  FmtResult operator()(const session_event::SubscribedQualityUpdate& e) const {
    return Rec(sink, "SubscribedQualityUpdate").field("update", protocol(e.update)).finish();
  }
  // The inner formatter names only the nested alternative, so the outer name is added here:
  // LocalDataTrackInput(SfuUnpublishResponse { handle: 7 }).
  FmtResult operator()(const LocalDataTrackInput& e) const {
    return text::write_kind(sink, "LocalDataTrackInput", [&](TextSink& s) { return e.fmt_debug(s); });
  }
  FmtResult operator()(const RemoteDataTrackInput& e) const {
    return text::write_kind(sink, "RemoteDataTrackInput", [&](TextSink& s) { return e.fmt_debug(s); });
  }
};

}  // namespace

// Stringizes the type name, so the printed name follows the struct: a ParticipantSid holding abc
// gives ParticipantSid("abc"). A new identifier type needs a line both here and in the header's
// macro list, or its fmt_debug stays undefined.
#define VX_IDENT_FMT(Name)                                          \
  FmtResult Name::fmt_debug(TextSink& sink) const {                 \
    return text::write_kind(sink, #Name, quoted(value));            \
  }
VX_IDENT_FMT(ParticipantSid)
VX_IDENT_FMT(ParticipantIdentity)
VX_IDENT_FMT(TrackSid)
VX_IDENT_FMT(DataTrackSid)
#undef VX_IDENT_FMT

FmtResult fmt_debug(DataPacketKind kind, TextSink& sink) { return text::write(sink, debug_name(kind)); }

// Gives the track the same free-function form as the other overloads by forwarding to its member.
FmtResult fmt_debug(const webrtc::MediaStreamTrack& track, TextSink& sink) {
  return track.fmt_debug(sink);
}

FmtResult fmt_debug(const webrtc::IceCandidateError& e, TextSink& sink) {
  return text::RecordWriter(sink, "IceCandidateError")
      .field("address", quoted(e.address))
      .field("port", signed_number(e.port))
      .field("url", quoted(e.url))
      .field("error_code", signed_number(e.error_code))
      .field("error_text", quoted(e.error_text))
      .finish();
}

// Both info and refusal are printed even when unset, so the text shows which of the two the answer
// carried. The visitor must cover every alternative of value, as in EventWriter.
FmtResult LocalDataTrackInput::fmt_debug(TextSink& sink) const {
  return std::visit(
      runtime::Overloaded{
          [&](const SfuPublishResponse& p) {
            return text::RecordWriter(sink, "SfuPublishResponse")
                .field("handle", unsigned_number(p.handle))
                .field("info", optional_of(p.info, [](const auto& v) { return protocol(v); }))
                .field("refusal", optional_of(p.refusal, [](const auto& v) { return protocol(v); }))
                .finish();
          },
          [&](const SfuUnpublishResponse& u) {
            return text::RecordWriter(sink, "SfuUnpublishResponse").field("handle", unsigned_number(u.handle)).finish();
          },
      },
      value);
}

// Both maps are ordered, so entries come out sorted by identity or by handle and equal inputs give
// equal text. A received packet is written as its name around the list of its bytes.
FmtResult RemoteDataTrackInput::fmt_debug(TextSink& sink) const {
  return std::visit(
      runtime::Overloaded{
          [&](const SfuPublicationUpdates& p) {
            return text::RecordWriter(sink, "SfuPublicationUpdates")
                .field("updates",
                       [&](TextSink& s) {
                         text::ListWriter w(s, true);
                         for (const auto& [identity, tracks] : p.updates)
                           w.entry(quoted(identity), sequence_of(tracks, [](const auto& v) { return protocol(v); }));
                         return w.finish();
                       })
                .finish();
          },
          [&](const SfuSubscriberHandles& h) {
            return text::RecordWriter(sink, "SfuSubscriberHandles")
                .field("handles",
                       [&](TextSink& s) {
                         text::ListWriter w(s, true);
                         for (const auto& entry : h.handles) {
                           // The map stores bare integers and strings; the type names are added
                           // only in the text, so an entry for handle 3 reads Handle(3):
                           // DataTrackSid("...").
                           w.entry(
                               [&](TextSink& k) { return text::write_kind(k, "Handle", unsigned_number(entry.first)); },
                               [&](TextSink& v) { return text::write_kind(v, "DataTrackSid", quoted(entry.second)); });
                         }
                         return w.finish();
                       })
                .finish();
          },
          [&](const PacketReceived& r) { return text::write_kind(sink, "PacketReceived", bytes(r.packet)); },
      },
      value);
}

// Example: with local identity "a" and participants a, b with two tracks and c with none, the
// result maps b to its two tracks and c to an empty list. If a is the only participant, the result
// is nullopt, so callers can tell "nobody to report" from "somebody without tracks".
std::optional<RemoteDataTrackInput> publication_updates_from_participants(
    const std::vector<vp::ParticipantInfo>& participants, const std::optional<std::string>& local_identity) {
  RemoteDataTrackInput::SfuPublicationUpdates updates;
  for (const auto& p : participants) {
    // Without a local identity nobody is skipped, and all listed participants go into the update.
    if (local_identity && p.identity == *local_identity) continue;
    // A publisher listed with no data track has unpublished its last one: it stays in the update.
    updates.updates[p.identity] = p.data_tracks;
  }
  // Tests the number of participants kept, not the number of tracks. If an identity is listed
  // twice, the assignment above leaves the tracks of the later record.
  if (updates.updates.empty()) return std::nullopt;
  return RemoteDataTrackInput{std::move(updates)};
}

// The temporary visitor lives until the visit returns, which is long enough for its sink
// reference. A variant left valueless by an exception would make std::visit throw
// std::bad_variant_access.
FmtResult SessionEvent::fmt_debug(TextSink& sink) const { return std::visit(EventWriter{sink}, value); }

std::string SessionEvent::debug_string() const {
  vp::StringSink sink;
  (void)fmt_debug(sink);
  // The formatting result was dropped, so this returns whatever text the sink has gathered, with
  // no sign of a failure to the caller.
  return sink.take();
}

}  // namespace velmora::rtc_engine
