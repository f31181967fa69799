// The session's tasks and the wiring of its native objects, shared by the session's source files.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "rtc_engine/rtc_session.h"
#include "runtime/event_loop.h"

namespace velmora::rtc_engine::session_detail {

inline constexpr const char* kTarget = "velmora::rtc_engine::rtc_session";
inline constexpr const char* kEventsTarget = "velmora::rtc_engine::rtc_events";

// A participant sid of the service's form: "PA_" and what follows.
inline bool is_participant_sid(std::string_view sid) { return sid.starts_with("PA_"); }

using DcEvents = runtime::mpsc::UnboundedReceiver<DataChannelEvent>;
using CloseRx = runtime::watch::Receiver<bool>;

// The slow-handler lines of the signal and RTC tasks.
inline constexpr runtime::SlowHandler kSlowSignalHandler{kTarget, "signal_event taking too much time: "};
inline constexpr runtime::SlowHandler kSlowRtcHandler{kTarget, "rtc_event is taking too much time: "};
// Ends once the session is told to close (a new value, or the sender gone): the tasks' close.
runtime::Task<void> session_closed(CloseRx& close_rx);

runtime::Task<void> signal_task(std::shared_ptr<SessionInner> inner, velmora_api::SignalEventReceiver events,
                                CloseRx close_rx);
runtime::Task<void> rtc_session_task(std::shared_ptr<SessionInner> inner, RtcEvents events, CloseRx close_rx);
runtime::Task<void> data_channel_task(std::shared_ptr<SessionInner> inner, DcEvents events, CloseRx close_rx);

// "_reliable", "_lossy", "_data_track" in this order; the last gets the data-track forwarder.
EngineResult<std::array<webrtc::DataChannel, 3>> create_publisher_data_channels(
    const webrtc::PeerConnection& pc, const SessionEmitter& emitter);
EngineResult<void> add_media_sections(const webrtc::PeerConnection& pc, uint32_t audios, uint32_t videos);
void forward_pc_events(PeerTransport& transport, const RtcEmitter& emitter);
void forward_dc_events(const webrtc::DataChannel& channel, DataPacketKind kind, const RtcEmitter& emitter);
void forward_data_track_packets(const webrtc::DataChannel& channel,
                                runtime::mpsc::WeakUnboundedSender<SessionEvent> emitter);

}  // namespace velmora::rtc_engine::session_detail

namespace velmora::rtc_engine {

// The short names the session's source files share.
namespace vp = velmora_protocol;
namespace dp = velmora_protocol::data_packet;
using session_detail::kTarget;
// What the session's handlers give.
using R = EngineResult<void>;

}  // namespace velmora::rtc_engine
