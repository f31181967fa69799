/*
 * Runs the offer and answer exchange of one peer connection. Candidates that come too early are
 * queued in the shared state, and set_remote_description adds them once the description is in
 * place. An offer asked for while another is outstanding only sets a flag, which
 * set_remote_description answers with a fresh offer. The methods that do this take the state lock
 * and mostly keep it across their awaits, so their steps do not interleave; create_answer does not
 * take it, and the offer handler has a mutex of its own.
 */
#include "rtc_engine/peer_transport.h"

#include "rtc_engine/sdp_munging.h"
#include "runtime/log.h"

namespace velmora::rtc_engine {
namespace {

constexpr const char* kPeerTransportTarget = "velmora::rtc_engine::peer_transport";
// The most candidates that wait for the remote description (a peer has a few dozen); a further one
// is refused with an error.
constexpr size_t kMaxPendingCandidates = 1000;

// Looks for the codec name as it follows the payload type in an rtpmap line: "a=rtpmap:96
// VP8/90000" matches, while an offer with only "a=rtpmap:111 opus/48000/2" gives false.
bool offers_video(const std::string& sdp) {
  for (const char* codec : {" VP8/90000", " VP9/90000", " AV1/90000", " H264/90000", " H265/90000"}) {
    if (sdp.find(codec) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

PeerTransport::PeerTransport(webrtc::PeerConnection peer_connection,
                             velmora_protocol::SignalTarget signal_target, bool single_pc_mode)
    : peer_connection_(std::move(peer_connection)),
      signal_target_(signal_target),
      shared_(std::make_shared<Shared>()) {
  // No lock is needed, since nothing else can reach the new state yet.
  shared_->state.single_pc_mode = single_pc_mode;
}

void PeerTransport::on_offer(OfferHandler handler) {
  // Declared before the lock so that it is destroyed after the unlock: whatever the old handler
  // captured is released outside the mutex.
  OfferHandler previous;
  std::lock_guard lock(handler_mutex_);
  previous = std::exchange(handler_, std::move(handler));
}

runtime::Task<PeerTransport::Result> PeerTransport::add_ice_candidate(webrtc::IceCandidate candidate) {
  // Declared before the guard, so the lock still exists when the guard releases it.
  auto shared = shared_;
  auto guard = co_await StateGuard::lock(shared->lock);
  // Asked without a copy of the description, which every candidate would otherwise make.
  if (peer_connection_.has_current_remote_description() && !shared->state.restarting_ice) {
    // During an ICE restart the current remote description is still the old one, so candidates
    // take the queue below instead. Here no shared state is needed any more, and unlocking first
    // keeps the await from holding up other calls.
    guard.unlock();
    co_return co_await peer_connection_.add_ice_candidate(std::move(candidate));
  }
  // With 999 waiting, one more is accepted; with 1000 the new one is refused and the queue stays
  // as it was.
  if (shared->state.pending_candidates.size() >= kMaxPendingCandidates) {
    co_return Result::failure(webrtc::RtcError{
        webrtc::RtcErrorType::Internal,
        std::to_string(kMaxPendingCandidates) + " candidates wait for the remote description already"});
  }
  shared->state.pending_candidates.push_back(std::move(candidate));
  co_return Result::success();
}

runtime::Task<PeerTransport::Result> PeerTransport::set_remote_description(
    webrtc::SessionDescription description) {
  auto shared = shared_;
  auto guard = co_await StateGuard::lock(shared->lock);
  auto& state = shared->state;
  if (auto pending = std::exchange(state.pending_local_offer, std::nullopt)) {
    auto r = co_await peer_connection_.set_local_description(std::move(*pending));
    if (!r) co_return r;
  }
  if (auto r = co_await peer_connection_.set_remote_description(std::move(description)); !r) co_return r;
  // WebRTC accepts candidates only once a remote description is set, hence this order. The lock is
  // still held, so a candidate arriving now cannot overtake the queued ones.
  auto candidates = std::exchange(state.pending_candidates, {});
  for (auto& candidate : candidates) {
    if (auto r = co_await peer_connection_.add_ice_candidate(std::move(candidate)); !r) co_return r;
  }
  state.restarting_ice = false;
  if (state.renegotiate) {
    // Cleared before the new offer, so three offers asked for during one exchange lead to a single
    // follow-up.
    state.renegotiate = false;
    // create_and_send_offer takes the same lock and would wait forever if it were still held here.
    guard.unlock();
    co_return co_await create_and_send_offer(webrtc::OfferOptions{});
  }
  co_return Result::success();
}

runtime::Task<PeerTransport::Result> PeerTransport::create_and_send_offer(webrtc::OfferOptions options) {
  auto shared = shared_;
  auto guard = co_await StateGuard::lock(shared->lock);
  co_return co_await make_offer_locked(options);
}

// The caller must hold the state lock until this finishes. Success can also mean that the offer
// was put off or that the connection is closed.
runtime::Task<PeerTransport::Result> PeerTransport::make_offer_locked(webrtc::OfferOptions options) {
  auto& state = shared_->state;
  // Set before the first await, so candidates that arrive from here on wait for the next remote
  // description.
  if (options.ice_restart) state.restarting_ice = true;
  if (state.pending_local_offer) {
    state.renegotiate = true;
    co_return Result::success();
  }
  switch (peer_connection_.signaling_state()) {
    case webrtc::SignalingState::HaveLocalOffer: {
      auto remote = peer_connection_.current_remote_description();
      // An offer is already out. Applying the known remote description again serves as its answer
      // and brings the connection back to stable, so the restart offer can be made at once.
      // Without one there is nothing to apply, and the request waits.
      if (options.ice_restart && remote) {
        if (auto r = co_await peer_connection_.set_remote_description(std::move(*remote)); !r) co_return r;
        break;
      }
      state.renegotiate = true;
      co_return Result::success();
    }
    case webrtc::SignalingState::Closed:
      VX_WARN(kPeerTransportTarget, "peer connection is closed, cannot create offer");
      co_return Result::success();
    default:
      break;
  }

  auto created = co_await peer_connection_.create_offer(options);
  if (!created) co_return Result::failure(created.error());
  webrtc::SessionDescription offer = std::move(created).value();
  std::string sdp = offer.to_string();

  // Replaces the offer and its text together, and only if the edited text parses. On failure both
  // keep their last good form, including edits made by earlier steps.
  auto reparse = [&](const std::string& text, const char* warning) {
    auto parsed = webrtc::SessionDescription::parse(text, offer.sdp_type());
    if (!parsed) {
      VX_WARN(kPeerTransportTarget, std::string(warning) + parsed.error().to_string());
      return false;
    }
    offer = std::move(parsed).value();
    sdp = text;
    return true;
  };
  if (state.single_pc_mode) {
    if (auto munged = munge_recvonly(sdp); munged != sdp) reparse(munged, "Failed to parse recvonly-munged SDP: ");
  }
  if (auto munged = munge_stereo(sdp); munged != sdp)
    reparse(munged, "Failed to parse stereo-munged SDP, using original: ");
  if (offers_video(sdp) && state.max_send_bitrate) {
    // The limit is in bits per second and the result in kilobits; without a result the offer stays
    // unchanged.
    if (auto n = start_bitrate_kbps(*state.max_send_bitrate)) {
      VX_INFO(kPeerTransportTarget, "Applying x-google-start-bitrate=" + std::to_string(*n) + " kbps (target_bps=" +
                                        std::to_string(*state.max_send_bitrate) + ")");
      auto munged = munge_start_bitrate(sdp, *n);
      if (munged != sdp) {
        VX_DEBUG(kPeerTransportTarget, "SDP munged successfully for video codec");
        reparse(munged, "Failed to parse munged SDP, falling back to original offer: ");
      } else {
        VX_DEBUG(kPeerTransportTarget, "SDP munging produced no changes");
      }
    }
  }

  // The local description goes in before the handler sees the offer, so an answer cannot arrive
  // ahead of it; if setting it fails, the handler is not called. The clone leaves the offer intact
  // for the handler.
  if (auto r = co_await peer_connection_.set_local_description(offer.clone()); !r) co_return r;
  {
    // Holding the mutex during the call keeps on_offer from replacing the handler while it runs.
    // The state lock is held as well, so a handler must not block on another offer.
    std::lock_guard lock(handler_mutex_);
    if (handler_) handler_(offer);
  }
  co_return Result::success();
}

runtime::Task<runtime::Outcome<webrtc::SessionDescription, webrtc::RtcError>> PeerTransport::create_answer() {
  using R = runtime::Outcome<webrtc::SessionDescription, webrtc::RtcError>;
  auto created = co_await peer_connection_.create_answer(webrtc::AnswerOptions{});
  if (!created) co_return created;
  webrtc::SessionDescription answer = std::move(created).value();
  // The answer is already the local description when the caller receives it to send.
  if (auto r = co_await peer_connection_.set_local_description(answer.clone()); !r) co_return R::failure(r.error());
  co_return R::success(std::move(answer));
}

void PeerTransport::close() {
  // This function cannot await the lock, so it only tries it; if another call holds it, the reset
  // is skipped and the connection is closed all the same.
  if (shared_->lock.try_lock()) {
    shared_->state.pending_local_offer.reset();
    shared_->lock.unlock();
  }
  peer_connection_.close();
}

}  // namespace velmora::rtc_engine
