#pragma once
// The protocol's enumerations. Records never store these types: a field holds the raw int32_t as
// received or set, and readers of a field go through a typed view (value 0 for an unlisted number)
// or through enum_from_number, which tells an unlisted number apart.

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora_protocol {

enum class TrackSource : int32_t {
  Unknown = 0,
  Camera = 1,
  Microphone = 2,
  ScreenShare = 3,
  ScreenShareAudio = 4
};
enum class TrackType : int32_t { Audio = 0, Video = 1, Data = 2 };
enum class AudioTrackFeature : int32_t {
  TfStereo = 0,
  TfNoDtx = 1,
  TfAutoGainControl = 2,
  TfEchoCancellation = 3,
  TfNoiseSuppression = 4,
  TfEnhancedNoiseCancellation = 5,
  TfPreconnectBuffer = 6,
};
enum class PacketTrailerFeature : int32_t { PtfUserTimestamp = 0, PtfFrameId = 1, PtfUserData = 2 };
enum class EncryptionType : int32_t { None = 0, Gcm = 1, Custom = 2 };
enum class BackupCodecPolicy : int32_t { PreferRegression = 0, Simulcast = 1, Regression = 2 };
enum class VideoLayerMode : int32_t {
  Unused = 0,
  OneSpatialLayerPerStream = 1,
  MultipleSpatialLayersPerStream = 2,
  OneSpatialLayerPerStreamIncompleteRtcpSr = 3,
};
enum class VideoQuality : int32_t { Low = 0, Medium = 1, High = 2, Off = 3 };
enum class ParticipantState : int32_t { Joining = 0, Joined = 1, Active = 2, Disconnected = 3 };
enum class ParticipantKind : int32_t {
  Standard = 0,
  Ingress = 1,
  Egress = 2,
  Sip = 3,
  Agent = 4,
  Connector = 7,
  Bridge = 8
};
enum class ParticipantKindDetail : int32_t {
  CloudAgent = 0,
  Forwarded = 1,
  ConnectorWhatsapp = 2,
  ConnectorTwilio = 3,
  BridgeRtsp = 4,
  Simulation = 5,
};
enum class ClientCapability : int32_t { CapUnused = 0, CapPacketTrailer = 1, CapCompressionDeflateRaw = 2 };
enum class DisconnectReason : int32_t {
  UnknownReason = 0,
  ClientInitiated = 1,
  DuplicateIdentity = 2,
  ServerShutdown = 3,
  ParticipantRemoved = 4,
  RoomDeleted = 5,
  StateMismatch = 6,
  JoinFailure = 7,
  Migration = 8,
  SignalClose = 9,
  RoomClosed = 10,
  UserUnavailable = 11,
  UserRejected = 12,
  SipTrunkFailure = 13,
  ConnectionTimeout = 14,
  MediaFailure = 15,
  AgentError = 16,
};
enum class LeaveRequestAction : int32_t { Disconnect = 0, Resume = 1, Reconnect = 2 };
enum class SignalTarget : int32_t { Publisher = 0, Subscriber = 1 };
enum class ConnectionQualityLevel : int32_t { Poor = 0, Good = 1, Excellent = 2, Lost = 3 };
enum class StreamState : int32_t { Active = 0, Paused = 1 };
enum class SubscriptionError : int32_t { SeUnknown = 0, SeCodecUnsupported = 1, SeTrackNotfound = 2 };
enum class RequestResponseReason : int32_t {
  Ok = 0,
  NotFound = 1,
  NotAllowed = 2,
  LimitExceeded = 3,
  Queued = 4,
  UnsupportedType = 5,
  UnclassifiedError = 6,
  InvalidHandle = 7,
  InvalidName = 8,
  DuplicateHandle = 9,
  DuplicateName = 10,
  InvalidRequest = 11,
};
enum class ServerEdition : int32_t { Standard = 0, Cloud = 1 };
enum class ConfigToggle : int32_t { Unset = 0, Disabled = 1, Enabled = 2 };
enum class StreamOperationType : int32_t { Create = 0, Update = 1, Delete = 2, Reaction = 3 };
enum class StreamCompression : int32_t { None = 0, DeflateRaw = 1 };
enum class DataTrackFrameEncodingKind : int32_t {
  Unspecified = 0,
  Ros1 = 1,
  Cdr = 2,
  Protobuf = 3,
  Flatbuffer = 4,
  Cbor = 5,
  Msgpack = 6,
  Json = 7,
};
enum class DataTrackSchemaEncodingKind : int32_t {
  Unspecified = 0,
  Protobuf = 1,
  Flatbuffer = 2,
  Ros1Msg = 3,
  Ros2Msg = 4,
  Ros2Idl = 5,
  OmgIdl = 6,
  JsonSchema = 7,
};

// Description of the failed conversion of an unlisted number (a decode error's text).
inline constexpr std::string_view kInvalidEnumerationValue = "invalid enumeration value";

// The value numbered `number`, or nothing when the enumeration lists no such value. Defined for every
// enumeration above.
template <class E>
std::optional<E> enum_from_number(int32_t number);

// The name of the value numbered `number` ("ScreenShare"), or nothing when it is unlisted.
template <class E>
std::optional<std::string_view> enum_number_name(int32_t number);

template <class E>
std::string_view enum_name(E value) {
  return *enum_number_name<E>(static_cast<int32_t>(value));
}

// The typed view of a stored number: its value, or the enumeration's value 0 when it is unlisted.
template <class E>
E enum_view(int32_t number) {
  return enum_from_number<E>(number).value_or(E{});
}

// The protocol's upper-case spellings of the client capabilities, used where the protocol wants the
// value spelled out.
inline constexpr std::string_view kCapPacketTrailerText = "CAP_PACKET_TRAILER";
inline constexpr std::string_view kCapCompressionDeflateRawText = "CAP_COMPRESSION_DEFLATE_RAW";

}  // namespace velmora_protocol
