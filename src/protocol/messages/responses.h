/*
 * Plain value types for what the client receives: a decoded SignalResponse holds one variant,
 * whose active alternative wraps the message that arrived. A receiver calls
 * SignalResponse::decode, checks the result, then dispatches on the variant's alternative and
 * reads its `value`. Messages that travel in both directions, such as TrickleRequest and
 * LeaveRequest, are taken from signal_request.h instead of being declared again. Data-channel
 * packets do not pass through the envelope and have their own free decode functions at the end.
 */
#pragma once
// The messages only the service sends: the signalling envelope `SignalResponse`, the join family,
// the server updates with `RequestResponse`, and the data-track and data-blob answers. They are read
// by the readers derived from their tables (responses.cpp); the writers exist for tests and tools.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "protocol/messages/data_packet.h"
#include "protocol/messages/data_track_requests.h"
#include "protocol/messages/message.h"
#include "protocol/messages/records.h"
#include "protocol/messages/signal_request.h"

namespace velmora_protocol {

// Pairs the common record operations with a reader, since every struct in this header is received.
// The macro is local to the header and undefined at its end; responses.cpp has a VX_RESPONSE line
// for each struct that uses it.
#define VX_RESPONSE_OPERATIONS    \
  VX_PROTOCOL_RECORD_OPERATIONS \
  VX_RECORD_READER

// The join family.

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  VX_RESPONSE_OPERATIONS
};

struct VideoConfiguration {
  // Enum fields are kept as plain int32_t, so a number for which the client has no enumerator can
  // still be stored. The enum type is named by the field's VX_E entry in the table.
  int32_t hardware_encoder = 0;  // ConfigToggle
  VX_RESPONSE_OPERATIONS
};

struct DisabledCodecs {
  std::vector<Codec> codecs;
  std::vector<Codec> publish;
  VX_RESPONSE_OPERATIONS
};

// VideoConfiguration and DisabledCodecs have to be declared before this struct, because
// std::optional needs a complete type.
struct ClientConfiguration {
  // The optional tells an absent submessage from one that is present with only default values, so
  // test it before reading hardware_encoder.
  std::optional<VideoConfiguration> video;
  std::optional<VideoConfiguration> screen;
  int32_t resume_connection = 0;  // ConfigToggle
  std::optional<DisabledCodecs> disabled_codecs;
  int32_t force_relay = 0;  // ConfigToggle
  VX_RESPONSE_OPERATIONS
};

struct ServerInfo {
  int32_t edition = 0;  // ServerEdition
  std::string version;
  int32_t protocol = 0;
  std::string region;
  std::string node_id;
  std::string debug_info;
  int32_t agent_protocol = 0;
  VX_RESPONSE_OPERATIONS
};

// The first message of the join family and the widest: it brings the room, the local and the other
// participants, and the connection settings together. Submessages are optional and may be missing,
// while the lists are simply empty when nothing was sent, so a handler has to check `room`,
// `participant`, `client_configuration` and `server_info` before using them.
struct JoinResponse {
  std::optional<Room> room;
  std::optional<ParticipantInfo> participant;
  std::vector<ParticipantInfo> other_participants;
  std::string server_version;
  std::vector<IceServer> ice_servers;
  bool subscriber_primary = false;
  std::string alternative_url;
  std::optional<ClientConfiguration> client_configuration;
  std::string server_region;
  int32_t ping_timeout = 0;
  int32_t ping_interval = 0;
  std::optional<ServerInfo> server_info;
  Bytes sif_trailer;
  std::vector<Codec> enabled_publish_codecs;
  bool fast_publish = false;
  VX_RESPONSE_OPERATIONS
};

// Shares the ICE servers, client configuration and server info with JoinResponse but has no room
// or participant fields, so a handler cannot rebuild that state from this message.
struct ReconnectResponse {
  std::vector<IceServer> ice_servers;
  std::optional<ClientConfiguration> client_configuration;
  std::optional<ServerInfo> server_info;
  uint32_t last_message_seq = 0;
  VX_RESPONSE_OPERATIONS
};

