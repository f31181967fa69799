// One connection to the service: the session joins through the signal client, builds the publisher
// peer transport (and the subscriber one unless one peer connection carries both directions), opens
// the three publisher data channels, negotiates, trickles, carries the room's data packets both ways and
// reports what the service and the peer connections tell it as SessionEvents.
//
// Tasks of one session, spawned by connect: the signal task, the RTC-event task, the data-channel task
// and the data-track sender; each ends when the session's close signal changes. Native callbacks only
// push into unbounded channels.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/messages/data_packet.h"
#include "protocol/messages/enums.h"
#include "protocol/messages/records.h"
#include "protocol/messages/responses.h"
#include "protocol/messages/signal_request.h"
#include "rtc_engine/add_track_exchange.h"
#include "rtc_engine/data_send_queues.h"
#include "rtc_engine/dc_sender.h"
#include "rtc_engine/engine_error.h"
#include "rtc_engine/peer_transport.h"
#include "rtc_engine/reliable_sequence.h"
#include "rtc_engine/rtc_events.h"
#include "rtc_engine/session_events.h"
#include "rtc_engine/utils/debouncer.h"
#include "runtime/mpsc.h"
#include "runtime/notify.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "runtime/thread_safety.h"
#include "runtime/time.h"
#include "runtime/watch.h"
#include "signal_client/signal_client.h"
#include "signal_client/signal_options.h"
#include "webrtc/native/data_channel.h"
#include "webrtc/native/peer_connection.h"
#include "webrtc/native/peer_connection_factory.h"
#include "webrtc/native/rtc_configuration.h"
#include "webrtc/native/rtp_transceiver.h"

namespace velmora::rtc_engine {

// The options of one room connection, copied into every session the engine connects.
struct EngineOptions {
  webrtc::RtcConfiguration rtc_config;
  velmora_api::SignalOptions signal_options;
  uint32_t join_retries = 3;
  bool single_peer_connection = true;  // the room's copy; connect reads signal_options.single_pc_mode
};

// The requests of the data-channel task; each carries its DataPacketKind.
namespace dc_event {
struct PublishData {
  velmora_protocol::DataPacket packet;
  DataReply reply;
  DataPacketKind kind;
};
struct SendData {
  std::optional<DataReply> reply;
  std::vector<uint8_t> data;
  uint32_t sequence = 0;
  DataPacketKind kind;
};
struct BufferedAmountChange {
  uint64_t sent = 0;
  DataPacketKind kind;
};
struct RetryRequest {
  uint32_t last_sequence = 0;
  DataPacketKind kind = DataPacketKind::Reliable;
};
}  // namespace dc_event
struct DataChannelEvent {
  std::variant<dc_event::PublishData, dc_event::SendData, dc_event::BufferedAmountChange, dc_event::RetryRequest> value;
};
using DataChannelEmitter = runtime::mpsc::UnboundedSender<DataChannelEvent>;

// Fast publisher negotiation's state byte.
enum class NegotiationState : uint8_t { Idle = 0, Running = 1, RetryPending = 2 };

// A plain lock around a value, held for one lookup or update (never across a co_await).
template <class T>
struct Locked {
  mutable runtime::BlockingMutex mutex;
  T value VX_GUARDED_BY(mutex){};
  template <class F>
  auto with(F&& f) {
    runtime::BlockingLock lock(mutex);
    return f(value);
  }
  template <class F>
  auto with(F&& f) const {
    runtime::BlockingLock lock(mutex);
    return f(value);
  }
};

using TrackReply = runtime::oneshot::Sender<velmora_protocol::TrackInfo>;

// Where a received data packet came from: the channel's kind, the sender's sid when it is a "PA_" sid,
// and the identity the packet carried.
struct IncomingPacket {
  DataPacketKind kind = DataPacketKind::Reliable;
  std::optional<std::string> participant_sid;
  std::optional<std::string> participant_identity;
};

// What connect fixes before the session's tasks start: the session's state takes it at construction
// and keeps each part under the same name, read-only.
struct SessionSetup {
  webrtc::DataChannel lossy_dc;
  webrtc::DataChannel reliable_dc;
  webrtc::DataChannel data_track_dc;
  DataChannelEmitter dc_emitter;
  SessionEmitter emitter;
  std::string participant_sid;
  std::string participant_identity;
  EngineOptions options;
  std::shared_ptr<PeerTransport> publisher_pc;
  std::shared_ptr<PeerTransport> subscriber_pc;
  std::shared_ptr<velmora_api::SignalClient> signal_client;
  std::shared_ptr<SendQueue> data_track_sender;
  std::shared_ptr<E2eeManager> e2ee_manager;
  bool single_pc_mode = false;
  bool subscriber_primary = false;
  bool fast_publish = false;
};

// The state the session, its tasks and its callbacks share (callbacks hold it weakly).
class SessionInner : public std::enable_shared_from_this<SessionInner> {
 public:
  explicit SessionInner(SessionSetup setup)
      : participant_sid(std::move(setup.participant_sid)),
        participant_identity(std::move(setup.participant_identity)),
        options(std::move(setup.options)),
        publisher_pc(std::move(setup.publisher_pc)),
        subscriber_pc(std::move(setup.subscriber_pc)),
        signal_client(std::move(setup.signal_client)),
        lossy_dc(std::move(setup.lossy_dc)),
        reliable_dc(std::move(setup.reliable_dc)),
        data_track_dc(std::move(setup.data_track_dc)),
        dc_emitter(std::move(setup.dc_emitter)),
        data_track_sender(std::move(setup.data_track_sender)),
        emitter(std::move(setup.emitter)),
        e2ee_manager(std::move(setup.e2ee_manager)),
        single_pc_mode(setup.single_pc_mode),
        subscriber_primary(setup.subscriber_primary),
        fast_publish(setup.fast_publish) {}

