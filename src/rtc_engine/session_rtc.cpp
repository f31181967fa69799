// What the peer connections and data channels report, received data packets, and the data-channel task.
#include "protocol/text/text_forms.h"
#include "rtc_engine/rtc_session.h"
#include "rtc_engine/session_internal.h"
#include "runtime/log.h"
#include "runtime/overloaded.h"
#include "runtime/select.h"

namespace velmora::rtc_engine {

namespace {

// Lets through a sid of the "PA_" form; an empty or other string gives nullopt, so the event's sid
// stays unset instead of carrying a wrong one.
std::optional<std::string> pa_sid(const std::string& sid) {
  if (session_detail::is_participant_sid(sid)) return sid;
  return std::nullopt;
}

// The old channel is moved out to `previous`, declared outside the callback, so it is destroyed
// after `with` has returned; otherwise its teardown would run while the slot is held.
void store_channel(Locked<std::optional<webrtc::DataChannel>>& slot, webrtc::DataChannel channel) {
  std::optional<webrtc::DataChannel> previous;
  slot.with([&](auto& dc) {
    previous = std::move(dc);
    dc = std::move(channel);
  });
}

}  // namespace

namespace {

// Takes the event by value because this is a coroutine: the payload then lives in its own frame
// across the await, independent of the caller's variant.
runtime::Task<R> send_local_candidate(SessionInner& inner, rtc_event::IceCandidate e) {
  VX_DEBUG(kTarget, "local ice_candidate " + e.ice_candidate.debug_string() + " " + std::string(debug_name(e.target)));
  vp::TrickleRequest trickle;
  trickle.candidate_init =
      ice_candidate_json(e.ice_candidate.sdp_mid(), e.ice_candidate.sdp_mline_index(), e.ice_candidate.candidate());
  trickle.target = static_cast<int32_t>(e.target);
  trickle.final = false;
  auto sending = inner.signal_client->send(vp::signal_request::Trickle{std::move(trickle)});
  co_await std::move(sending);
  co_return R::success();
}

runtime::Task<R> send_publisher_offer(SessionInner& inner, rtc_event::Offer e) {
  VX_DEBUG(kTarget, "sending publisher offer: " + e.offer.debug_string());
  vp::SessionDescription wire;
  wire.type = "offer";
  wire.sdp = e.offer.to_string();
  auto sending = inner.signal_client->send(vp::signal_request::Offer{std::move(wire)});
  co_await std::move(sending);
  co_return R::success();
}

}  // namespace

// The branches refer into `event`, which lives in this coroutine's frame until the final await
// ends. std::visit needs one return type, so branches that finish at once wrap their result with
// `done`, while the two that send signal messages return a coroutine's Task. Errors go up to
// handle_rtc_event, which logs them.
runtime::Task<R> SessionInner::on_rtc_event(RtcEvent event) {
  // A branch that is done at once gives its result as a ready Task.
  const auto done = [](R result) { return runtime::ready(std::move(result)); };
  auto handling = std::visit(
      runtime::Overloaded{
          [this](rtc_event::IceCandidate& e) { return send_local_candidate(*this, std::move(e)); },
          [&](rtc_event::ConnectionChange& e) {
            VX_DEBUG(kTarget, "connection change, " + std::string(debug_name(e.state)) + " " + std::string(debug_name(e.target)));
            pc_state_notify.notify_waiters();
            if (e.state == webrtc::PeerConnectionState::Failed) {
              VX_ERROR(kTarget, std::string(debug_name(e.target)) + " pc state failed");
              on_session_disconnected("pc_state failed", vp::DisconnectReason::UnknownReason,
                                      vp::LeaveRequestAction::Resume, false);
            }
            return done(R::success());
          },
          [&](rtc_event::DataChannel& e) {
            // With one peer connection the service's channels come in on the publisher, with two
            // on the subscriber. A channel reported for the other connection, or with a label not
            // tested below, is dropped.
            const SignalTarget receiving = single_pc_mode ? SignalTarget::Publisher : SignalTarget::Subscriber;
            if (e.target == receiving) {
              const std::string label = e.data_channel.label();
              if (label == "_lossy") {
                store_channel(subscriber_lossy_dc, std::move(e.data_channel));
              } else if (label == "_reliable") {
                store_channel(subscriber_reliable_dc, std::move(e.data_channel));
              } else if (label == "_data_track") {
                // Must come before the next line, which moves the channel into its slot. The weak
                // sender keeps the stored channel from holding the session's event queue open.
                session_detail::forward_data_track_packets(e.data_channel, emitter.downgrade());
                store_channel(subscriber_data_track_dc, std::move(e.data_channel));
              }
            }
            return done(R::success());
          },
          [this](rtc_event::Offer& e) { return send_publisher_offer(*this, std::move(e)); },
          [&](rtc_event::Track& e) {
            if (e.streams.empty()) return done(R::success());
            webrtc::MediaStream stream = std::move(e.streams.front());
            if (auto mid = e.transceiver.mid()) {
              // The set is shared with synthesize_media_tracks, so whichever sees a track first
              // reports it. With ("1", "s") already there, insert gives false and no second
              // MediaTrack goes out. A track without a mid skips this test and is emitted.
              const bool fresh =
                  emitted_media_tracks.with([&](auto& set) { return set.insert({*mid, stream.id()}).second; });
              if (!fresh) return done(R::success());
            }
            emit(SessionEvent{session_event::MediaTrack{std::move(e.track), std::move(stream), std::move(e.transceiver)}});
            return done(R::success());
          },
          [&](rtc_event::Data& e) { return done(on_data_packet(e.data, e.binary, e.kind)); },
          [&](rtc_event::DataChannelBufferedAmountChange& e) {
            // The send queues belong to data_channel_task, so the amount is passed on as an event.
            // `send` gives a true value on failure, hence the log line inside the if.
            if (dc_emitter.send(DataChannelEvent{dc_event::BufferedAmountChange{e.sent, e.kind}}))
              VX_ERROR(kTarget, "failed to send dc_event buffer_amount_change: SendError { .. }");
            return done(R::success());
          },
      },
      event.value);
  co_return co_await std::move(handling);
}

// Text and undecodable messages are errors; duplicates and packets without a value are dropped
// with success.
R SessionInner::on_data_packet(const vp::SharedBytes& data, bool binary, DataPacketKind kind) {
  if (!binary) return R::failure(EngineError::internal("text messages aren't supported"));
  auto decoded = vp::decode_data_packet(data);
  if (!decoded) return R::failure(EngineError::internal("failed to decode data packet: " + decoded.error().to_string()));
  vp::DataPacket packet = std::move(decoded).value();
  // Checked for the reliable channel alone, and before the empty-value test, so a reliable packet
  // without a value still passes through the sequence bookkeeping.
  if (kind == DataPacketKind::Reliable &&
      check_reliable_sequence(reliable_receive_sequences, packet) == SequenceCheck::Duplicate)
    return R::success();
  if (std::holds_alternative<std::monostate>(packet.value)) return R::success();
  IncomingPacket incoming{kind, pa_sid(packet.participant_sid), packet.participant_identity};
  emit_incoming_packet(incoming, std::move(packet.value), vp::EncryptionType::None);
  return R::success();
}

// Turns a packet's value into a session event and sends it; a branch that gives nullopt sends
// nothing. The call owns `value`, so the branches move strings and payloads out of it. For an
// encrypted packet the method calls itself with the decrypted value, and that inner call does the
// sending. User data, stream headers and stream chunks carry the encryption type on; the other
// events are built without it.
void SessionInner::emit_incoming_packet(const IncomingPacket& from, vp::data_packet::Value value,
                                        vp::EncryptionType encryption_type) {
  // A missing identity takes two forms: an empty string for chat, streams and decryption, and
  // nullopt through identity_opt for DTMF and RPC requests.
  const std::string identity = from.participant_identity.value_or("");
  auto identity_opt = [&]() -> std::optional<ParticipantIdentity> {
    if (from.participant_identity) return ParticipantIdentity{*from.participant_identity};
    return std::nullopt;
  };
  using Event = std::optional<SessionEvent>;
  Event event = std::visit(
      runtime::Overloaded{
          [&](dp::User& v) -> Event {
            session_event::Data data;
            // The sender named on the packet wins, and the fields inside the user message are the
            // fallback. An outer sid of "" has become nullopt in pa_sid, so an inner "PA_7" is
            // used; if neither has the form, the sid stays unset. The inner identity gets no such
            // test and may be passed on empty.
            if (from.participant_sid) data.participant_sid = ParticipantSid{*from.participant_sid};
            else if (auto own = pa_sid(v.value.participant_sid)) data.participant_sid = ParticipantSid{*own};
            if (from.participant_identity) data.participant_identity = ParticipantIdentity{*from.participant_identity};
            else data.participant_identity = ParticipantIdentity{v.value.participant_identity};
            data.payload = std::move(v.value.payload);
            data.topic = std::move(v.value.topic);
            data.kind = from.kind;
            data.encryption_type = encryption_type;
            return SessionEvent{std::move(data)};
          },
          [&](dp::ChatMessage& v) -> Event {
            return SessionEvent{session_event::ChatMessage{ParticipantIdentity{identity}, std::move(v.value)}};
          },
          [&](dp::Transcription& v) -> Event {
            return SessionEvent{session_event::Transcription{ParticipantIdentity{v.value.transcribed_participant_identity},
                                                             std::move(v.value.track_id), std::move(v.value.segments)}};
          },
          [&](dp::SipDtmf& v) -> Event {
            std::optional<std::string> digit;
            if (!v.value.digit.empty()) digit = std::move(v.value.digit);
            return SessionEvent{session_event::SipDTMF{identity_opt(), v.value.code, std::move(digit)}};
          },
          [&](dp::RpcRequest& v) -> Event {
            return SessionEvent{session_event::RpcRequest{identity_opt(), std::move(v.value.id), std::move(v.value.method),
                                                          std::move(v.value.payload),
                                                          std::chrono::milliseconds(v.value.response_timeout_ms),
                                                          v.value.version}};
          },
          [&](dp::RpcAck& v) -> Event { return SessionEvent{session_event::RpcAck{std::move(v.value.request_id)}}; },
          [&](dp::RpcResponse& v) -> Event {
            namespace rr = vp::rpc_response;
            session_event::RpcResponse out;
            out.request_id = std::move(v.value.request_id);
            // The variant holds one alternative at a time, so at most one of the three fields is
            // filled; a response without a value goes out with just its request id.
            std::visit(runtime::Overloaded{
                           [&](rr::Payload& p) { out.payload = std::move(p.value); },
                           [&](rr::Error& p) { out.error = std::move(p.value); },
                           [&](rr::CompressedPayload& p) { out.compressed_payload = std::move(p.value); },
                           runtime::Ignore<std::monostate>{},
                       },
                       v.value.value);
            return SessionEvent{std::move(out)};
          },
          [&](dp::StreamHeader& v) -> Event {
            return SessionEvent{session_event::DataStreamHeader{std::move(v.value), identity, encryption_type}};
          },
          [&](dp::StreamChunk& v) -> Event {
            return SessionEvent{session_event::DataStreamChunk{std::move(v.value), identity, encryption_type}};
          },
          [&](dp::StreamTrailer& v) -> Event {
            return SessionEvent{session_event::DataStreamTrailer{std::move(v.value), identity}};
          },
          // Emitted once decrypted, as the packet it carries.
          [&](dp::EncryptedPacket& v) -> Event {
            // As with the other failures in this branch, the packet is dropped with a warning: no
            // event goes out, and on_data_packet still returns success.
            if (!e2ee_manager) {
              VX_WARN(kTarget, "Received encrypted data packet but E2EE is not enabled");
              return std::nullopt;
            }
            const vp::EncryptionType type = vp::encryption_type(v.value);
            auto plain = e2ee_manager->decrypt_data_packet(identity, v.value.encrypted_value, v.value.iv, v.value.key_index);
            if (!plain) {
              VX_WARN(kTarget, "Failed to decrypt data packet from " + identity);
              return std::nullopt;
            }
            const vp::SharedBytes plaintext(std::move(plain).value());
            auto payload = vp::decode_encrypted_packet_payload(plaintext);
            if (!payload) {
              VX_WARN(kTarget, "Failed to decode decrypted payload: " + payload.error().to_string());
              return std::nullopt;
            }
            vp::data_packet::Value inner_value;
            // Carries the decrypted alternative over into the general packet variant. An empty
            // payload assigns nothing, so inner_value keeps its default state, which the monostate
            // test below catches.
            std::visit(
                [&](auto&& alt) {
                  using T = std::decay_t<decltype(alt)>;
                  if constexpr (!std::is_same_v<T, std::monostate>) inner_value = std::move(alt);
                },
                std::move(payload.value().value));
            if (std::holds_alternative<std::monostate>(inner_value)) {
              VX_WARN(kTarget, "Failed to decrypt encrypted payload");
              return std::nullopt;
            }
            // `from` goes along unchanged, so the event names the sender and channel kind of the
            // outer packet, while the encryption type is now the packet's own. The nullopt after
            // it keeps the outer call from sending a second event.
            emit_incoming_packet(from, std::move(inner_value), type);
            return std::nullopt;
          },
          runtime::Ignore<std::monostate, dp::Speaker, dp::Metrics>::giving([] { return Event{}; }),
      },
      value);
  if (!event) return;  // speaker updates and metrics are not reported; an encrypted packet was handled
  if (emitter.send(std::move(*event))) VX_ERROR(kTarget, "failed to emit incoming data packet: SendError { .. }");
}

namespace {

// Holds its own shared_ptr, so the session outlives the awaits inside on_rtc_event. An error ends
// here as a log line, and the task itself completes normally.
runtime::Task<void> handle_rtc_event(std::shared_ptr<SessionInner> inner, RtcEvent event) {
  auto handling = inner->on_rtc_event(std::move(event));
  auto result = co_await std::move(handling);
  if (!result) VX_ERROR(kTarget, "failed to handle rtc event: " + result.error().debug_string());
}

}  // namespace

namespace session_detail {

runtime::Task<void> rtc_session_task(std::shared_ptr<SessionInner> inner, RtcEvents events, CloseRx close_rx) {
  // (The text is made only when the slow-handler line could be written: a received message's text
  // lists every byte, far more work than handling it.)
  auto looping = runtime::event_loop(
      events, [&close_rx] { return session_closed(close_rx); }, kSlowRtcHandler,
      [](const RtcEvent& event) { return event.debug_string(); },
      [&inner](RtcEvent event) { return handle_rtc_event(inner, std::move(event)); });
  co_await std::move(looping);
  VX_DEBUG(kTarget, "rtc_session_task closed");
}

// Owns the send queues of both channel kinds; they are touched from this task alone, so they need
// no lock. A publish takes two rounds: PublishData is numbered, encoded and checked for size, then
// comes back through dc_emitter as SendData, which puts the bytes in a queue. Buffered-amount
// reports and retries arrive by the same receiver and are handled in turn.
runtime::Task<void> data_channel_task(std::shared_ptr<SessionInner> inner, DcEvents events, CloseRx close_rx) {
  DataSendQueues queues([inner](DataPacketKind kind, std::span<const uint8_t> data) {
    const webrtc::DataChannel& dc = kind == DataPacketKind::Lossy ? inner->lossy_dc : inner->reliable_dc;
    return dc.send(webrtc::DataBuffer{data, true}).ok();
  });
  auto threshold = [&](DataPacketKind kind) -> uint64_t {
    return kind == DataPacketKind::Lossy ? SessionInner::lossy_buffered_amount_threshold
                                         : SessionInner::reliable_buffered_amount_threshold;
  };
  for (;;) {
    enum : std::size_t { kEvent, kClosed };
    // The enum names the select branches by position, so its order must match these arguments. The
    // loop ends on a change of close_rx or on an empty receive; events still waiting at a close
    // are not handled.
    auto r = co_await runtime::select(events.recv(), close_rx.changed());
    if (r.index() == kClosed) break;
    auto event = std::move(r.template get<kEvent>());
    if (!event) break;
    std::visit(
        runtime::Overloaded{
            [&](dc_event::PublishData& e) {
              // Set before encoding, because the number is part of the encoded bytes. fetch_add
              // gives the old value: with the counter at 5 this packet gets 5 and the next
              // reliable one 6. A lossy packet keeps the sequence it came with.
              if (e.kind == DataPacketKind::Reliable) e.packet.sequence = inner->next_reliable_sequence.fetch_add(1);
              auto [bytes, sequence] = vp::DataPacket::encode_to_vec(std::move(e.packet));
              // apply_answer sets this limit, and 0 turns the check off. At 64000, a packet of
              // 64000 bytes passes and one of 64001 is refused, which the publisher learns through
              // the reply.
              const uint64_t max = inner->max_message_size;
              if (max != 0 && bytes.size() > max) {
                auto error = EngineError::internal("data packet size (" + std::to_string(bytes.size()) +
                                                   " bytes) exceeds the negotiated maximum message size (" +
                                                   std::to_string(max) + " bytes)");
                VX_WARN(kTarget, error.to_string());
                (void)e.reply.send(R::failure(std::move(error)));
                return;
              }
              if (inner->dc_emitter.send(
                      DataChannelEvent{dc_event::SendData{std::move(e.reply), std::move(bytes), sequence, e.kind}}))
                VX_ERROR(kTarget, "Failed to enqueue send data request: channel closed");
            },
            [&](dc_event::SendData& e) {
              queues.push(e.kind, SendEntry{std::move(e.reply), std::move(e.data), e.sequence}, threshold(e.kind));
            },
            [&](dc_event::BufferedAmountChange& e) { queues.buffered_amount_change(e.kind, e.sent, threshold(e.kind)); },
            [&](dc_event::RetryRequest& e) {
              // Entries go back with the bytes and sequence they already have, so a receiver can
              // recognise one it got before. They carry no reply and line up behind the events
              // already waiting.
              for (auto& entry : queues.retry_from(e.last_sequence)) {
                if (inner->dc_emitter.send(DataChannelEvent{
                        dc_event::SendData{std::nullopt, std::move(entry.data), entry.sequence, DataPacketKind::Reliable}}))
                  VX_ERROR(kTarget, "Failed to enqueue data for retry: channel closed");
              }
            },
        },
        event->value);
  }
  VX_DEBUG(kTarget, "closing data_channel_task");
}

}  // namespace session_detail
}  // namespace velmora::rtc_engine
