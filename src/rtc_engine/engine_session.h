// The engine's view of one session: what the engine's operations, its recovery and its tests need of
// an RtcSession, and the way the engine makes new ones. `RtcSessionConnector` is the real one; the
// engine's tests put a scripted session behind the same two interfaces.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "protocol/messages/data_packet.h"
#include "protocol/messages/enums.h"
#include "protocol/messages/responses.h"
#include "protocol/messages/signal_request.h"
#include "rtc_engine/add_track_exchange.h"
#include "rtc_engine/engine_error.h"
#include "rtc_engine/rtc_events.h"
#include "rtc_engine/session_events.h"
#include "runtime/task.h"
#include "runtime/time.h"
#include "webrtc/native/rtp_transceiver.h"

namespace velmora::rtc_engine {

class RtcSession;
class VxRuntime;
struct EngineOptions;

class EngineSession {
 public:
  virtual ~EngineSession() = default;

  // The underlying session for the room's own queries; null for a session that is not an RtcSession.
  virtual std::shared_ptr<RtcSession> rtc_session() const { return nullptr; }

  // Waits until the peer connections the session needs are connected (after `initial_delay`), 15 s in all.
  virtual runtime::Task<EngineResult<void>> wait_pc_connection(runtime::Duration initial_delay) = 0;
  virtual runtime::Task<void> close(velmora_protocol::DisconnectReason reason) = 0;
  virtual runtime::Task<EngineResult<void>> publish_data(velmora_protocol::DataPacket packet, DataPacketKind kind,
                                                         bool sender_filled) = 0;
  virtual void publisher_negotiation_needed() = 0;
  // Through the session's signal client, which decides what to do with it while it reconnects.
  virtual runtime::Task<void> send_request(velmora_protocol::signal_request::Message request) = 0;
  virtual EngineResult<void> remove_track(webrtc::RtpSender sender) = 0;
  // The two session stages of publishing a track (the add-track exchange, the publisher transceiver).
  // A session that cannot publish fails them with Internal "publishing is not supported here".
  virtual runtime::Task<EngineResult<velmora_protocol::TrackInfo>> request_add_track(velmora_protocol::AddTrackRequest request);
  virtual runtime::Task<EngineResult<webrtc::RtpTransceiver>> add_publisher_transceiver(PublisherTrack track);

  // What a restart joins with: the signal client's URL and current access token.
  virtual std::string signal_url() const = 0;
  virtual std::string signal_token() const = 0;

  // The resumption's steps.
  // Installs an empty set of seen identities (replacing any), which the session fills from participant
  // updates until it is taken.
  virtual void begin_seen_identities() = 0;
  virtual std::optional<std::set<std::string>> take_seen_identities() = 0;
  // The new signalling connection, the new RTC configuration, the reliable retry.
  virtual runtime::Task<EngineResult<velmora_protocol::ReconnectResponse>> resume_signal() = 0;
  // Whether a resumption restarts ICE on the publisher (one peer connection, or negotiation started).
  virtual bool restarts_publisher_ice() const = 0;
  virtual runtime::Task<EngineResult<void>> restart_publisher_ice() = 0;
  // Whether the signal client holds a stream (the new connection has not gone away meanwhile).
  virtual runtime::Task<bool> has_signal_stream() = 0;
  // Leaves the reconnecting state and sends every request held back meanwhile, in order.
  virtual runtime::Task<void> finish_signal_resume() = 0;
};

// What a successful join gives the engine.
struct SessionJoined {
  std::shared_ptr<EngineSession> session;
  velmora_protocol::JoinResponse join_response;
  SessionEvents events;
};

// Makes a new session for the engine's connect and for every full restart. Each call joins with its
// own copy of the options.
class SessionConnector {
 public:
  virtual ~SessionConnector() = default;
  virtual runtime::Task<EngineResult<SessionJoined>> connect(std::string url, std::string token,
                                                             std::shared_ptr<VxRuntime> runtime) = 0;
};

// Joins through RtcSession::connect with a copy of `options` and the room's encryption manager.
std::shared_ptr<SessionConnector> rtc_session_connector(const EngineOptions& options,
                                                        std::shared_ptr<E2eeManager> e2ee_manager);
// The engine's view of an existing RtcSession.
std::shared_ptr<EngineSession> engine_session_over(std::shared_ptr<RtcSession> session);

}  // namespace velmora::rtc_engine