  // Who owns each field, group by group. The Locked fields take their own lock for one lookup or
  // update; the atomics are read and written without one; the Notify fields are the runtime's wake-ups
  // (they keep no data).

  // Fixed at construction (the SessionSetup connect makes before the tasks start), and only read
  // afterwards, by the tasks, the callbacks, the engine and the room.
  const std::string participant_sid;
  const std::string participant_identity;
  const EngineOptions options;
  const std::shared_ptr<PeerTransport> publisher_pc;
  const std::shared_ptr<PeerTransport> subscriber_pc;  // null when one peer connection carries both directions
  const std::shared_ptr<velmora_api::SignalClient> signal_client;
  const webrtc::DataChannel lossy_dc;
  const webrtc::DataChannel reliable_dc;
  const webrtc::DataChannel data_track_dc;
  const DataChannelEmitter dc_emitter;
  const std::shared_ptr<SendQueue> data_track_sender;
  const SessionEmitter emitter;
  const std::shared_ptr<E2eeManager> e2ee_manager;
  const bool single_pc_mode;
  const bool subscriber_primary;
  const bool fast_publish;
  const std::shared_ptr<PendingTracks> pending_tracks = std::make_shared<PendingTracks>();  // by track cid
  // The data-channel task's queues' limits.
  static constexpr uint64_t lossy_buffered_amount_threshold = 2 * 1024 * 1024;
  static constexpr uint64_t reliable_buffered_amount_threshold = 2 * 1024 * 1024;

  // Publisher negotiation: any caller of publisher_negotiation_needed (connect, the signal task, the
  // room through the engine, ensure_publisher_connected), the negotiate_fast task and the signal
  // task's answer.
  // negotiation_state is read and written under its lock, together with the two flags beside it
  // (atomics, which negotiate_fast and the answer also write alone); the debouncer likewise under its
  // own lock. negotiation_started is an atomic that the engine (ICE restart) and the room (sync state)
  // read.
  Locked<NegotiationState> negotiation_state;
  std::atomic<bool> negotiation_task_running{false};
  std::atomic<bool> waiting_for_answer{false};
  runtime::Notify answer_notify;  // the signal task's answer wakes negotiate_fast
  Locked<std::unique_ptr<utils::Debouncer>> negotiation_debouncer;
  std::atomic<bool> negotiation_started{false};

  // Written by the signal task. mid_to_track_id (the publisher answer's, single peer connection) is
  // read by track_id_for_mid; max_message_size (an atomic, from the answer) by the data-channel task.
  // seen_identities is begun and taken by the engine's resumption, and the signal task adds to it
  // meanwhile.
  Locked<std::map<std::string, std::string>> mid_to_track_id;
  std::atomic<uint64_t> max_message_size{64000};
  Locked<std::optional<std::set<std::string>>> seen_identities;
  // The signal streams made (the join's, then each resumption's) and those a resumption took away.
  // Every stream ends with one Close, in the order of the streams; the end of one taken away is no loss.
  // Atomics: the engine's resumption (resume_signal) writes both, the signal task reads the second.
  std::atomic<uint64_t> signal_streams_made{1};
  std::atomic<uint64_t> signal_streams_replaced{0};