// Has the same room and participant fields as JoinResponse plus a token, but no ICE servers or
// client configuration.
struct RoomMovedResponse {
  std::optional<Room> room;
  std::string token;
  std::optional<ParticipantInfo> participant;
  std::vector<ParticipantInfo> other_participants;
  VX_RESPONSE_OPERATIONS
};

// Server updates.

struct ParticipantUpdate {
  std::vector<ParticipantInfo> participants;
  VX_RESPONSE_OPERATIONS
};

struct SpeakersChanged {
  std::vector<SpeakerInfo> speakers;
  VX_RESPONSE_OPERATIONS
};

struct RoomUpdate {
  // Empty when the message carried no room, which differs from a Room whose fields all hold
  // defaults.
  std::optional<Room> room;
  VX_RESPONSE_OPERATIONS
};

struct ConnectionQualityInfo {
  std::string participant_sid;
  int32_t quality = 0;  // ConnectionQualityLevel
  float score = 0;
  VX_RESPONSE_OPERATIONS
};

// A batch: one message can report on several participants, and each entry names its own in
// `participant_sid`.
struct ConnectionQualityUpdate {
  std::vector<ConnectionQualityInfo> updates;
  VX_RESPONSE_OPERATIONS
};

struct StreamStateInfo {
  std::string participant_sid;
  std::string track_sid;
  int32_t state = 0;  // StreamState
  VX_RESPONSE_OPERATIONS
};

struct StreamStateUpdate {
  std::vector<StreamStateInfo> stream_states;
  VX_RESPONSE_OPERATIONS
};

// Serves in two places of SubscribedQualityUpdate, directly in its flat list and inside each
// SubscribedCodec.
struct SubscribedQuality {
  int32_t quality = 0;  // VideoQuality
  bool enabled = false;
  VX_RESPONSE_OPERATIONS
};

struct SubscribedCodec {
  std::string codec;
  std::vector<SubscribedQuality> qualities;
  VX_RESPONSE_OPERATIONS
};

// Qualities can come in two shapes, as one list for the track and as lists grouped by codec. They
// are separate fields that are read independently, so either one may be empty while the other is
// filled.
struct SubscribedQualityUpdate {
  std::string track_sid;
  std::vector<SubscribedQuality> subscribed_qualities;
  std::vector<SubscribedCodec> subscribed_codecs;
  VX_RESPONSE_OPERATIONS
};

struct SubscriptionPermissionUpdate {
  std::string participant_sid;
  std::string track_sid;
  bool allowed = false;
  VX_RESPONSE_OPERATIONS
};

struct TrackUnpublishedResponse {
  std::string track_sid;
  VX_RESPONSE_OPERATIONS
};

struct TrackSubscribed {
  std::string track_sid;
  VX_RESPONSE_OPERATIONS
};

// Reaches the receiver as signal_response::PongResp; the alternative called signal_response::Pong
// holds only a number.
struct Pong {
  int64_t last_ping_timestamp = 0;
  int64_t timestamp = 0;
  VX_RESPONSE_OPERATIONS
};

struct SubscriptionResponse {
  std::string track_sid;
  int32_t err = 0;  // SubscriptionError
  VX_RESPONSE_OPERATIONS
};

struct MediaSectionsRequirement {
  uint32_t num_audios = 0;
  uint32_t num_videos = 0;
  VX_RESPONSE_OPERATIONS
};

struct SubscribedAudioCodec {
  std::string codec;
  bool enabled = false;
  VX_RESPONSE_OPERATIONS
};

struct SubscribedAudioCodecUpdate {
  std::string track_sid;
  std::vector<SubscribedAudioCodec> subscribed_audio_codecs;
  VX_RESPONSE_OPERATIONS
};

