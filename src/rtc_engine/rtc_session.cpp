/*
 * Wires native callbacks to event channels, schedules publisher offers, queues outgoing data and
 * takes a session through resumption and close. RtcSession owns the task handles and works on a
 * shared SessionInner, which the coroutines keep alive through their own shared_ptr. Publishing
 * starts negotiation if none has begun, waits for the connection and the channel, encrypts when
 * that is enabled, then queues the packet and awaits a reply. Closing joins the tasks first, then
 * sends the leave, and closes the transports last.
 */
#include "rtc_engine/rtc_session.h"

#include <stdexcept>

#include "protocol/json/ice_candidate_json.h"
#include "protocol/text/text_forms.h"
#include "rtc_engine/session_internal.h"
#include "rtc_engine/vx_runtime.h"
#include "runtime/log.h"
#include "runtime/overloaded.h"
#include "runtime/select.h"

namespace velmora::rtc_engine {

using namespace std::chrono_literals;

namespace session_detail {

// The returned array has a fixed order, reliable, lossy, data track, and callers must index it
// that way. The first channel that cannot be created ends the function with its error. Only the
// data track channel gets a message handler here.
EngineResult<std::array<webrtc::DataChannel, 3>> create_publisher_data_channels(
    const webrtc::PeerConnection& pc, const SessionEmitter& emitter) {
  using R = EngineResult<std::array<webrtc::DataChannel, 3>>;
  webrtc::DataChannelInit reliable_init;
  reliable_init.ordered = true;
  webrtc::DataChannelInit lossy_init;
  lossy_init.ordered = false;
  // Unordered with zero retransmits: a lost packet is not sent again and does not hold back the
  // ones after it. The data track channel uses the same settings.
  lossy_init.max_retransmits = 0;
  auto reliable = pc.create_data_channel("_reliable", reliable_init);
  if (!reliable) return R::failure(EngineError::rtc(reliable.error()));
  auto lossy = pc.create_data_channel("_lossy", lossy_init);
  if (!lossy) return R::failure(EngineError::rtc(lossy.error()));
  auto data_track = pc.create_data_channel("_data_track", lossy_init);
  if (!data_track) return R::failure(EngineError::rtc(data_track.error()));
  forward_data_track_packets(data_track.value(), emitter.downgrade());
  return R::success({std::move(reliable).value(), std::move(lossy).value(), std::move(data_track).value()});
}

// Adds one receive-only transceiver per requested section, audio before video: 1 audio and 2
// videos give three. Zero counts succeed and add nothing. A failure returns at once and leaves the
// transceivers already added in place.
EngineResult<void> add_media_sections(const webrtc::PeerConnection& pc, uint32_t audios, uint32_t videos) {
  webrtc::RtpTransceiverInit init;
  init.direction = webrtc::RtpTransceiverDirection::RecvOnly;
  for (uint32_t i = 0; i < audios; ++i)
    if (auto r = pc.add_transceiver_for_media(webrtc::MediaType::Audio, init); !r)
      return EngineResult<void>::failure(EngineError::rtc(r.error()));
  for (uint32_t i = 0; i < videos; ++i)
    if (auto r = pc.add_transceiver_for_media(webrtc::MediaType::Video, init); !r)
      return EngineResult<void>::failure(EngineError::rtc(r.error()));
  return EngineResult<void>::success();
}

namespace {
void forward_messages(const webrtc::DataChannel& channel, DataPacketKind kind, const RtcEmitter& emitter) {
  // The bytes are copied because the event is read from a queue after the callback has returned.
  // The handler holds its own copy of the sender.
  channel.on_message([tx = emitter, kind](const webrtc::DataBuffer& buffer) {
    (void)tx.send(RtcEvent{rtc_event::Data{vp::SharedBytes::copy_of(buffer.data.data(), buffer.data.size()),
                                           buffer.binary, kind}});
  });
}
}  // namespace

void forward_pc_events(PeerTransport& transport, const RtcEmitter& emitter) {
  // Copied into the callbacks, which therefore keep no reference to the transport itself.
  const SignalTarget target = transport.signal_target();
  const webrtc::PeerConnection& pc = transport.peer_connection();
  pc.on_ice_candidate([tx = emitter, target](webrtc::IceCandidate candidate) {
    (void)tx.send(RtcEvent{rtc_event::IceCandidate{std::move(candidate), target}});
  });
  pc.on_data_channel([tx = emitter, target](webrtc::DataChannel channel) {
    // Read before the channel is moved into the event below.
    const std::string label = channel.label();
    // Handlers are attached inside the callback, not when the event is later processed, so that
    // messages arriving in between are not missed. A channel with another label gets no handler
    // here but is still reported.
    if (label == "_lossy") forward_messages(channel, DataPacketKind::Lossy, tx);
    if (label == "_reliable") forward_messages(channel, DataPacketKind::Reliable, tx);
    (void)tx.send(RtcEvent{rtc_event::DataChannel{std::move(channel), target}});
  });
  pc.on_track([tx = emitter, target](webrtc::TrackEvent event) {
    (void)tx.send(RtcEvent{rtc_event::Track{std::move(event.streams), std::move(event.track), std::move(event.transceiver), target}});
  });
  pc.on_connection_state_change([tx = emitter, target](webrtc::PeerConnectionState state) {
    (void)tx.send(RtcEvent{rtc_event::ConnectionChange{state, target}});
  });
  pc.on_ice_candidate_error(
      [](webrtc::IceCandidateError error) { VX_DEBUG(kEventsTarget, error.debug_string()); });
  // The handler only borrows the offer, so a clone goes into the queue.
  transport.on_offer([tx = emitter, target](const webrtc::SessionDescription& offer) {
    (void)tx.send(RtcEvent{rtc_event::Offer{offer.clone(), target}});
  });
}

void forward_dc_events(const webrtc::DataChannel& channel, DataPacketKind kind, const RtcEmitter& emitter) {
  forward_messages(channel, kind, emitter);
  // The channel is held weakly: its own slot holding it would keep it, and the native runtime, alive.
  channel.on_buffered_amount_change([tx = emitter, kind, weak = channel.downgrade()](uint64_t sent) {
    // If the channel is already released there is no buffered amount to read, and the report is
    // dropped.
    auto channel = weak.upgrade();
    if (!channel) return;
    (void)tx.send(RtcEvent{rtc_event::DataChannelBufferedAmountChange{sent, channel->buffered_amount(), kind}});
  });
}

void forward_data_track_packets(const webrtc::DataChannel& channel,
                                runtime::mpsc::WeakUnboundedSender<SessionEvent> emitter) {
  channel.on_message([weak = std::move(emitter)](const webrtc::DataBuffer& buffer) {
    // Packets are expected as binary; a text message is logged and goes no further.
    if (!buffer.binary) {
      VX_ERROR(kTarget, "Received non-binary message");
      return;
    }
    // Upgraded anew for each message, so this handler does not keep the session's event channel
    // open. When the upgrade fails, the packet is dropped without a log line.
    if (auto tx = weak.upgrade()) {
      (void)tx->send(SessionEvent{RemoteDataTrackInput{
          RemoteDataTrackInput::PacketReceived{std::vector<uint8_t>(buffer.data.begin(), buffer.data.end())}}});
    }
  });
}

// Finishes as soon as changed() does and discards its result, so the caller learns only that the
// wait is over.
runtime::Task<void> session_closed(CloseRx& close_rx) {
  auto changing = close_rx.changed();
  (void)co_await std::move(changing);
}

}  // namespace session_detail

namespace {

webrtc::RtcIceServer ice_server(const vp::IceServer& s) {
  return webrtc::RtcIceServer{s.urls, s.username, s.credential};
}

webrtc::RtcConfiguration make_config(const std::vector<vp::IceServer>& servers,
                                     const std::optional<vp::ClientConfiguration>& client,
                                     webrtc::RtcConfiguration config) {
  // Servers set by the caller replace the received list and are not merged with it: with one in
  // config and three received, the result has one.
  if (config.ice_servers.empty())
    for (const auto& s : servers) config.ice_servers.push_back(ice_server(s));
  // Relay is forced only when a client configuration is present and its toggle is Enabled;
  // otherwise the transport type already in config stands.
  if (client && vp::enum_view<vp::ConfigToggle>(client->force_relay) == vp::ConfigToggle::Enabled)
    config.ice_transport_type = webrtc::IceTransportsType::Relay;
  return config;
}

// Ends a joined signal client that no session keeps: its ping task would otherwise hold the socket
// open (and the participant in the room) for good.
runtime::Task<void> end_signal_client(std::shared_ptr<velmora_api::SignalClient> client) {
  // The by-value pointer lives in the coroutine frame and keeps the client alive until the
  // shutdown ends, even if the session's state is gone by then.
  auto ending = client->shutdown();
  co_await std::move(ending);
}

}  // namespace

// Joining and reconnecting share make_config, so the same precedence of servers and the same relay
// rule hold for both.
webrtc::RtcConfiguration make_rtc_config_join(const vp::JoinResponse& join, webrtc::RtcConfiguration config) {
  return make_config(join.ice_servers, join.client_configuration, std::move(config));
}

webrtc::RtcConfiguration make_rtc_config_reconnect(const vp::ReconnectResponse& reconnect,
                                                   webrtc::RtcConfiguration config) {
  return make_config(reconnect.ice_servers, reconnect.client_configuration, std::move(config));
}

std::string ice_candidate_json(const std::string& sdp_mid, int32_t sdp_mline_index, const std::string& candidate) {
  return vp::encode_ice_candidate_json(vp::IceCandidateJson{sdp_mid, sdp_mline_index, candidate});
}

RtcSession::~RtcSession() {
  // A session released without close still ends its tasks and its signal client (the peer
  // connections go with the session's state).
  runtime::BlockingLock lock(handle_mutex_);
  // An empty handle means that close() has taken it, and with it the duty to end the tasks and the
  // client.
  if (!handle_) return;
  (void)handle_->close_tx.send(true);
  // A destructor cannot co_await, so the shutdown is spawned on the session's runtime and
  // detached. The tasks are told to close but are not joined here.
  if (handle_->runtime && inner_->signal_client)
    runtime::spawn_on(*handle_->runtime, end_signal_client(inner_->signal_client)).detach();
}

// ---------------------------------------------------------------------------------------------------
// close and the wait for the peer connections

runtime::Task<void> RtcSession::close(vp::DisconnectReason reason) {
  std::optional<Handle> handle;
  {
    runtime::BlockingLock lock(handle_mutex_);
    // Taking the handle out under the lock lets just one caller join the tasks, and makes the
    // destructor skip its own cleanup. The lock is released before the first co_await, so it is
    // not held while the tasks wind down.
    handle = std::exchange(handle_, std::nullopt);
  }
  if (handle) {
    (void)handle->close_tx.send(true);
    // The tasks are joined before the leave is sent and the transports are closed, so they no
    // longer run against what is being torn down. A handle without a task is skipped.
    for (auto* task : {&handle->rtc_task, &handle->signal_task, &handle->data_channel_task, &handle->data_track_task}) {
      if (!task->valid()) continue;
      auto r = co_await task->join();
      if (!r) throw std::logic_error("Tasks should not panic");  // it panicked or was cancelled
    }
  }
  // A second close (the tasks already gone) goes through the rest again: the leave is sent once more
  // and the transports are closed again.
  inner_->closed = true;
  // Comes after the closed flag is set, so a woken wait_pc_connection finds it set and returns its
  // "closed" error.
  inner_->pc_state_notify.notify_waiters();
  vp::LeaveRequest leave;
  leave.can_reconnect = false;
  leave.reason = static_cast<int32_t>(reason);
  leave.action = static_cast<int32_t>(vp::LeaveRequestAction::Disconnect);
  // The leave needs a working signal client, so it is awaited before the shutdown. Its result is
  // not looked at, and closing goes on either way.
  auto sending = inner_->signal_client->send(vp::signal_request::Leave{leave});
  co_await std::move(sending);
  co_await inner_->signal_client->shutdown();
  inner_->publisher_pc->close();
  if (inner_->subscriber_pc) inner_->subscriber_pc->close();
}

runtime::Task<EngineResult<void>> RtcSession::wait_pc_connection(runtime::Duration delay) {
  using R = EngineResult<void>;
  // The 15 s limit covers the initial delay too: with a delay of 5 s, 10 s are left for the
  // connections.
  auto inner = inner_;
  // A coroutine lambda keeps its captures in the lambda object but its parameters in the coroutine
  // frame; passing inner as a parameter ties its lifetime to the running body.
  auto body = [](std::shared_ptr<SessionInner> inner, runtime::Duration delay) -> runtime::Task<R> {
    if (delay > runtime::Duration::zero()) co_await runtime::sleep(delay);
    for (;;) {
      auto notified = inner->pc_state_notify.notified();
      if (inner->closed) co_return R::failure(EngineError::connection("closed"));
      // A publisher that has not begun to negotiate cannot become Connected, so it counts only in
      // single_pc_mode or after negotiation has started. In a subscriber-primary session that has
      // published nothing, only the subscriber is checked. If neither is needed, the wait succeeds
      // at once.
      const bool publisher_needed = inner->single_pc_mode || inner->negotiation_started;
      const bool subscriber_needed = inner->subscriber_primary && inner->subscriber_pc;
      const bool publisher_ok =
          !publisher_needed ||
          inner->publisher_pc->peer_connection().connection_state() == webrtc::PeerConnectionState::Connected;
      const bool subscriber_ok =
          !subscriber_needed || inner->subscriber_pc->peer_connection().connection_state() ==
                                    webrtc::PeerConnectionState::Connected;
      // Otherwise the loop sleeps until a notification or for 50 ms, whichever comes first, so a
      // change that brought no notification is still seen on the next turn.
      if (publisher_ok && subscriber_ok) co_return R::success();
      (void)co_await runtime::select(notified.wait(), runtime::sleep(50ms));
    }
  };
  auto r = co_await runtime::timeout(15s, body(inner, delay));
  // An empty outer result is the timeout; the inner one is the body's own outcome, success or
  // "closed".
  if (!r) co_return R::failure(EngineError::connection("wait_pc_connection timed out"));
  co_return std::move(r).value();
}

// ---------------------------------------------------------------------------------------------------
// queries

EngineResult<void> RtcSession::remove_track(webrtc::RtpSender sender) {
  // The track is looked up first because the sender is moved away below. The result of cancel is
  // ignored, so the removal goes ahead whether or not a request was pending.
  if (auto track = sender.track()) {
    (void)inner_->pending_tracks->cancel(track->id());
  }
  if (auto r = inner_->publisher_pc->peer_connection().remove_track(std::move(sender)); !r)
    return EngineResult<void>::failure(EngineError::rtc(r.error()));
  return EngineResult<void>::success();
}

runtime::Task<EngineResult<velmora_protocol::TrackInfo>> RtcSession::request_add_track(
    velmora_protocol::AddTrackRequest request) {
  auto client = inner_->signal_client;
  // The callback owns a pointer to the client, so it can still send if the session object goes
  // away while the request is under way.
  SignalSend send = [client](velmora_protocol::signal_request::Message message) { return client->send(std::move(message)); };
  return velmora::rtc_engine::request_add_track(inner_->pending_tracks, std::move(request), std::move(send));
}

runtime::Task<EngineResult<webrtc::RtpTransceiver>> RtcSession::add_publisher_transceiver(
    PublisherTrack track) {
  // The sender capabilities come from the process's runtime object (the session keeps no factory).
  return velmora::rtc_engine::add_publisher_transceiver(
      inner_->publisher_pc, VxRuntime::instance()->pc_factory(), std::move(track));
}

std::optional<std::string> RtcSession::track_id_for_mid(const std::string& mid) const {
  return inner_->mid_to_track_id.with([&](const auto& map) -> std::optional<std::string> {
    if (auto it = map.find(mid); it != map.end()) return it->second;
    return std::nullopt;
  });
}

std::vector<DataChannelReceiveState> RtcSession::data_channel_receive_states() {
  // This is the mutex check_reliable_sequence takes, held for the whole walk so that an arriving
  // packet cannot change the map under it.
  runtime::BlockingLock lock(inner_->reliable_receive_sequences.mutex);
  auto& map = inner_->reliable_receive_sequences.map;
  // Entries past the map's 30-second lifetime are dropped first, so they are not reported.
  map.remove_expired();
  std::vector<DataChannelReceiveState> out;
  map.for_each([&](const std::string& sid, uint32_t seq) {
    DataChannelReceiveState s;
    s.publisher_sid = sid;
    s.last_seq = seq;
    out.push_back(std::move(s));
  });
  return out;
}

// ---------------------------------------------------------------------------------------------------
// publisher negotiation

void SessionInner::publisher_negotiation_needed() {
  // Set before an offer is made; from here on wait_pc_connection counts the publisher and
  // ensure_publisher_connected does not request another negotiation. In fast mode a single task
  // makes the offers, and requests during a round collapse into one retry: three calls during a
  // round lead to one further offer, not three. Otherwise a debouncer with a 150 ms delay merges
  // bursts.
  negotiation_started = true;
  VX_DEBUG(kTarget, std::string("publisher_negotiation_needed: fast_publish=") + (fast_publish ? "true" : "false"));
  auto self = shared_from_this();
  if (fast_publish) {
    // The answer flag is read under the state's lock, and only while a round runs: read before the
    // lock, or left set after the last round (an answer that came just as its wait gave up), it would
    // mark a retry that no task makes, and every later request would then find it pending.
    bool waiting = false;
    const bool spawn = negotiation_state.with([&](NegotiationState& s) {
      // While the running task waits for an answer, a request only marks the retry; negotiate_fast
      // picks the mark up at the end of its round.
      if (waiting_for_answer && negotiation_task_running) {
        waiting = true;
        s = NegotiationState::RetryPending;
        return false;
      }
      switch (s) {
        case NegotiationState::RetryPending:
          VX_DEBUG(kTarget, "queue_negotiation: already pending retry");
          return false;
        case NegotiationState::Running:
          VX_DEBUG(kTarget, "queue_negotiation: marking for retry");
          s = NegotiationState::RetryPending;
          return false;
        case NegotiationState::Idle:
          // exchange sets the mark and tells whether it was clear, so of several requests just one
          // starts the task.
          if (!negotiation_task_running.exchange(true)) {
            VX_DEBUG(kTarget, "queue_negotiation: starting new negotiation");
            s = NegotiationState::Running;
            return true;
          }
          VX_DEBUG(kTarget, "queue_negotiation: task already running, marking for retry");
          s = NegotiationState::RetryPending;
          return false;
      }
      return false;
    });
    if (waiting) VX_DEBUG(kTarget, "already waiting for answer, marking for retry");
    // Spawned after the state's lock is released, since the new task takes the same lock at the
    // end of its round.
    if (spawn) runtime::spawn_detached(self->negotiate_fast());
    return;
  }
  negotiation_debouncer.with([&](std::unique_ptr<utils::Debouncer>& debouncer) {
    // A true result means the existing debouncer took the request. On the first request, or when
    // call() returns false, a new one is built below.
    if (debouncer && debouncer->call()) return;
    auto job = [self]() -> runtime::Task<void> {
      VX_DEBUG(kTarget, "negotiating the publisher (debounced)");
      auto offering = self->publisher_pc->create_and_send_offer(webrtc::OfferOptions{});
      auto r = co_await std::move(offering);
      if (!r) VX_ERROR(kTarget, "failed to negotiate the publisher: " + EngineError::rtc(r.error()).debug_string());
    };
    debouncer = std::make_unique<utils::Debouncer>(150ms, std::move(job));
  });
}

runtime::Task<void> SessionInner::negotiate_fast() {
  // The task is detached, so this pointer is what keeps the object alive across the suspensions.
  auto self = shared_from_this();
  for (;;) {
    VX_DEBUG(kTarget, "negotiating the publisher (fast mode)");
    // Raised before the offer is made, so that even an answer that comes at once finds the flag
    // set.
    waiting_for_answer = true;
    auto offering = publisher_pc->create_and_send_offer(webrtc::OfferOptions{});
    auto r = co_await std::move(offering);
    // A failed offer is logged and not repeated by itself; another round follows only if a request
    // marked a retry meanwhile.
    if (!r) {
      VX_ERROR(kTarget, "failed to negotiate the publisher: " + EngineError::rtc(r.error()).debug_string());
      waiting_for_answer = false;
    } else {
      VX_DEBUG(kTarget, "offer sent, waiting for answer...");
      enum : std::size_t { kAnswered, kTimedOut };
      // A missing answer holds the task for 10 s at most. The round then ends as an answered one
      // does, except that the flag is lowered here.
      auto w = co_await runtime::select(answer_notify.wait(), runtime::sleep(10s));
      if (w.index() == kAnswered) {
        VX_DEBUG(kTarget, "answer received successfully");
      } else {
        VX_DEBUG(kTarget, "timeout waiting for answer");
        waiting_for_answer = false;
      }
    }
    // Back to idle and the task's mark cleared in one step under the lock, so that no request finds the
    // state idle while this task still counts as running.
    const bool again = negotiation_state.with([&](NegotiationState& s) {
      // Going back to Running consumes the mark, so the requests of one round cost one more offer,
      // while a request during the next round can mark again.
      if (s == NegotiationState::RetryPending) {
        VX_DEBUG(kTarget, "retrying negotiation");
        s = NegotiationState::Running;
        return true;
      }
      VX_DEBUG(kTarget, "negotiation completed");
      s = NegotiationState::Idle;
      negotiation_task_running = false;
      return false;
    });
    if (!again) co_return;
  }
}

runtime::Task<EngineResult<void>> SessionInner::ensure_publisher_connected(webrtc::DataChannel channel) {
  using R = EngineResult<void>;
  // Lets data be published in a session that has no tracks: the first packet itself starts the
  // negotiation.
  if (!negotiation_started) publisher_negotiation_needed();
  if (channel.state() == webrtc::DataChannelState::Open) co_return R::success();
  auto self = shared_from_this();
  auto poll = [](std::shared_ptr<SessionInner> self, webrtc::DataChannel channel) -> runtime::Task<R> {
    for (;;) {
      // Both are required, because a connection can be up before its channel has opened. The state
      // is polled every 50 ms, and success is tested before the closed flag.
      if (self->publisher_pc->peer_connection().connection_state() ==
              webrtc::PeerConnectionState::Connected &&
          channel.state() == webrtc::DataChannelState::Open)
        co_return R::success();
      if (self->closed) co_return R::failure(EngineError::connection("closed"));
      co_await runtime::sleep(50ms);
    }
  };
  // The limit covers only the polling; a timeout is logged and returned as a connection error,
  // while a close ends the wait earlier with "closed".
  auto r = co_await runtime::timeout(15s, poll(self, channel));
  if (!r) {
    auto error = EngineError::connection("could not establish publisher connection: timeout");
    VX_ERROR(kTarget, error.to_string());
    co_return R::failure(std::move(error));
  }
  co_return std::move(r).value();
}

void SessionInner::queue_data_track_frame(Frame frame) {
  // Counted before the frame is moved into push, for the trace line below.
  const size_t packets = frame.size();
  auto evicted = DataChannelSender::push(*data_track_sender, std::move(frame));
  // push hands back the frame it displaced, if there was one. Losing an old frame to a newer one
  // is accepted here and only traced: evicted packets of 100 and 50 bytes are logged as 2 packets
  // and 150 bytes.
  if (!evicted) return;
  size_t bytes = 0;
  for (const auto& packet : *evicted) bytes += packet.size();
  VX_TRACE(kTarget, "evicted oldest queued data-track frame (" + std::to_string(evicted->size()) + " packets / " +
                        std::to_string(bytes) + " total bytes) in favor of newer " + std::to_string(packets) +
                        "-packet frame");
}

// ---------------------------------------------------------------------------------------------------
// the resumption's share

runtime::Task<EngineResult<vp::ReconnectResponse>> SessionInner::resume_signal() {
  using R = EngineResult<vp::ReconnectResponse>;
  // Marks the streams made so far as replaced before the old one is shut down. With 1 made, this
  // stores 1, and the count rises to 2 only after the reconnect succeeds, so the two differ again
  // once a new stream exists.
  signal_streams_replaced = signal_streams_made.load();
  co_await signal_client->shutdown();
  auto reconnected = co_await signal_client->reconnect_stream();
  if (!reconnected) co_return R::failure(EngineError::signal(reconnected.error()));
  ++signal_streams_made;
  vp::ReconnectResponse response = std::move(reconnected).value();
  VX_DEBUG(kTarget, "received reconnect response: " + vp::to_text(response));
  // Built again from the caller's own configuration, so servers set there still take precedence
  // over those in the response. Both connections get the result before the retry is requested.
  const webrtc::RtcConfiguration config = make_rtc_config_reconnect(response, options.rtc_config);
  if (auto r = publisher_pc->peer_connection().set_configuration(config); !r) co_return R::failure(EngineError::rtc(r.error()));
  if (subscriber_pc)
    if (auto r = subscriber_pc->peer_connection().set_configuration(config); !r) co_return R::failure(EngineError::rtc(r.error()));
  // send yields a value when it fails, so this branch is the error path. It is only logged: the
  // signal connection is already back, and the response is still returned.
  if (dc_emitter.send(DataChannelEvent{dc_event::RetryRequest{response.last_message_seq, DataPacketKind::Reliable}}))
    VX_ERROR(kTarget, "Failed to request reliable retry: channel closed");
  co_return R::success(std::move(response));
}

// ---------------------------------------------------------------------------------------------------
// small shared operations

std::optional<webrtc::DataChannel> SessionInner::data_channel(SignalTarget target,
                                                              DataPacketKind kind) const {
  // The publisher's channels are plain members, while the subscriber's may be absent and are
  // guarded, so they are copied out inside with().
  if (target == SignalTarget::Publisher) return kind == DataPacketKind::Lossy ? lossy_dc : reliable_dc;
  const auto& slot = kind == DataPacketKind::Lossy ? subscriber_lossy_dc : subscriber_reliable_dc;
  return slot.with([](const auto& dc) { return dc; });
}

void SessionInner::on_session_disconnected(std::string source, vp::DisconnectReason reason,
                                           vp::LeaveRequestAction action, bool retry_now) {
  // Set before the Close event is sent, so whoever receives the event already sees it. Other
  // actions leave the flag as it is.
  if (action == vp::LeaveRequestAction::Disconnect) leaving = true;
  emit(SessionEvent{session_event::Close{std::move(source), reason, action, retry_now}});
}

// The result is dropped, so callers do not learn whether the event was delivered.
void SessionInner::emit(SessionEvent event) { (void)emitter.send(std::move(event)); }

// ---------------------------------------------------------------------------------------------------
// publishing data

namespace {

// Gives the packet's content in the form that can be encrypted, or nothing for the kinds that
// publish_data then leaves as they are.
std::optional<vp::EncryptedPacketPayload> encrypted_payload_value(const vp::data_packet::Value& value) {
  namespace dp = vp::data_packet;
  using Payload = std::optional<vp::EncryptedPacketPayload>;
  const auto carrying = [](const auto& kind) {
    vp::EncryptedPacketPayload payload;
    payload.value = kind;
    return Payload{std::move(payload)};
  };
  // Each kind is named, so one added to the packet must be placed in one of the two groups before
  // this compiles.
  return std::visit(
      runtime::Overloaded{
          [&](const dp::User& v) { return carrying(v); },
          [&](const dp::ChatMessage& v) { return carrying(v); },
          [&](const dp::RpcRequest& v) { return carrying(v); },
          [&](const dp::RpcAck& v) { return carrying(v); },
          [&](const dp::RpcResponse& v) { return carrying(v); },
          [&](const dp::StreamHeader& v) { return carrying(v); },
          [&](const dp::StreamChunk& v) { return carrying(v); },
          [&](const dp::StreamTrailer& v) { return carrying(v); },
          // The kinds that travel only in the clear.
          runtime::Ignore<std::monostate, dp::Speaker, dp::SipDtmf, dp::Transcription, dp::Metrics,
                          dp::EncryptedPacket>::giving([] { return Payload{}; }),
      },
      value);
}

}  // namespace

runtime::Task<EngineResult<void>> RtcSession::publish_data(vp::DataPacket packet, DataPacketKind kind,
                                                           bool sender_filled) {
  using R = EngineResult<void>;
  // The coroutine works on its own pointer, so the state outlives its suspensions even if the
  // session object does not.
  auto inner = inner_;
  // Waits for the very channel that will carry this kind, so a lossy packet is not held up by the
  // reliable channel.
  auto connecting = inner->ensure_publisher_connected(kind == DataPacketKind::Lossy ? inner->lossy_dc : inner->reliable_dc);
  if (auto r = co_await std::move(connecting); !r) co_return r;
  // With sender_filled the caller's identity and sid are kept; otherwise both are overwritten with
  // the local participant's.
  if (!sender_filled) {
    packet.participant_identity = inner->participant_identity;
    packet.participant_sid = inner->participant_sid;
  }
  const auto& e2ee = inner->e2ee_manager;
  if (e2ee && !std::holds_alternative<std::monostate>(packet.value) && e2ee->enabled()) {
    if (auto payload = encrypted_payload_value(packet.value)) {
      // Only the value is encrypted; the packet's other fields, such as the participant identity,
      // stay readable.
      auto bytes = vp::EncryptedPacketPayload::encode_to_vec(*payload);
      // Falls back to index 0 when there is no latest key index.
      const uint32_t key_index = e2ee->latest_key_index().value_or(0);
      auto encrypted = e2ee->encrypt_data_packet(std::move(bytes), inner->participant_identity, key_index);
      // Returning here keeps a packet that could not be encrypted from going out in the clear.
      if (!encrypted) co_return R::failure(EngineError::internal("Failed to encrypt data packet: " + encrypted.error()));
      vp::EncryptedPacket out;
      out.encryption_type = static_cast<int32_t>(e2ee->encryption_type());
      out.iv = std::move(encrypted.value().iv);
      // The index sent is the one the encryption reports, so it matches the key that was used.
      out.key_index = encrypted.value().key_index;
      out.encrypted_value = std::move(encrypted.value().data);
      packet.value = vp::data_packet::EncryptedPacket{std::move(out)};
    }
  }
  // The packet and the reply sender go to the data channel task together, and the call then waits,
  // so the result is that task's verdict and not merely that of the queueing.
  auto [reply_tx, reply_rx] = runtime::oneshot::channel<EngineResult<void>>();
  if (inner->dc_emitter.send(DataChannelEvent{dc_event::PublishData{std::move(packet), std::move(reply_tx), kind}}))
    co_return R::failure(EngineError::internal("Failed to enqueue publish packet request: SendError { .. }"));
  auto reply = co_await reply_rx.recv();
  // An empty reply means the reply sender was dropped without an answer, for instance because the
  // task ended first.
  if (!reply) co_return R::failure(EngineError::internal("failed to receive data from dc_task: RecvError(())"));
  co_return std::move(*reply);
}

}  // namespace velmora::rtc_engine