  // Written by the RTC task. The remote side's data channels are read by data_channel (publishing
  // data) and the room's sync state; emitted_media_tracks is shared with the signal task's
  // synthesize_media_tracks (under its lock); pc_state_notify wakes the connection waits.
  // reliable_receive_sequences (its own lock) is also read by data_channel_receive_states.
  Locked<std::optional<webrtc::DataChannel>> subscriber_lossy_dc;
  Locked<std::optional<webrtc::DataChannel>> subscriber_reliable_dc;
  Locked<std::optional<webrtc::DataChannel>> subscriber_data_track_dc;
  Locked<std::set<std::pair<std::string, std::string>>> emitted_media_tracks;  // (mid, stream id)
  runtime::Notify pc_state_notify;
  ReliableReceiveSequences reliable_receive_sequences{};

  // The data-channel task's alone (an atomic all the same).
  std::atomic<uint32_t> next_reliable_sequence{1};

  // Close flags (atomics): `closed` is set by RtcSession::close, `leaving` by on_session_disconnected
  // for a Disconnect; the tasks and the data channels' callbacks read them.
  std::atomic<bool> closed{false};
  std::atomic<bool> leaving{false};

  // Publisher negotiation: debounced by 150 ms, or at once in fast mode (answer wait at most 10 s).
  void publisher_negotiation_needed();
  // Waits (every 50 ms, at most 15 s) until the publisher is connected and `channel` (one of the
  // publisher's data channels) is open; asks for negotiation first when none was ever asked for.
  runtime::Task<EngineResult<void>> ensure_publisher_connected(webrtc::DataChannel channel);
  // Hands one data-track frame to the "_data_track" sender (a waiting frame is evicted).
  void queue_data_track_frame(Frame frame);
  // The resumption's share: shuts the signal stream down (its end is then no loss), reconnects it,
  // applies the new RTC configuration to the peer connections and asks the data-channel task to resend
  // reliable data.
  runtime::Task<EngineResult<velmora_protocol::ReconnectResponse>> resume_signal();
  // The publisher channel of `kind`, or the remote side's one (which may be absent).
  std::optional<webrtc::DataChannel> data_channel(SignalTarget target, DataPacketKind kind) const;
  // Pushes a Close; a Disconnect sets `leaving` first.
  void on_session_disconnected(std::string source, velmora_protocol::DisconnectReason reason,
                               velmora_protocol::LeaveRequestAction action, bool retry_now);
  // Emits one event; a closed channel drops it.
  void emit(SessionEvent event);

  // Handlers the session's tasks run, one event at a time.
  runtime::Task<EngineResult<void>> on_signal_event(velmora_api::SignalEvent event);
  runtime::Task<EngineResult<void>> on_rtc_event(RtcEvent event);
  // A received data packet: decoded, de-duplicated, decrypted and emitted.
  // A user packet's payload shares `data`'s buffer.
  EngineResult<void> on_data_packet(const velmora_protocol::SharedBytes& data, bool binary,
                                    DataPacketKind kind);
  void emit_incoming_packet(const IncomingPacket& from, velmora_protocol::data_packet::Value value,
                            velmora_protocol::EncryptionType encryption_type);
  void synthesize_media_tracks();

  runtime::Task<void> negotiate_fast();
};

// The receive state of one remote sender: its sid and the last reliable sequence received from it.
using DataChannelReceiveState = velmora_protocol::DataChannelReceiveState;

class RtcSession {
 public:
  struct Connected {
    std::shared_ptr<RtcSession> session;
    velmora_protocol::JoinResponse join_response;
    SessionEvents events;
  };

  // Joins the room and builds the session. `factory` makes the peer connections (the engine passes its
  // runtime object's factory and keeps it alive); the session holds it only while it connects. Transport overrides the signal client's network.
  static runtime::Task<EngineResult<Connected>> connect(std::string url, std::string token,
                                                        EngineOptions options,
                                                        std::shared_ptr<E2eeManager> e2ee_manager,
                                                        webrtc::PeerConnectionFactory factory,
                                                        velmora_api::SignalTransport transport = {});

