/*
 * Converts raw enumeration numbers to typed values and to names, using one list of names per
 * enumeration. Both public conversions go through the same lookup, so a number counts as valid
 * exactly when it has a name in its list. The templates are defined here, out of sight of callers,
 * and the explicit instantiations at the end make them available to other sources.
 */
#include "protocol/messages/enums.h"

#include <iterator>

namespace velmora_protocol {
namespace {

// Value names indexed by number; nullptr marks a number that is no value.
template <class E>
struct Names;

// Each use specializes Names for one enumeration; an enumeration without a list fails to compile
// when its lookup is instantiated.
#define VX_NAMES(E, ...)                                       \
  template <>                                                  \
  struct Names<E> {                                            \
    static constexpr const char* const list[] = {__VA_ARGS__}; \
  };

// Position is the number, so the order must follow the enumerators in enums.h and a gap needs a
// nullptr: ParticipantKind has two, for 5 and 6, which keep "Connector" at 7. Every enumerator
// needs a name, since enum_name dereferences the lookup's result without checking it.
VX_NAMES(TrackSource, "Unknown", "Camera", "Microphone", "ScreenShare", "ScreenShareAudio")
VX_NAMES(TrackType, "Audio", "Video", "Data")
VX_NAMES(AudioTrackFeature, "TfStereo", "TfNoDtx", "TfAutoGainControl", "TfEchoCancellation",
         "TfNoiseSuppression", "TfEnhancedNoiseCancellation", "TfPreconnectBuffer")
VX_NAMES(PacketTrailerFeature, "PtfUserTimestamp", "PtfFrameId", "PtfUserData")
VX_NAMES(EncryptionType, "None", "Gcm", "Custom")
VX_NAMES(BackupCodecPolicy, "PreferRegression", "Simulcast", "Regression")
VX_NAMES(VideoLayerMode, "Unused", "OneSpatialLayerPerStream", "MultipleSpatialLayersPerStream",
         "OneSpatialLayerPerStreamIncompleteRtcpSr")
VX_NAMES(VideoQuality, "Low", "Medium", "High", "Off")
VX_NAMES(ParticipantState, "Joining", "Joined", "Active", "Disconnected")
VX_NAMES(ParticipantKind, "Standard", "Ingress", "Egress", "Sip", "Agent", nullptr, nullptr, "Connector",
         "Bridge")
VX_NAMES(ParticipantKindDetail, "CloudAgent", "Forwarded", "ConnectorWhatsapp", "ConnectorTwilio",
         "BridgeRtsp", "Simulation")
VX_NAMES(ClientCapability, "CapUnused", "CapPacketTrailer", "CapCompressionDeflateRaw")
VX_NAMES(DisconnectReason, "UnknownReason", "ClientInitiated", "DuplicateIdentity", "ServerShutdown",
         "ParticipantRemoved", "RoomDeleted", "StateMismatch", "JoinFailure", "Migration", "SignalClose",
         "RoomClosed", "UserUnavailable", "UserRejected", "SipTrunkFailure", "ConnectionTimeout",
         "MediaFailure", "AgentError")
VX_NAMES(LeaveRequestAction, "Disconnect", "Resume", "Reconnect")
VX_NAMES(SignalTarget, "Publisher", "Subscriber")
VX_NAMES(ConnectionQualityLevel, "Poor", "Good", "Excellent", "Lost")
VX_NAMES(StreamState, "Active", "Paused")
VX_NAMES(SubscriptionError, "SeUnknown", "SeCodecUnsupported", "SeTrackNotfound")
VX_NAMES(RequestResponseReason, "Ok", "NotFound", "NotAllowed", "LimitExceeded", "Queued", "UnsupportedType",
         "UnclassifiedError", "InvalidHandle", "InvalidName", "DuplicateHandle", "DuplicateName",
         "InvalidRequest")
VX_NAMES(ServerEdition, "Standard", "Cloud")
VX_NAMES(ConfigToggle, "Unset", "Disabled", "Enabled")
VX_NAMES(StreamOperationType, "Create", "Update", "Delete", "Reaction")
VX_NAMES(StreamCompression, "None", "DeflateRaw")
VX_NAMES(DataTrackFrameEncodingKind, "Unspecified", "Ros1", "Cdr", "Protobuf", "Flatbuffer", "Cbor",
         "Msgpack", "Json")
VX_NAMES(DataTrackSchemaEncodingKind, "Unspecified", "Protobuf", "Flatbuffer", "Ros1Msg", "Ros2Msg",
         "Ros2Idl", "OmgIdl", "JsonSchema")

#undef VX_NAMES

template <class E>
const char* name_or_null(int32_t number) {
  // Negative numbers are unlisted; the unsigned comparison rejects them with the upper bound.
  const auto index = static_cast<uint32_t>(number);
  // The bound is tested before the list is indexed. For ParticipantKind, with nine entries, -1
  // becomes 4294967295 and gives null, 5 is in range but its entry is null, and 8 gives "Bridge".
  return index < std::size(Names<E>::list) ? Names<E>::list[index] : nullptr;
}

}  // namespace

// Lets a caller tell an unlisted number from value 0, which enum_view in the header merges into
// one.
template <class E>
std::optional<E> enum_from_number(int32_t number) {
  if (name_or_null<E>(number) == nullptr) return std::nullopt;
  return static_cast<E>(number);
}

template <class E>
std::optional<std::string_view> enum_number_name(int32_t number) {
  const char* name = name_or_null<E>(number);
  if (name == nullptr) return std::nullopt;
  // The view points at a string literal, so it stays valid for the whole run and the caller has
  // nothing to free.
  return std::string_view(name);
}

#define VX_INSTANTIATE(E)                                 \
  template std::optional<E> enum_from_number<E>(int32_t); \
  template std::optional<std::string_view> enum_number_name<E>(int32_t);

// An enumeration added to enums.h needs a line here as well as a name list; without it, callers in
// other sources compile but fail to link.
VX_INSTANTIATE(TrackSource)
VX_INSTANTIATE(TrackType)
VX_INSTANTIATE(AudioTrackFeature)
VX_INSTANTIATE(PacketTrailerFeature)
VX_INSTANTIATE(EncryptionType)
VX_INSTANTIATE(BackupCodecPolicy)
VX_INSTANTIATE(VideoLayerMode)
VX_INSTANTIATE(VideoQuality)
VX_INSTANTIATE(ParticipantState)
VX_INSTANTIATE(ParticipantKind)
VX_INSTANTIATE(ParticipantKindDetail)
VX_INSTANTIATE(ClientCapability)
VX_INSTANTIATE(DisconnectReason)
VX_INSTANTIATE(LeaveRequestAction)
VX_INSTANTIATE(SignalTarget)
VX_INSTANTIATE(ConnectionQualityLevel)
VX_INSTANTIATE(StreamState)
VX_INSTANTIATE(SubscriptionError)
VX_INSTANTIATE(RequestResponseReason)
VX_INSTANTIATE(ServerEdition)
VX_INSTANTIATE(ConfigToggle)
VX_INSTANTIATE(StreamOperationType)
VX_INSTANTIATE(StreamCompression)
VX_INSTANTIATE(DataTrackFrameEncodingKind)
VX_INSTANTIATE(DataTrackSchemaEncodingKind)

#undef VX_INSTANTIATE

}  // namespace velmora_protocol
