/*
 * Gives each room event a printable name by using the position of its variant alternative as an
 * index into a fixed table.
 */
#include "room/room/room_events.h"

#include <array>

namespace velmora::room {

namespace {
// The order must follow the alternatives of RoomEvent::Value exactly; a new event needs its name
// at the same position.
constexpr std::array<const char*, 44> kNames = {
    "ParticipantConnected", "ParticipantActive", "ParticipantDisconnected", "LocalTrackPublished",
    "LocalTrackUnpublished", "LocalTrackRepublished", "LocalTrackSubscribed", "TrackSubscribed",
    "TrackUnsubscribed", "TrackSubscriptionFailed", "TrackPublished", "TrackUnpublished", "TrackMuted",
    "TrackUnmuted", "RoomMetadataChanged", "ParticipantMetadataChanged", "ParticipantNameChanged",
    "ParticipantAttributesChanged", "ParticipantEncryptionStatusChanged", "ParticipantPermissionChanged",
    "ActiveSpeakersChanged", "ConnectionQualityChanged", "DataReceived", "TranscriptionReceived",
    "SipDTMFReceived", "ChatMessageReceived", "ByteStreamOpened", "TextStreamOpened", "StreamHeaderReceived",
    "StreamChunkReceived", "StreamTrailerReceived", "E2eeStateChanged", "ConnectionStateChanged", "Connected",
    "Disconnected", "Reconnecting", "Reconnected", "DataChannelBufferedAmountLowThresholdChanged",
    "RoomUpdated", "RoomMoved", "ParticipantsUpdated", "TokenRefreshed", "DataTrackPublished",
    "DataTrackUnpublished"};
// Compares the counts only: two names swapped would still compile.
static_assert(kNames.size() == std::variant_size_v<RoomEvent::Value>);
}  // namespace

// Index 3, for example, gives "LocalTrackPublished". The pointer refers to a string literal, so it
// stays valid after the event is gone.
const char* RoomEvent::name() const { return kNames[value.index()]; }

}  // namespace velmora::room