namespace request_response {
// These wrappers give each request kind a type of its own, and the table binds that type to a
// field number, here 4 for Trickle. A new kind needs a wrapper, an entry in the Request variant
// and an Alt in the table of RequestResponse.
struct Trickle { TrickleRequest value; };
struct AddTrack { AddTrackRequest value; };
struct Mute { MuteTrackRequest value; };
struct UpdateMetadata { UpdateParticipantMetadata value; };
struct UpdateAudioTrack { UpdateLocalAudioTrack value; };
struct UpdateVideoTrack { UpdateLocalVideoTrack value; };
struct PublishDataTrack { PublishDataTrackRequest value; };
struct UnpublishDataTrack { UnpublishDataTrackRequest value; };
using Request = std::variant<std::monostate, Trickle, AddTrack, Mute, UpdateMetadata, UpdateAudioTrack, UpdateVideoTrack,
                             PublishDataTrack, UnpublishDataTrack>;
}  // namespace request_response

struct RequestResponse {
  uint32_t request_id = 0;
  int32_t reason = 0;  // RequestResponseReason
  std::string message;
  // Stays std::monostate when none of the request kinds was present, so `request_id` and `reason`
  // must be usable without it.
  request_response::Request request;
  VX_RESPONSE_OPERATIONS
};

// Gives the typed view of the raw number in `r.reason`. The overload for LeaveRequest in
// signal_request.h has the same name but returns DisconnectReason, so the argument's type decides
// which enum comes back.
inline RequestResponseReason reason(const RequestResponse& r) { return enum_view<RequestResponseReason>(r.reason); }

// Data-track and data-blob answers.

struct UnpublishDataTrackResponse {
  std::optional<DataTrackInfo> info;
  VX_RESPONSE_OPERATIONS
};

struct PublishedDataTrack {
  std::string publisher_identity;
  std::string publisher_sid;
  std::string track_sid;
  // Whether every field holds its default (the writer leaves such a map value out).
  bool empty() const { return publisher_identity.empty() && publisher_sid.empty() && track_sid.empty(); }
  // Compares the three strings member by member. Comparing two DataTrackSubscriberHandles maps
  // with == relies on it, since std::unordered_map compares its mapped values with their own
  // operator.
  bool operator==(const PublishedDataTrack&) const = default;
  VX_RESPONSE_OPERATIONS
};

struct DataTrackSubscriberHandles {
  // Keys are unique, so one handle leads to at most one track. The iteration order of an unordered
  // map is unspecified, and nothing should depend on it.
  std::unordered_map<uint32_t, PublishedDataTrack> sub_handles;
  VX_RESPONSE_OPERATIONS
};

struct StoreDataBlobResponse {
  uint32_t request_id = 0;
  // Optional, so an answer can carry the request's id without a key.
  std::optional<DataBlobKey> key;
  VX_RESPONSE_OPERATIONS
};

struct GetDataBlobResponse {
  uint32_t request_id = 0;
  std::optional<DataBlob> blob;
  VX_RESPONSE_OPERATIONS
};

