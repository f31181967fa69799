// One peer connection of the session with its negotiation bookkeeping: remote candidates held back
// until they can be used, an offer owed after the outstanding one, an ICE restart under way, the
// offer made before joining, and the maximum send bitrate offers are rewritten from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "protocol/messages/enums.h"
#include "runtime/mutex.h"
#include "runtime/outcome.h"
#include "runtime/task.h"
#include "webrtc/native/jsep.h"
#include "webrtc/native/peer_connection.h"
#include "webrtc/native/rtc_error.h"

namespace velmora::rtc_engine {

struct TransportState {
  std::optional<uint64_t> max_send_bitrate;
  std::optional<webrtc::SessionDescription> pending_local_offer;
  std::vector<webrtc::IceCandidate> pending_candidates;
  bool renegotiate = false;
  bool restarting_ice = false;
  bool single_pc_mode = false;
};

class PeerTransport {
 public:
  using Result = runtime::Outcome<void, webrtc::RtcError>;
  using OfferHandler = std::function<void(const webrtc::SessionDescription&)>;

  PeerTransport(webrtc::PeerConnection peer_connection, velmora_protocol::SignalTarget signal_target,
                bool single_pc_mode);

  const webrtc::PeerConnection& peer_connection() const { return peer_connection_; }
  velmora_protocol::SignalTarget signal_target() const { return signal_target_; }

  void on_offer(OfferHandler handler);

  runtime::Task<Result> add_ice_candidate(webrtc::IceCandidate candidate);
  runtime::Task<Result> set_remote_description(webrtc::SessionDescription description);
  runtime::Task<Result> create_and_send_offer(webrtc::OfferOptions options);
  runtime::Task<runtime::Outcome<webrtc::SessionDescription, webrtc::RtcError>> create_answer();
  void close();

  // The state behind its asynchronous lock; hold `state_lock` while touching `state`.
  runtime::AsyncMutex& state_lock() { return shared_->lock; }
  TransportState& state() { return shared_->state; }

 private:
  struct Shared {
    runtime::AsyncMutex lock;
    TransportState state;
  };
  runtime::Task<Result> make_offer_locked(webrtc::OfferOptions options);

  webrtc::PeerConnection peer_connection_;
  velmora_protocol::SignalTarget signal_target_;
  std::mutex handler_mutex_;
  OfferHandler handler_;
  std::shared_ptr<Shared> shared_;
};

// The asynchronous lock held for a scope; released at its end, however the scope ends.
class StateGuard {
 public:
  static runtime::Task<StateGuard> lock(runtime::AsyncMutex& m) {
    co_await m.lock();
    co_return StateGuard(m);
  }
  StateGuard(StateGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  ~StateGuard() { unlock(); }
  void unlock() {
    if (m_) std::exchange(m_, nullptr)->unlock();
  }

 private:
  explicit StateGuard(runtime::AsyncMutex& m) : m_(&m) {}
  runtime::AsyncMutex* m_;
};

}  // namespace velmora::rtc_engine