  // Signals the tasks and waits for them (a task that did not end normally is a broken invariant,
  // thrown as "Tasks should not panic"), then sends a leave (Disconnect) and closes the signal client
  // and the peer connections. A second call finds the tasks gone and does the rest again.
  runtime::Task<void> close(velmora_protocol::DisconnectReason reason);
  // Waits until the publisher can carry data, stamps the sender, encrypts when end-to-end encryption is
  // on and hands the packet to the data-channel task; completes when it was sent, refused or lost.
  runtime::Task<EngineResult<void>> publish_data(velmora_protocol::DataPacket packet, DataPacketKind kind,
                                                 bool sender_filled);
  // Sleeps `delay`, then checks every 50 ms that the peer connections the session needs are connected;
  // 15 s in all ("wait_pc_connection timed out"), "closed" when the session closes meanwhile.
  runtime::Task<EngineResult<void>> wait_pc_connection(runtime::Duration delay);

  // Drops the pending add-track request of the sender's track (its publication is cancelled) and
  // removes the sender from the publisher peer connection.
  EngineResult<void> remove_track(webrtc::RtpSender sender);
  // The add-track exchange through this session's signal client (request_add_track of
  // add_track_exchange.h over `pending_tracks`).
  runtime::Task<EngineResult<velmora_protocol::TrackInfo>> request_add_track(velmora_protocol::AddTrackRequest request);
  // A send-only transceiver on the publisher for the track with its encodings. Video: the publisher's
  // max_send_bitrate becomes the encodings' summed bitrate (none for 0), and the sender gets its
  // encoder backend and the codec preferences of the codec. Failures are the binding's (Rtc); nothing
  // done before them is undone.
  runtime::Task<EngineResult<webrtc::RtpTransceiver>> add_publisher_transceiver(PublisherTrack track);
  std::optional<std::string> track_id_for_mid(const std::string& mid) const;
  std::vector<DataChannelReceiveState> data_channel_receive_states();

  void publisher_negotiation_needed() { inner_->publisher_negotiation_needed(); }
  const std::shared_ptr<SessionInner>& inner() const { return inner_; }
  const std::shared_ptr<velmora_api::SignalClient>& signal_client() const { return inner_->signal_client; }
  const std::shared_ptr<PeerTransport>& publisher_pc() const { return inner_->publisher_pc; }
  const std::shared_ptr<PeerTransport>& subscriber_pc() const { return inner_->subscriber_pc; }

  // The close signal and the session's tasks (an empty handle is skipped).
  struct Handle {
    runtime::watch::Sender<bool> close_tx;
    runtime::JoinHandle<void> signal_task{};
    runtime::JoinHandle<void> rtc_task{};
    runtime::JoinHandle<void> data_channel_task{};
    runtime::JoinHandle<void> data_track_task{};  // the "_data_track" sender's
    // The tasks' runtime, where a release without close ends the signal client.
    std::optional<runtime::Handle> runtime = std::nullopt;
  };
  RtcSession(std::shared_ptr<SessionInner> inner, Handle handle)
      : inner_(std::move(inner)), handle_(std::move(handle)) {}
  // A session released without close ends its tasks and its signal client.
  ~RtcSession();

 private:
  std::shared_ptr<SessionInner> inner_;
  runtime::BlockingMutex handle_mutex_;
  std::optional<Handle> handle_ VX_GUARDED_BY(handle_mutex_);  // taken by close, or by the destructor
};

// The session's RTC configuration from the join (or the reconnect) response and the caller's own.
webrtc::RtcConfiguration make_rtc_config_join(const velmora_protocol::JoinResponse& join,
                                              webrtc::RtcConfiguration config);
webrtc::RtcConfiguration make_rtc_config_reconnect(const velmora_protocol::ReconnectResponse& reconnect,
                                                   webrtc::RtcConfiguration config);
// The JSON form of a trickled candidate: {"sdpMid":"0","sdpMLineIndex":0,"candidate":"..."}.
std::string ice_candidate_json(const std::string& sdp_mid, int32_t sdp_mline_index, const std::string& candidate);

}  // namespace velmora::rtc_engine
