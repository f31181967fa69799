// The room's handle on the RTC stack of one room connection. Connect joins through a new session
// (retrying a failed join at once, never after HTTP 401 or 403) and waits for its peer connections;
// the engine task then forwards the session's events to the room. A lost session is recovered by the
// reconnect task: resumed first (new signalling connection, ICE restart, held-back requests flushed),
// restarted with a new session when that fails, at most 10 attempts with a jittered back-off between
// them. Operations that act through the session wait while a recovery runs and fail once the engine is
// closed ("engine is closed").
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "protocol/messages/data_packet.h"
#include "protocol/messages/enums.h"
#include "protocol/messages/responses.h"
#include "protocol/messages/signal_request.h"
#include "rtc_engine/engine_error.h"
#include "rtc_engine/engine_events.h"
#include "rtc_engine/engine_session.h"
#include "runtime/task.h"

namespace velmora::rtc_engine {

class EngineInner;
struct EngineConnected;

// The read side of the engine's session lock together with the session it guards: while it is held, no
// recovery runs. Dropping it releases the lock.
class SessionGuard {
 public:
  SessionGuard(SessionGuard&& other) noexcept;
  SessionGuard& operator=(SessionGuard&&) = delete;
  ~SessionGuard();
  const std::shared_ptr<EngineSession>& session() const { return session_; }

 private:
  friend class EngineInner;
  explicit SessionGuard(std::shared_ptr<EngineInner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<EngineInner> inner_;
  std::shared_ptr<EngineSession> session_;
};

class RtcEngine {
 public:
  // Joins with at most `options.join_retries` + 1 attempts through RtcSession and the runtime object's
  // factory.
  static runtime::Task<EngineResult<EngineConnected>> connect(std::string url, std::string token,
                                                              const EngineOptions& options,
                                                              std::shared_ptr<E2eeManager> e2ee_manager);
  // The same over any way of making sessions (the full restart uses `connector` too).
  static runtime::Task<EngineResult<EngineConnected>> connect_with(std::string url, std::string token,
                                                                   std::uint32_t join_retries,
                                                                   std::shared_ptr<SessionConnector> connector);

  // Closes the session and stops the engine task (the first time), then sends Disconnected.
  runtime::Task<void> close(velmora_protocol::DisconnectReason reason) const;
  runtime::Task<EngineResult<SessionGuard>> session_guard() const;
  runtime::Task<EngineResult<void>> mute_track(velmora_protocol::MuteTrackRequest request) const;
  // Straight to the current session's signal client, without the guard, also after the close.
  runtime::Task<void> send_request(velmora_protocol::signal_request::Message request) const;
  // Returns at once; a task asks the guarded session to negotiate the publisher.
  void publisher_negotiation_needed() const;
  // Holds the guard for the whole publish, so a recovery waits for publishes under way.
  runtime::Task<EngineResult<void>> publish_data(velmora_protocol::DataPacket packet, DataPacketKind kind,
                                                 bool sender_filled) const;
  // The current session, without waiting and without looking at the close.
  std::shared_ptr<EngineSession> session() const;
  EngineResult<void> remove_track(webrtc::RtpSender sender) const;
  // The two session stages of publishing, each under the session guard (a recovery waits for a running
  // stage; "engine is closed" once the engine is closed): the add-track exchange with its 10 s wait,
  // and the publisher transceiver.
  runtime::Task<EngineResult<velmora_protocol::TrackInfo>> add_track(velmora_protocol::AddTrackRequest request) const;
  runtime::Task<EngineResult<webrtc::RtpTransceiver>> create_sender(PublisherTrack track) const;

  explicit RtcEngine(std::shared_ptr<EngineInner> inner) : inner_(std::move(inner)) {}
  const std::shared_ptr<EngineInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<EngineInner> inner_;
};

struct EngineConnected {
  RtcEngine engine;
  velmora_protocol::JoinResponse join_response;
  EngineEvents events;
};

}  // namespace velmora::rtc_engine
