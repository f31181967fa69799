/*
 * Puts an RtcSession, and the way to join one, behind the interfaces the engine works with.
 * RtcSessionView passes ordinary operations to the session it holds, while the resumption steps
 * reach into the session's inner state and its signal client. RtcConnector joins through
 * RtcSession::connect and wraps the new session with engine_session_over before handing it on.
 */
#include "rtc_engine/engine_session.h"

#include "rtc_engine/rtc_session.h"
#include "rtc_engine/vx_runtime.h"

namespace velmora::rtc_engine {

// The request is ignored and the refusal arrives through the awaited task, like any other failure.
// RtcSessionView overrides both this method and the next.
runtime::Task<EngineResult<velmora_protocol::TrackInfo>> EngineSession::request_add_track(velmora_protocol::AddTrackRequest) {
  co_return EngineResult<velmora_protocol::TrackInfo>::failure(EngineError::internal("publishing is not supported here"));
}

runtime::Task<EngineResult<webrtc::RtpTransceiver>> EngineSession::add_publisher_transceiver(PublisherTrack) {
  co_return EngineResult<webrtc::RtpTransceiver>::failure(
      EngineError::internal("publishing is not supported here"));
}

namespace {

using velmora_protocol::DisconnectReason;

// Shares ownership of the session, which therefore lives at least as long as the view. The plain
// delegating methods are not coroutines; they return the session's own task.
class RtcSessionView final : public EngineSession {
 public:
  explicit RtcSessionView(std::shared_ptr<RtcSession> session) : session_(std::move(session)) {}

  std::shared_ptr<RtcSession> rtc_session() const override { return session_; }

  runtime::Task<EngineResult<void>> wait_pc_connection(runtime::Duration initial_delay) override {
    return session_->wait_pc_connection(initial_delay);
  }
  runtime::Task<void> close(DisconnectReason reason) override { return session_->close(reason); }
  runtime::Task<EngineResult<void>> publish_data(velmora_protocol::DataPacket packet, DataPacketKind kind,
                                                 bool sender_filled) override {
    return session_->publish_data(std::move(packet), kind, sender_filled);
  }
  void publisher_negotiation_needed() override { session_->publisher_negotiation_needed(); }
  runtime::Task<void> send_request(velmora_protocol::signal_request::Message request) override {
    return session_->signal_client()->send(std::move(request));
  }
  EngineResult<void> remove_track(webrtc::RtpSender sender) override {
    return session_->remove_track(std::move(sender));
  }
  runtime::Task<EngineResult<velmora_protocol::TrackInfo>> request_add_track(
      velmora_protocol::AddTrackRequest request) override {
    return session_->request_add_track(std::move(request));
  }
  runtime::Task<EngineResult<webrtc::RtpTransceiver>> add_publisher_transceiver(
      PublisherTrack track) override {
    return session_->add_publisher_transceiver(std::move(track));
  }

  std::string signal_url() const override { return session_->signal_client()->clone_text_field(); }
  std::string signal_token() const override { return session_->signal_client()->token(); }

  void begin_seen_identities() override {
    session_->inner()->seen_identities.with([](auto& set) { set.emplace(); });
  }
  std::optional<std::set<std::string>> take_seen_identities() override {
    // Moving from an optional that holds a set leaves it holding a moved-from set, so reset() is
    // what ends the collecting. Without a begin_seen_identities since the last take the result is
    // nullopt, which differs from an empty set: that means no participant was named.
    return session_->inner()->seen_identities.with([](auto& set) {
      auto taken = std::move(set);
      set.reset();
      return taken;
    });
  }
  runtime::Task<EngineResult<velmora_protocol::ReconnectResponse>> resume_signal() override {
    return session_->inner()->resume_signal();
  }
  // With two peer connections and no negotiation yet, both operands are false and the resumption
  // leaves the publisher alone.
  bool restarts_publisher_ice() const override {
    const auto& inner = *session_->inner();
    return inner.single_pc_mode || inner.negotiation_started.load();
  }
  runtime::Task<EngineResult<void>> restart_publisher_ice() override {
    // The coroutine keeps its own reference, so the session survives the await even if the view is
    // dropped meanwhile; no member is read after it.
    auto session = session_;
    webrtc::OfferOptions options;
    // In PeerTransport this option also makes new remote candidates wait until the next remote
    // description has been applied.
    options.ice_restart = true;
    auto offering = session->publisher_pc()->create_and_send_offer(options);
    auto result = co_await std::move(offering);
    // Success means that the offer was made or put off until the current exchange ends; the remote
    // answer is not awaited.
    if (!result) co_return EngineResult<void>::failure(EngineError::rtc(result.error()));
    co_return EngineResult<void>::success();
  }
  runtime::Task<bool> has_signal_stream() override {
    auto inner = session_->signal_client()->inner();
    auto reading = inner->stream.read();
    auto stream = co_await std::move(reading);
    // What the read yielded is released on return, so the answer holds for that moment only.
    co_return *stream != nullptr;
  }
  runtime::Task<void> finish_signal_resume() override {
    auto client = session_->signal_client();
    // The flag is cleared before the flush. In the reverse order, a request held back between the
    // two steps would miss this flush.
    client->inner()->reconnecting.store(false);
    auto flushing = client->flush_queue();
    co_await std::move(flushing);
  }

 private:
  std::shared_ptr<RtcSession> session_;
};

class RtcConnector final : public SessionConnector {
 public:
  RtcConnector(const EngineOptions& options, std::shared_ptr<E2eeManager> e2ee)
      : options_(options), e2ee_(std::move(e2ee)) {}

  runtime::Task<EngineResult<SessionJoined>> connect(std::string url, std::string token,
                                                     std::shared_ptr<VxRuntime> runtime) override {
    // The URL and token are moved in, but the members are passed without a move, because the same
    // connector joins again for every full restart.
    auto joining = RtcSession::connect(std::move(url), std::move(token), options_, e2ee_, runtime->pc_factory());
    auto joined = co_await std::move(joining);
    if (!joined) co_return EngineResult<SessionJoined>::failure(joined.error());
    auto connected = std::move(joined).value();
    co_return EngineResult<SessionJoined>::success(SessionJoined{
        engine_session_over(std::move(connected.session)), std::move(connected.join_response),
        std::move(connected.events)});
  }

 private:
  const EngineOptions options_;
  std::shared_ptr<E2eeManager> e2ee_;
};

}  // namespace

std::shared_ptr<SessionConnector> rtc_session_connector(const EngineOptions& options,
                                                        std::shared_ptr<E2eeManager> e2ee_manager) {
  return std::make_shared<RtcConnector>(options, std::move(e2ee_manager));
}

// Views made over the same RtcSession share its state, the seen identities included.
std::shared_ptr<EngineSession> engine_session_over(std::shared_ptr<RtcSession> session) {
  return std::make_shared<RtcSessionView>(std::move(session));
}

}  // namespace velmora::rtc_engine