// The envelope: at most one kind per message; the last kind read wins, a repeated kind merges.
namespace signal_response {
struct Join { JoinResponse value; };
// Answer and Offer both hold a SessionDescription. Only the wrapper type tells them apart in the
// variant, which is why the payload types are not used as alternatives directly.
struct Answer { SessionDescription value; };
struct Offer { SessionDescription value; };
struct Trickle { TrickleRequest value; };
struct Update { ParticipantUpdate value; };
struct TrackPublished { TrackPublishedResponse value; };
// The payload is the same LeaveRequest the client sends through signal_request::Leave, so a change
// to that record affects both directions.
struct Leave { LeaveRequest value; };
struct Mute { MuteTrackRequest value; };
// The qualified name is required: inside this struct a bare SpeakersChanged would name the wrapper
// itself. The same holds for the other wrappers that share a name with their message.
struct SpeakersChanged { velmora_protocol::SpeakersChanged value; };
struct RoomUpdate { velmora_protocol::RoomUpdate value; };
struct ConnectionQuality { ConnectionQualityUpdate value; };
struct StreamStateUpdate { velmora_protocol::StreamStateUpdate value; };
struct SubscribedQualityUpdate { velmora_protocol::SubscribedQualityUpdate value; };
struct SubscriptionPermissionUpdate { velmora_protocol::SubscriptionPermissionUpdate value; };
// The token is a bare string in the envelope, with no message around it.
struct RefreshToken { std::string value; };
struct TrackUnpublished { TrackUnpublishedResponse value; };
struct Pong { int64_t value = 0; };  // the bare int64 kind, not the message Pong
struct Reconnect { ReconnectResponse value; };
struct PongResp { velmora_protocol::Pong value; };
struct SubscriptionResponse { velmora_protocol::SubscriptionResponse value; };
struct RequestResponse { velmora_protocol::RequestResponse value; };
struct TrackSubscribed { velmora_protocol::TrackSubscribed value; };
struct RoomMoved { RoomMovedResponse value; };
struct MediaSectionsRequirement { velmora_protocol::MediaSectionsRequirement value; };
struct SubscribedAudioCodecUpdate { velmora_protocol::SubscribedAudioCodecUpdate value; };
struct PublishDataTrackResponse { velmora_protocol::PublishDataTrackResponse value; };
struct UnpublishDataTrackResponse { velmora_protocol::UnpublishDataTrackResponse value; };
struct DataTrackSubscriberHandles { velmora_protocol::DataTrackSubscriberHandles value; };
struct StoreDataBlobResponse { velmora_protocol::StoreDataBlobResponse value; };
struct GetDataBlobResponse { velmora_protocol::GetDataBlobResponse value; };
using Message =
    std::variant<std::monostate, Join, Answer, Offer, Trickle, Update, TrackPublished, Leave, Mute, SpeakersChanged,
                 RoomUpdate, ConnectionQuality, StreamStateUpdate, SubscribedQualityUpdate, SubscriptionPermissionUpdate,
                 RefreshToken, TrackUnpublished, Pong, Reconnect, PongResp, SubscriptionResponse, RequestResponse,
                 TrackSubscribed, RoomMoved, MediaSectionsRequirement, SubscribedAudioCodecUpdate,
                 PublishDataTrackResponse, UnpublishDataTrackResponse, DataTrackSubscriberHandles,
                 StoreDataBlobResponse, GetDataBlobResponse>;
}  // namespace signal_response

struct SignalResponse {
  // Starts as std::monostate. Dispatch code needs a branch for that state, because a message of a
  // kind this table does not know decodes to it as well.
  signal_response::Message message;
  VX_RESPONSE_OPERATIONS

  // One binary signalling message, read whole (no length prefix); an unknown or absent kind leaves
  // `message` empty.
  static DecodeResult<SignalResponse> decode(const uint8_t* data, size_t size);
  // The same, telling in `records_memory` what the record's sequences and maps set aside beyond its
  // text and bytes (at most kDecodedMemoryLimit).
  static DecodeResult<SignalResponse> decode(const uint8_t* data, size_t size, size_t& records_memory);
  // Convenience form for text-typed buffers such as WebSocket frames. The size is passed along, so
  // zero bytes inside the message do not end it early, and the view only has to stay valid during
  // the call.
  static DecodeResult<SignalResponse> decode(std::string_view bytes) {
    return decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
};

// One binary data-channel message, and the decrypted plaintext of an encrypted packet.
// Read from a SharedBytes, a user packet's payload is a slice of the unit's buffer (no copy), which
// it keeps alive; read from a pointer and size, it is a copy.
DecodeResult<DataPacket> decode_data_packet(const uint8_t* data, size_t size);
// Because the payload keeps the unit's buffer alive, holding on to a small payload for long also
// holds the whole unit in memory. Copy the bytes out if they must outlive the unit by much.
DecodeResult<DataPacket> decode_data_packet(const SharedBytes& unit);
DecodeResult<EncryptedPacketPayload> decode_encrypted_packet_payload(const uint8_t* data, size_t size);
// Takes the plaintext after decryption; the packet must already have been decrypted by the caller.
DecodeResult<EncryptedPacketPayload> decode_encrypted_packet_payload(const SharedBytes& unit);

#undef VX_RESPONSE_OPERATIONS

}  // namespace velmora_protocol
