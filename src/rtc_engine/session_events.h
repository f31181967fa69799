// What one RTC session reports to its owner, the engine: the 24 kinds of SessionEvent, the small
// identifier types they carry, the data-track manager inputs the session hands through, and the room's
// end-to-end encryption hooks the session uses for data packets.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "protocol/messages/data_packet.h"
#include "protocol/messages/enums.h"
#include "protocol/messages/records.h"
#include "protocol/messages/responses.h"
#include "protocol/text/text_sink.h"
#include "rtc_engine/rtc_events.h"
#include "runtime/mpsc.h"
#include "runtime/outcome.h"
#include "webrtc/native/media_stream.h"
#include "webrtc/native/rtp_transceiver.h"

namespace velmora::rtc_engine {

using velmora_protocol::FmtResult;
using velmora_protocol::TextSink;

// Identifiers: debug text `Name("text")`, display text the wrapped text itself.
#define VX_TEXT_IDENTIFIER(Name)                                    \
  struct Name {                                                     \
    std::string value;                                              \
    bool operator==(const Name&) const = default;                   \
    auto operator<=>(const Name&) const = default;                  \
    const std::string& to_string() const { return value; }          \
    FmtResult fmt_debug(TextSink& sink) const;                      \
  };
VX_TEXT_IDENTIFIER(ParticipantSid)
VX_TEXT_IDENTIFIER(ParticipantIdentity)
VX_TEXT_IDENTIFIER(TrackSid)
VX_TEXT_IDENTIFIER(DataTrackSid)
#undef VX_TEXT_IDENTIFIER

FmtResult fmt_debug(DataPacketKind kind, TextSink& sink);
FmtResult fmt_debug(const webrtc::MediaStreamTrack& track, TextSink& sink);
FmtResult fmt_debug(const webrtc::IceCandidateError& error, TextSink& sink);

// The inputs of the data-track managers that the session produces, carrying what the service sent.
struct LocalDataTrackInput {
  // The service's answer to a data-track publication: the track record, or the request response that
  // refused it for a handle (its reason says what kind of refusal it is).
  struct SfuPublishResponse {
    uint32_t handle = 0;
    std::optional<velmora_protocol::DataTrackInfo> info;
    std::optional<velmora_protocol::RequestResponse> refusal;
  };
  struct SfuUnpublishResponse {
    uint32_t handle = 0;
  };
  std::variant<SfuPublishResponse, SfuUnpublishResponse> value;
  FmtResult fmt_debug(TextSink& sink) const;
};
struct RemoteDataTrackInput {
  // The data tracks of the other participants, by publisher identity.
  struct SfuPublicationUpdates {
    std::map<std::string, std::vector<velmora_protocol::DataTrackInfo>> updates;
  };
  struct SfuSubscriberHandles {
    std::map<uint32_t, std::string> handles;  // subscriber handle -> track sid
  };
  struct PacketReceived {
    std::vector<uint8_t> packet;
  };
  std::variant<SfuPublicationUpdates, SfuSubscriberHandles, PacketReceived> value;
  FmtResult fmt_debug(TextSink& sink) const;
};

// The data-track publication updates of a list of participants (the local identity skipped): every
// participant with its data tracks, an empty list included; none when no participant is left.
std::optional<RemoteDataTrackInput> publication_updates_from_participants(
    const std::vector<velmora_protocol::ParticipantInfo>& participants,
    const std::optional<std::string>& local_identity);

// The room's end-to-end encryption manager as the session uses it for data packets.
class E2eeManager {
 public:
  struct Encrypted {
    std::vector<uint8_t> data;
    std::vector<uint8_t> iv;
    uint32_t key_index = 0;
  };
  virtual ~E2eeManager() = default;
  virtual bool enabled() const = 0;
  virtual velmora_protocol::EncryptionType encryption_type() const = 0;
  // The key provider's latest key index; none without a key provider.
  virtual std::optional<uint32_t> latest_key_index() const = 0;
  // Errors are display texts ("DataPacketCryptor is not initialized").
  virtual runtime::Outcome<Encrypted, std::string> encrypt_data_packet(std::vector<uint8_t> payload,
                                                                      const std::string& identity,
                                                                      uint32_t key_index) = 0;
  virtual runtime::Outcome<std::vector<uint8_t>, std::string> decrypt_data_packet(const std::string& identity,
                                                                                 std::span<const uint8_t> data,
                                                                                 std::span<const uint8_t> iv,
                                                                                 uint32_t key_index) = 0;
};

namespace session_event {
struct ParticipantUpdate {
  std::vector<velmora_protocol::ParticipantInfo> updates;
  // The signalling message's count against the bound of the messages that wait to be handled, held
  // until the room has applied the records (none for an update made otherwise).
  std::shared_ptr<const void> counted = nullptr;
};
struct Data {
  std::optional<ParticipantSid> participant_sid;
  std::optional<ParticipantIdentity> participant_identity;
  velmora_protocol::SharedBytes payload;  // shares the buffer the packet arrived in
  std::optional<std::string> topic;
  DataPacketKind kind = DataPacketKind::Reliable;
  velmora_protocol::EncryptionType encryption_type = velmora_protocol::EncryptionType::None;
};
struct ChatMessage {
  ParticipantIdentity participant_identity;
  velmora_protocol::ChatMessage message;
};
struct Transcription {
  ParticipantIdentity participant_identity;
  std::string track_sid;
  std::vector<velmora_protocol::TranscriptionSegment> segments;
};
struct SipDTMF {
  std::optional<ParticipantIdentity> participant_identity;
  uint32_t code = 0;
  std::optional<std::string> digit;
};
struct RpcRequest {
  std::optional<ParticipantIdentity> caller_identity;
  std::string request_id;
  std::string method;
  std::string payload;
  std::chrono::nanoseconds response_timeout{0};
  uint32_t version = 0;
};
struct RpcResponse {
  std::string request_id;
  std::optional<std::string> payload;
  std::optional<velmora_protocol::RpcError> error;
  std::optional<velmora_protocol::Bytes> compressed_payload;  // the answer, raw deflate
};
struct RpcAck {
  std::string request_id;
};
struct MediaTrack {
  webrtc::MediaStreamTrack track;
  webrtc::MediaStream stream;
  webrtc::RtpTransceiver transceiver;
};
struct SpeakersChanged {
  std::vector<velmora_protocol::SpeakerInfo> speakers;
};
struct ConnectionQuality {
  std::vector<velmora_protocol::ConnectionQualityInfo> updates;
};
struct RoomUpdate {
  velmora_protocol::Room room;
};
struct RoomMoved {
  velmora_protocol::RoomMovedResponse moved;
};
struct LocalTrackSubscribed {
  std::string track_sid;
};
struct Close {
  std::string source;
  velmora_protocol::DisconnectReason reason = velmora_protocol::DisconnectReason::UnknownReason;
  velmora_protocol::LeaveRequestAction action = velmora_protocol::LeaveRequestAction::Disconnect;
  bool retry_now = false;
};
struct DataStreamHeader {
  velmora_protocol::Header header;
  std::string participant_identity;
  velmora_protocol::EncryptionType encryption_type = velmora_protocol::EncryptionType::None;
};
struct DataStreamChunk {
  velmora_protocol::Chunk chunk;
  std::string participant_identity;
  velmora_protocol::EncryptionType encryption_type = velmora_protocol::EncryptionType::None;
};
struct DataStreamTrailer {
  velmora_protocol::Trailer trailer;
  std::string participant_identity;
};
struct DataChannelBufferedAmountLowThresholdChanged {
  DataPacketKind kind = DataPacketKind::Reliable;
  uint64_t threshold = 0;
};
struct RefreshToken {
  std::string url;
  std::string token;  // a credential: never shown in the text form
};
struct TrackMuted {
  std::string sid;
  bool muted = false;
};
struct SubscribedQualityUpdate {
  velmora_protocol::SubscribedQualityUpdate update;
};
}  // namespace session_event

struct SessionEvent {
  using Value = std::variant<
      session_event::ParticipantUpdate, session_event::Data, session_event::ChatMessage,
      session_event::Transcription, session_event::SipDTMF, session_event::RpcRequest, session_event::RpcResponse,
      session_event::RpcAck, session_event::MediaTrack, session_event::SpeakersChanged,
      session_event::ConnectionQuality, session_event::RoomUpdate, session_event::RoomMoved,
      session_event::LocalTrackSubscribed, session_event::Close, session_event::DataStreamHeader,
      session_event::DataStreamChunk, session_event::DataStreamTrailer,
      session_event::DataChannelBufferedAmountLowThresholdChanged, session_event::RefreshToken,
      session_event::TrackMuted, session_event::SubscribedQualityUpdate, LocalDataTrackInput, RemoteDataTrackInput>;
  Value value;

  // `Name { field: value, ... }`; the two data-track variants as `Name(value)`.
  FmtResult fmt_debug(TextSink& sink) const;
  std::string debug_string() const;
};

using SessionEmitter = runtime::mpsc::UnboundedSender<SessionEvent>;
using SessionEvents = runtime::mpsc::UnboundedReceiver<SessionEvent>;

}  // namespace velmora::rtc_engine
