// RtcSession::connect, phase by phase: the early publisher offer, the join, the transports, the
// session's state, its tasks and the first negotiation. Every failure after the join ends the joined
// signal client before the error returns.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "protocol/text/text_forms.h"
#include "rtc_engine/rtc_session.h"
#include "rtc_engine/sdp_munging.h"
#include "rtc_engine/session_internal.h"
#include "runtime/log.h"

namespace velmora::rtc_engine {

namespace {

// The publisher made before the join when one peer connection carries both directions: its data
// channels ("_reliable", "_lossy", "_data_track") and the offer that rides in the join (none when the
// offer could not be made).
struct EarlyPublisher {
  std::shared_ptr<PeerTransport> transport;
  std::array<webrtc::DataChannel, 3> channels;
  std::optional<vp::SessionDescription> join_offer;
};

// The offer keeps its receive-only media sections as the service expects them, and is the publisher's
// pending local offer until the answer comes.
runtime::Task<std::optional<vp::SessionDescription>> make_join_offer(PeerTransport& publisher) {
  auto creating = publisher.peer_connection().create_offer(webrtc::OfferOptions{});
  auto offer = co_await std::move(creating);
  if (!offer) {
    VX_WARN(kTarget, "failed to create initial publisher offer: " + EngineError::rtc(offer.error()).debug_string());
    co_return std::nullopt;
  }
  webrtc::SessionDescription final_offer = std::move(offer).value();
  const std::string sdp = final_offer.to_string();
  const std::string munged = munge_recvonly(sdp);
  if (munged != sdp) {
    if (auto parsed = webrtc::SessionDescription::parse(munged, final_offer.sdp_type()))
      final_offer = std::move(parsed).value();
  }
  {
    auto guard = co_await StateGuard::lock(publisher.state_lock());
    publisher.state().pending_local_offer = final_offer.clone();
  }
  vp::SessionDescription wire;
  wire.type = "offer";
  wire.sdp = final_offer.to_string();
  co_return std::optional<vp::SessionDescription>(std::move(wire));
}

// None unless the options ask for one peer connection.
runtime::Task<EngineResult<std::optional<EarlyPublisher>>> make_early_publisher(
    const EngineOptions& options, const webrtc::PeerConnectionFactory& factory,
    const SessionEmitter& emitter) {
  using R = EngineResult<std::optional<EarlyPublisher>>;
  if (!options.signal_options.single_pc_mode) co_return R::success(std::nullopt);
  auto pc = factory.create_peer_connection(options.rtc_config);
  if (!pc) co_return R::failure(EngineError::rtc(pc.error()));
  auto transport = std::make_shared<PeerTransport>(pc.value(), vp::SignalTarget::Publisher, true);
  auto channels = session_detail::create_publisher_data_channels(pc.value(), emitter);
  if (!channels) co_return R::failure(channels.error());
  if (auto r = session_detail::add_media_sections(pc.value(), 3, 3); !r) co_return R::failure(r.error());
  auto offering = make_join_offer(*transport);
  auto join_offer = co_await std::move(offering);
  co_return R::success(EarlyPublisher{std::move(transport), std::move(channels).value(), std::move(join_offer)});
}

bool valid_local_participant(const vp::JoinResponse& join) {
  if (!join.participant) return false;
  return session_detail::is_participant_sid(join.participant->sid);
}

// The join through the signal client; the early offer, if any, rides in it.
runtime::Task<EngineResult<velmora_api::SignalClient::Connected>> join_service(
    std::string url, std::string token, const EngineOptions& options, std::optional<vp::SessionDescription> join_offer,
    velmora_api::SignalTransport transport) {
  using R = EngineResult<velmora_api::SignalClient::Connected>;
  auto joining = velmora_api::SignalClient::connect(std::move(url), std::move(token), options.signal_options.clone(),
                                                    std::move(join_offer), std::move(transport));
  auto connected = co_await std::move(joining);
  if (!connected) co_return R::failure(EngineError::signal(connected.error()));
  auto signal = std::move(connected).value();
  VX_DEBUG(kTarget, "received JoinResponse: " + vp::to_text(signal.join_response));
  co_return R::success(std::move(signal));
}

// A connect that fails after the join gives its error only once the joined signal client has ended: its
// ping task would otherwise hold the socket open (and the participant in the room) for good.
runtime::Task<EngineResult<RtcSession::Connected>> failed_after_join(
    std::shared_ptr<velmora_api::SignalClient> client, EngineError error) {
  auto ending = client->shutdown();
  co_await std::move(ending);
  co_return EngineResult<RtcSession::Connected>::failure(std::move(error));
}

// The session's peer connections and the publisher's data channels ("_reliable", "_lossy",
// "_data_track").
struct SessionTransports {
  std::shared_ptr<PeerTransport> publisher;
  std::shared_ptr<PeerTransport> subscriber;  // null when one peer connection carries both directions
  std::array<webrtc::DataChannel, 3> channels;
};

// The early publisher takes the join's configuration (and drops its pending offer when the service
// chose two peer connections after all); otherwise the publisher is made now. The subscriber is made
// unless one peer connection carries both directions.
runtime::Task<EngineResult<SessionTransports>> build_session_transports(
    std::optional<EarlyPublisher> early, bool single_pc_mode, const webrtc::RtcConfiguration& config,
    const webrtc::PeerConnectionFactory& factory, const SessionEmitter& emitter) {
  using R = EngineResult<SessionTransports>;
  std::shared_ptr<PeerTransport> publisher;
  std::optional<std::array<webrtc::DataChannel, 3>> channels;
  if (early) {
    if (!single_pc_mode) {
      auto guard = co_await StateGuard::lock(early->transport->state_lock());
      early->transport->state().pending_local_offer.reset();
    }
    if (auto r = early->transport->peer_connection().set_configuration(config); !r)
      co_return R::failure(EngineError::rtc(r.error()));
    publisher = std::move(early->transport);
    channels = std::move(early->channels);
  } else {
    auto pc = factory.create_peer_connection(config);
    if (!pc) co_return R::failure(EngineError::rtc(pc.error()));
    publisher = std::make_shared<PeerTransport>(pc.value(), vp::SignalTarget::Publisher, single_pc_mode);
    auto made = session_detail::create_publisher_data_channels(pc.value(), emitter);
    if (!made) co_return R::failure(made.error());
    channels = std::move(made).value();
  }
  std::shared_ptr<PeerTransport> subscriber;
  if (!single_pc_mode) {
    auto pc = factory.create_peer_connection(config);
    if (!pc) co_return R::failure(EngineError::rtc(pc.error()));
    subscriber = std::make_shared<PeerTransport>(pc.value(), vp::SignalTarget::Subscriber, false);
  }
  co_return R::success(SessionTransports{std::move(publisher), std::move(subscriber), std::move(*channels)});
}

// The peer connections' and the lossy and reliable channels' events, for the RTC task. Only the
// callbacks keep the channel open.
RtcEvents forward_transport_events(const SessionTransports& transports) {
  auto [rtc_tx, rtc_rx] = runtime::mpsc::unbounded_channel<RtcEvent>();
  session_detail::forward_pc_events(*transports.publisher, rtc_tx);
  if (transports.subscriber) session_detail::forward_pc_events(*transports.subscriber, rtc_tx);
  const webrtc::DataChannel& reliable_dc = transports.channels[0];
  const webrtc::DataChannel& lossy_dc = transports.channels[1];
  session_detail::forward_dc_events(lossy_dc, DataPacketKind::Lossy, rtc_tx);
  session_detail::forward_dc_events(reliable_dc, DataPacketKind::Reliable, rtc_tx);
  return std::move(rtc_rx);
}

// A publisher channel that closes while the publisher is connected, and the session neither closed nor
// left, is logged.
void watch_publisher_channels(const std::shared_ptr<SessionInner>& inner) {
  std::weak_ptr<SessionInner> weak = inner;
  for (const webrtc::DataChannel* dc : {&inner->reliable_dc, &inner->lossy_dc, &inner->data_track_dc}) {
    dc->on_state_change([weak, label = dc->label()](webrtc::DataChannelState state) {
      if (state != webrtc::DataChannelState::Closed) return;
      auto strong = weak.lock();
      if (!strong || strong->closed || strong->leaving) return;
      if (strong->publisher_pc->peer_connection().connection_state() ==
          webrtc::PeerConnectionState::Connected)
        VX_ERROR(kTarget, "publisher data channel '" + label + "' closed unexpectedly");
    });
  }
}

RtcSession::Handle start_session_tasks(const std::shared_ptr<SessionInner>& inner,
                                       velmora_api::SignalEventReceiver signal_events, RtcEvents rtc_events,
                                       session_detail::DcEvents dc_events, DataChannelSender data_track_sender,
                                       runtime::watch::Sender<bool> close_tx,
                                       const session_detail::CloseRx& close_rx) {
  RtcSession::Handle handle{std::move(close_tx)};
  handle.runtime = runtime::Handle::current();
  handle.signal_task = runtime::spawn(session_detail::signal_task(inner, std::move(signal_events), close_rx));
  handle.rtc_task = runtime::spawn(session_detail::rtc_session_task(inner, std::move(rtc_events), close_rx));
  handle.data_channel_task = runtime::spawn(session_detail::data_channel_task(inner, std::move(dc_events), close_rx));
  handle.data_track_task = runtime::spawn(DataChannelSender::send_task(std::move(data_track_sender)));
  return handle;
}

// An offer that rode in the join of one peer connection has begun the negotiation; otherwise the
// publisher negotiates at once unless the subscriber is the primary connection (and publishing is not
// fast).
void start_first_negotiation(SessionInner& inner, bool offer_in_join) {
  if (offer_in_join && inner.single_pc_mode) {
    inner.negotiation_started = true;
  } else if (inner.single_pc_mode || inner.fast_publish || !inner.subscriber_primary) {
    inner.publisher_negotiation_needed();
  }
}

}  // namespace

runtime::Task<EngineResult<RtcSession::Connected>> RtcSession::connect(
    std::string url, std::string token, EngineOptions options, std::shared_ptr<E2eeManager> e2ee_manager,
    webrtc::PeerConnectionFactory factory, velmora_api::SignalTransport transport) {
  using R = EngineResult<Connected>;
  auto [emitter, events] = runtime::mpsc::unbounded_channel<SessionEvent>();

  auto making = make_early_publisher(options, factory, emitter);
  auto early = co_await std::move(making);
  if (!early) co_return R::failure(early.error());
  std::optional<EarlyPublisher> early_publisher = std::move(early).value();
  std::optional<vp::SessionDescription> join_offer;
  if (early_publisher) join_offer = std::move(early_publisher->join_offer);
  const bool offer_in_join = join_offer.has_value();

  auto joining = join_service(std::move(url), std::move(token), options, std::move(join_offer), std::move(transport));
  auto joined = co_await std::move(joining);
  if (!joined) co_return R::failure(joined.error());
  auto signal = std::move(joined).value();
  if (!valid_local_participant(signal.join_response)) {
    auto failing =
        failed_after_join(signal.client, EngineError::internal("Join response missing participant info"));
    co_return co_await std::move(failing);
  }
  const bool single_pc_mode = signal.client->inner()->single_pc_mode;

  if (auto updates = publication_updates_from_participants(signal.join_response.other_participants, std::nullopt))
    (void)emitter.send(SessionEvent{std::move(*updates)});

  const webrtc::RtcConfiguration config = make_rtc_config_join(signal.join_response, options.rtc_config);
  auto building = build_session_transports(std::move(early_publisher), single_pc_mode, config, factory, emitter);
  auto built = co_await std::move(building);
  if (!built) {
    auto failing = failed_after_join(signal.client, built.error());
    co_return co_await std::move(failing);
  }
  SessionTransports transports = std::move(built).value();
  RtcEvents rtc_events = forward_transport_events(transports);

  auto [dc_tx, dc_rx] = runtime::mpsc::unbounded_channel<DataChannelEvent>();
  auto [close_tx, close_rx] = runtime::watch::channel<bool>(false);
  const auto& [reliable_dc, lossy_dc, data_track_dc] = transports.channels;
  auto [sender, queue] = DataChannelSender::create(DataChannelSenderOptions{channel_port(data_track_dc), close_rx, 8192});
  auto inner = std::make_shared<SessionInner>(SessionSetup{
      .lossy_dc = lossy_dc,
      .reliable_dc = reliable_dc,
      .data_track_dc = data_track_dc,
      .dc_emitter = std::move(dc_tx),
      .emitter = std::move(emitter),
      .participant_sid = signal.join_response.participant->sid,
      .participant_identity = signal.join_response.participant->identity,
      .options = std::move(options),
      .publisher_pc = transports.publisher,
      .subscriber_pc = transports.subscriber,
      .signal_client = signal.client,
      .data_track_sender = queue,
      .e2ee_manager = std::move(e2ee_manager),
      .single_pc_mode = single_pc_mode,
      .subscriber_primary = signal.join_response.subscriber_primary,
      .fast_publish = signal.join_response.fast_publish,
  });
  watch_publisher_channels(inner);

  Handle handle = start_session_tasks(inner, std::move(signal.events), std::move(rtc_events), std::move(dc_rx),
                                      std::move(sender), std::move(close_tx), close_rx);
  start_first_negotiation(*inner, offer_in_join);

  auto session = std::make_shared<RtcSession>(inner, std::move(handle));
  co_return R::success(Connected{std::move(session), std::move(signal.join_response), std::move(events)});
}

}  // namespace velmora::rtc_engine
