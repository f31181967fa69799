/*
 * Pairs add-track requests with the records that answer them, and sets up the publisher
 * transceiver of a local track. An exchange registers a one-shot sender under its cid, hands the
 * request over, then waits for the record, for the sender to be dropped, or for the timeout.
 * Deliveries and cancellations end that wait through the shared table, whose map is touched only
 * under its mutex. The transceiver part does not use the table: it records the bitrate limit, adds
 * the transceiver, then orders the codecs for it.
 */
#include "rtc_engine/add_track_exchange.h"

#include <chrono>

#include "rtc_engine/peer_transport.h"
#include "runtime/select.h"
#include "webrtc/native/peer_connection_factory.h"
#include "runtime/time.h"

namespace velmora::rtc_engine {

namespace vp = velmora_protocol;
using namespace std::chrono_literals;

std::optional<runtime::oneshot::Receiver<vp::TrackInfo>> PendingTracks::register_waiter(const std::string& cid) {
  auto [tx, rx] = runtime::oneshot::channel<vp::TrackInfo>();
  std::lock_guard lock(mutex_);
  // A refusal leaves the earlier waiter untouched; only the channel just made is dropped.
  if (waiters_.contains(cid)) return std::nullopt;
  waiters_.emplace(cid, std::move(tx));
  return std::move(rx);
}

bool PendingTracks::deliver(const std::string& cid, std::optional<vp::TrackInfo> info) {
  std::optional<runtime::oneshot::Sender<vp::TrackInfo>> waiter;
  {
    std::lock_guard lock(mutex_);
    auto it = waiters_.find(cid);
    if (it == waiters_.end()) return false;
    // Once the entry is gone the cid is free again: a second delivery returns false, and a new
    // request may register.
    waiter.emplace(std::move(it->second));
    waiters_.erase(it);
  }
  // Sent (or dropped) outside the lock: the waiting exchange may run at once.
  if (info) (void)waiter->send(std::move(*info));
  // True means a waiter was found, not that it got the record: the result of the send is ignored.
  return true;
}

void PendingTracks::remove_abandoned(const std::string& cid) {
  // Declared before the lock, so it is destroyed after the unlock and the sender's destructor runs
  // without the mutex held.
  std::optional<runtime::oneshot::Sender<vp::TrackInfo>> waiter;
  std::lock_guard lock(mutex_);
  auto it = waiters_.find(cid);
  // The same cid may have been registered again by a newer exchange. Its receiver is still open,
  // so its entry has to stay.
  if (it == waiters_.end() || !it->second.is_closed()) return;
  waiter.emplace(std::move(it->second));
  waiters_.erase(it);
}

bool PendingTracks::contains(const std::string& cid) const {
  std::lock_guard lock(mutex_);
  return waiters_.contains(cid);
}

std::size_t PendingTracks::size() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

namespace {

// Takes out the entry of an exchange whose caller let it go before it ended.
struct AbandonGuard {
  // Shared ownership keeps the table alive until the guard has run, even if the other owners have
  // let it go.
  std::shared_ptr<PendingTracks> pending;
  std::string cid;
  bool done = false;
  ~AbandonGuard() {
    if (!done) pending->remove_abandoned(cid);
  }
};

}  // namespace

runtime::Task<EngineResult<vp::TrackInfo>> request_add_track(std::shared_ptr<PendingTracks> pending,
                                                           vp::AddTrackRequest request, SignalSend send) {
  using R = EngineResult<vp::TrackInfo>;
  // A copy, because the request is moved into the message while the cid is still needed for the
  // timeout.
  const std::string cid = request.cid;
  // Made before the receiver, so that it runs after the receiver has gone.
  AbandonGuard guard{pending, cid};
  // Registering comes before sending, so that an answer arriving at once already finds its waiter.
  auto registered = pending->register_waiter(cid);
  // The guard is still armed on this return, but the entry belongs to the earlier exchange and
  // stays while that one's receiver is open.
  if (!registered) co_return R::failure(EngineError::internal("track already published"));
  auto rx = std::move(*registered);

  auto sending = send(vp::signal_request::AddTrack{std::move(request)});
  co_await std::move(sending);

  // The ten seconds start once the signal client has the request.
  enum : std::size_t { kAnswered, kTimedOut };
  auto r = co_await runtime::select(rx.recv(), runtime::sleep(10s));
  // The wait ended by itself: either the entry was already taken out or the cancel below does it,
  // so the guard has nothing left to do.
  guard.done = true;
  if (r.index() == kAnswered) {
    auto& reply = r.get<kAnswered>();
    if (reply) co_return R::success(std::move(*reply));
    co_return R::failure(EngineError::internal("track publication cancelled"));
  }
  (void)pending->cancel(cid);
  // An answer arriving after this finds no waiter, and deliver returns false for it.
  co_return R::failure(EngineError::internal("track publication timed out, no response received from the server"));
}

runtime::Task<EngineResult<webrtc::RtpTransceiver>> add_publisher_transceiver(
    std::shared_ptr<PeerTransport> publisher, webrtc::PeerConnectionFactory factory, PublisherTrack track) {
  using R = EngineResult<webrtc::RtpTransceiver>;
  const bool video = !track.track.is_audio();
  if (video) {
    // Encodings without a limit add nothing. For example 1,700,000, 450,000 and an unset one give
    // 2,150,000.
    uint64_t total = 0;
    for (const auto& e : track.encodings)
      if (e.max_bitrate) total += *e.max_bitrate;
    // Held only to the end of this block, so the state lock is free again before the transceiver
    // is added.
    auto guard = co_await StateGuard::lock(publisher->state_lock());
    publisher->state().max_send_bitrate = total == 0 ? std::nullopt : std::optional<uint64_t>(total);
  }
  webrtc::RtpTransceiverInit init;
  init.direction = webrtc::RtpTransceiverDirection::SendOnly;
  init.send_encodings = track.encodings;
  auto added = publisher->peer_connection().add_transceiver(track.track, std::move(init));
  if (!added) co_return R::failure(EngineError::rtc(added.error()));
  webrtc::RtpTransceiver transceiver = std::move(added).value();
  if (video) {
    transceiver.sender().set_video_encoder_backend(track.encoder_backend);
    auto capabilities = factory.rtp_sender_capabilities(webrtc::MediaType::Video);
    auto preferences = publisher_codec_preferences(track.codec, capabilities.codecs);
    if (auto set = transceiver.set_codec_preferences(std::move(preferences)); !set)
      co_return R::failure(EngineError::rtc(set.error()));
  }
  co_return R::success(std::move(transceiver));
}

namespace {
// Changes only the bytes A to Z, whatever the locale; the rest pass through as they are.
std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}
}  // namespace

// A codec that no capability matches gives an empty list, not an error.
std::vector<webrtc::RtpCodecCapability> publisher_codec_preferences(
    const std::string& codec, const std::vector<webrtc::RtpCodecCapability>& capabilities) {
  // The wanted types are plain ASCII, and no other character lower-cases into one of their letters, so
  // lower-casing the ASCII letters decides a match as full lower-casing would.
  const std::string wanted = "video/" + ascii_lower(codec);
  std::vector<webrtc::RtpCodecCapability> preferred;
  std::vector<webrtc::RtpCodecCapability> matching;
  for (const webrtc::RtpCodecCapability& c : capabilities) {
    if (ascii_lower(c.mime_type) != wanted) continue;
    // The search is case-sensitive, so an entry written "42E01F" lands in the second group.
    // Matches with 42001f, 42e01f and no format line, in that order, come out as 42e01f, 42001f,
    // no format line.
    const bool baseline = c.sdp_fmtp_line && c.sdp_fmtp_line->find("profile-level-id=42e01f") != std::string::npos;
    (baseline ? preferred : matching).push_back(c);
  }
  preferred.insert(preferred.end(), matching.begin(), matching.end());
  return preferred;
}

}  // namespace velmora::rtc_engine
