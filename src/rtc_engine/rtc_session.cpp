#include "rtc_engine/rtc_session.h"

namespace velmora {

RtcSession::~RtcSession() = default;

void SessionInner::publisher_negotiation_needed() { negotiation_started = true; }
runtime::Task<EngineResult<void>> SessionInner::ensure_publisher_connected(DataPacketKind) {
  co_return EngineResult<void>::failure(EngineError::internal("not built yet"));
}
void SessionInner::queue_data_track_frame(Frame frame) { (void)DataChannelSender::push(*data_track_sender, std::move(frame)); }
runtime::Task<EngineResult<velmora_protocol::ReconnectResponse>> SessionInner::resume_signal() {
  co_return EngineResult<velmora_protocol::ReconnectResponse>::failure(EngineError::internal("not built yet"));
}
std::optional<DataChannel> SessionInner::data_channel(SignalTarget, DataPacketKind) const { return std::nullopt; }
void SessionInner::on_session_disconnected(std::string, velmora_protocol::DisconnectReason, velmora_protocol::LeaveRequestAction, bool) {}
void SessionInner::emit(SessionEvent event) { (void)emitter.send(std::move(event)); }
runtime::Task<EngineResult<void>> SessionInner::on_signal_event(velmora_api::SignalEvent) { co_return EngineResult<void>::success(); }
runtime::Task<EngineResult<void>> SessionInner::on_rtc_event(RtcEvent) { co_return EngineResult<void>::success(); }
EngineResult<void> SessionInner::on_data_packet(std::span<const uint8_t>, bool, DataPacketKind) { return EngineResult<void>::success(); }
void SessionInner::emit_incoming_packet(velmora_protocol::DataPacket, velmora_protocol::EncryptionType) {}
void SessionInner::synthesize_media_tracks() {}
runtime::Task<void> SessionInner::negotiate_fast() { co_return; }

runtime::Task<EngineResult<RtcSession::Connected>> RtcSession::connect(std::string, std::string, EngineOptions,
                                                                       std::shared_ptr<E2eeManager>, PeerConnectionFactory,
                                                                       velmora_api::SignalTransport) {
  co_return EngineResult<Connected>::failure(EngineError::internal("not built yet"));
}
runtime::Task<void> RtcSession::close(velmora_protocol::DisconnectReason) { co_return; }
runtime::Task<EngineResult<void>> RtcSession::publish_data(velmora_protocol::DataPacket, DataPacketKind, bool) {
  co_return EngineResult<void>::failure(EngineError::internal("not built yet"));
}
runtime::Task<EngineResult<void>> RtcSession::wait_pc_connection(runtime::Duration) {
  co_return EngineResult<void>::failure(EngineError::internal("not built yet"));
}
EngineResult<void> RtcSession::remove_track(RtpSender) { return EngineResult<void>::success(); }
std::optional<std::string> RtcSession::track_id_for_mid(const std::string&) const { return std::nullopt; }
std::vector<DataChannelReceiveState> RtcSession::data_channel_receive_states() { return {}; }

RtcConfiguration make_rtc_config_join(const velmora_protocol::JoinResponse&, RtcConfiguration config) { return config; }
RtcConfiguration make_rtc_config_reconnect(const velmora_protocol::ReconnectResponse&, RtcConfiguration config) { return config; }
std::string ice_candidate_json(const std::string&, int32_t, const std::string&) { return {}; }
std::optional<uint64_t> parse_max_message_size(std::string_view) { return std::nullopt; }

}  // namespace velmora
