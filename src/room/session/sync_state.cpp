// The state the room sends after a resumption: the negotiated descriptions, the subscriptions that
// differ from auto-subscribe, the published tracks and data tracks, the data channels and how far
// reliable data was received from each sender.
#include <utility>

#include "protocol/text/text_forms.h"
#include "room/data_tasks/data_tasks.h"
#include "room/session/room_data.h"
#include "room/session/room_session.h"
#include "rtc_engine/rtc_session.h"
#include "runtime/log.h"

namespace velmora::room {

namespace {
// How long the sync state waits for the local data-track manager's list (it answers at once unless it
// is held up; the engine's resumption waits for the sync state).
constexpr runtime::Duration kDataTrackQueryLimit = std::chrono::seconds(2);

// Works on a parsed description: the type goes out as its name and the SDP is serialised again
// from the object, so the message holds plain strings and nothing of the native description.
velmora_protocol::SessionDescription to_protocol(const webrtc::SessionDescription& description) {
  velmora_protocol::SessionDescription out;
  out.type = std::string(to_string(description.sdp_type()));
  out.sdp = description.to_string();
  return out;
}

// The target has to come from the caller, because the channel itself is asked only for its label
// and id and a data channel id is unique just within one peer connection.
velmora_protocol::DataChannelInfo channel_info(const webrtc::DataChannel& channel,
                                               rtc_engine::SignalTarget target) {
  velmora_protocol::DataChannelInfo info;
  info.label = channel.label();
  info.id = static_cast<uint32_t>(channel.id());
  info.target = static_cast<int32_t>(target);
  return info;
}
}  // namespace

// Returns at once and leaves the work to a detached task. The lambda captures nothing and takes
// the session and the ack as parameters: a coroutine keeps its parameters in its own frame, while
// captures would die with the temporary lambda at the first suspension. The shared pointer keeps
// the session alive until the task ends.
void RoomSession::handle_signal_resumed(rtc_engine::EngineAck tx) {
  runtime::spawn_detached(
      [](std::shared_ptr<RoomSession> self, rtc_engine::EngineAck ack) -> runtime::Task<void> {
        auto sending = self->send_sync_state();
        // The ack waits for this to finish, and it also follows when send_sync_state returns early
        // without sending, so a skipped sync state still lets the resumption go on.
        co_await std::move(sending);
        (void)ack.send(std::monostate{});
      }(shared_from_this(), std::move(tx)));
}

// Collects everything into one message and sends it last. Each early return comes before the send,
// so the service gets either a whole sync state or none.
runtime::Task<void> RoomSession::send_sync_state() {
  const bool auto_subscribe = options.auto_subscribe;
  const auto engine_session = rtc_engine.session();
  const auto session = engine_session ? engine_session->rtc_session() : nullptr;
  if (!session) co_return;  // a session that is not an RtcSession has no descriptions to report
  const auto& inner = *session->inner();

  std::optional<webrtc::SessionDescription> offer;
  std::optional<webrtc::SessionDescription> answer;
  // With a single peer connection this side makes the offer, so the local description is the offer
  // and the remote one the answer.
  if (inner.single_pc_mode) {
    const auto& pc = session->publisher_pc()->peer_connection();
    offer = pc.current_local_description();
    if (!offer) {
      VX_WARN(kRoomTarget, "skipping sendSyncState, no publisher offer");
      co_return;
    }
    // May be empty while the offer is still unanswered; the message then goes out without an
    // answer.
    answer = pc.current_remote_description();
  } else {
    if (!session->subscriber_pc()) {
      VX_WARN(kRoomTarget, "skipping sendSyncState, no subscriber");
      co_return;
    }
    // On the subscriber connection the roles are reversed: the remote side offers, so the local
    // description is the answer. Both are required here.
    const auto& pc = session->subscriber_pc()->peer_connection();
    answer = pc.current_local_description();
    if (!answer) {
      VX_WARN(kRoomTarget, "skipping sendSyncState, no subscriber answer");
      co_return;
    }
    offer = pc.current_remote_description();
    // The offer is dereferenced unchecked further down, so either branch must have returned when
    // there is none.
    if (!offer) {
      VX_WARN(kRoomTarget, "skipping sendSyncState, no subscriber offer");
      co_return;
    }
  }

  velmora_protocol::SyncState state;
  velmora_protocol::UpdateSubscription subscription;
  subscription.track_sids = track_sids_for_sync(auto_subscribe);
  // The flag says what to do with the listed exceptions. With auto-subscribe on, the list holds
  // the tracks not wanted and the flag is false; with it off, the list holds the wanted ones and
  // the flag is true.
  subscription.subscribe = !auto_subscribe;

  std::vector<velmora_protocol::DataChannelInfo> channels;
  channels.reserve(4);
  // The publisher's two channels are reported only once negotiation has started; with the
  // subscriber's two that makes at most four.
  if (inner.negotiation_started.load()) {
    channels.push_back(channel_info(inner.lossy_dc, rtc_engine::SignalTarget::Publisher));
    channels.push_back(channel_info(inner.reliable_dc, rtc_engine::SignalTarget::Publisher));
  }
  // The lambdas return by value, so the label and id are read from copies after the access to the
  // shared slot has ended.
  auto sub_lossy = inner.subscriber_lossy_dc.with([](const auto& c) { return c; });
  auto sub_reliable = inner.subscriber_reliable_dc.with([](const auto& c) { return c; });
  if (sub_lossy) channels.push_back(channel_info(*sub_lossy, rtc_engine::SignalTarget::Subscriber));
  if (sub_reliable) channels.push_back(channel_info(*sub_reliable, rtc_engine::SignalTarget::Subscriber));

  std::vector<velmora_protocol::PublishDataTrackResponse> data_tracks;
  if (data) {
    // The one wait before the send, bounded by the limit. The descriptions, subscriptions and
    // channels above were taken before it. Without room data the list stays empty.
    auto querying =
        data_tasks::published_data_tracks_for_sync(data->local_data_tracks().sender(), kDataTrackQueryLimit);
    data_tracks = co_await std::move(querying);
  }

  if (answer) state.answer = to_protocol(*answer);
  state.offer = to_protocol(*offer);
  state.subscription = std::move(subscription);
  state.publish_tracks = published_tracks_for_sync();
  state.data_channels = std::move(channels);
  // Read after the wait, so that reliable data received meanwhile is counted too.
  state.datachannel_receive_states = session->data_channel_receive_states();
  state.publish_data_tracks = std::move(data_tracks);

  // Must precede the send, which moves the state away.
  VX_DEBUG(kRoomTarget, "sending sync state " + velmora_protocol::to_text(state));
  auto sending = rtc_engine.send_request(velmora_protocol::signal_request::SyncState{std::move(state)});
  co_await std::move(sending);
}

}  // namespace velmora::room
