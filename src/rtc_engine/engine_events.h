// What the engine reports to the room: the session's events (all but Close) forwarded unchanged, the
// steps of a recovery (each with an acknowledgement the room answers once it has handled it), and the
// engine's end.
#pragma once

#include <set>
#include <string>
#include <variant>

#include "protocol/messages/enums.h"
#include "protocol/messages/responses.h"
#include "protocol/text/text_sink.h"
#include "rtc_engine/session_events.h"
#include "runtime/mpsc.h"
#include "runtime/oneshot.h"

namespace velmora::rtc_engine {

// The acknowledgement of a recovery event: the room sends on it (or drops it) once it has handled the
// event; the engine goes on either way.
using EngineAck = runtime::oneshot::Sender<std::monostate>;
using EngineAckWait = runtime::oneshot::Receiver<std::monostate>;

namespace engine_event {
// The participants the service named in participant updates while the session was being resumed.
struct ParticipantReconcile {
  std::set<ParticipantIdentity> seen_identities;
};
struct Resuming {
  EngineAck tx;
};
struct Resumed {
  EngineAck tx;
};
struct SignalResumed {
  velmora_protocol::ReconnectResponse reconnect_response;
  EngineAck tx;
};
struct Restarting {
  EngineAck tx;
};
struct Restarted {
  EngineAck tx;
};
struct SignalRestarted {
  velmora_protocol::JoinResponse join_response;
  EngineAck tx;
};
struct Disconnected {
  velmora_protocol::DisconnectReason reason = velmora_protocol::DisconnectReason::UnknownReason;
};
}  // namespace engine_event

struct EngineEvent {
  // The forwarded kinds are the session's own records, so a forwarded event keeps every field as it was.
  using Value = std::variant<
      session_event::ParticipantUpdate, engine_event::ParticipantReconcile, session_event::MediaTrack,
      session_event::Data, session_event::ChatMessage, session_event::Transcription, session_event::SipDTMF,
      session_event::RpcRequest, session_event::RpcResponse, session_event::RpcAck,
      session_event::SpeakersChanged, session_event::ConnectionQuality, session_event::RoomUpdate,
      session_event::RoomMoved, engine_event::Resuming, engine_event::Resumed, engine_event::SignalResumed,
      engine_event::Restarting, engine_event::Restarted, engine_event::SignalRestarted,
      engine_event::Disconnected, session_event::LocalTrackSubscribed, session_event::DataStreamHeader,
      session_event::DataStreamChunk, session_event::DataStreamTrailer,
      session_event::DataChannelBufferedAmountLowThresholdChanged, session_event::RefreshToken,
      session_event::TrackMuted, session_event::SubscribedQualityUpdate, LocalDataTrackInput,
      RemoteDataTrackInput>;
  Value value;

  // The debug text: a forwarded kind reads as the session event of the same name; the recovery events
  // show their acknowledgement as `Sender { closed: false }`.
  FmtResult fmt_debug(TextSink& sink) const;
  std::string debug_string() const;
  std::string debug_string_alternate() const;
};

using EngineEmitter = runtime::mpsc::UnboundedSender<EngineEvent>;
using EngineEvents = runtime::mpsc::UnboundedReceiver<EngineEvent>;

// The session event of the same kind, for every kind but Close (none for Close); the event is moved.
std::optional<EngineEvent> forwarded_engine_event(SessionEvent&& event);

}  // namespace velmora::rtc_engine
