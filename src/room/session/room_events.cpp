/*
 * Maps the kind an event currently holds to a fixed text naming that kind. The event's variant
 * picks one lambda from a set merged into a single visitor, and that lambda returns a string
 * literal without looking at the payload. Nothing but the variant's active alternative is
 * consulted, so two events of one kind give the same text whatever they carry.
 */
#include "room/session/room_events.h"

#include "runtime/overloaded.h"

namespace velmora::room {

// The result points to a string literal, which lives as long as the program: a caller may keep the
// pointer after the event is destroyed and must not free it. std::visit throws
// std::bad_variant_access on a valueless variant, a state that can arise when an assignment that
// changes the kind throws, so the method is not noexcept.
const char* RoomEvent::name() const {
  // Each lambda names one exact type and there is no generic fallback, so a kind added to
  // RoomEvent::Value without a lambda here stops the build instead of giving a wrong name.
  // Overload resolution picks by type, so the order of the lambdas is free. The literals are typed
  // by hand: renaming a kind means changing its text too.
  return std::visit(
      runtime::Overloaded{
          [](const room_event::ParticipantConnected&) { return "ParticipantConnected"; },
          [](const room_event::ParticipantActive&) { return "ParticipantActive"; },
          [](const room_event::ParticipantDisconnected&) { return "ParticipantDisconnected"; },
          [](const room_event::LocalTrackPublished&) { return "LocalTrackPublished"; },
          [](const room_event::LocalTrackUnpublished&) { return "LocalTrackUnpublished"; },
          [](const room_event::LocalTrackRepublished&) { return "LocalTrackRepublished"; },
          [](const room_event::LocalTrackSubscribed&) { return "LocalTrackSubscribed"; },
          [](const room_event::TrackSubscribed&) { return "TrackSubscribed"; },
          [](const room_event::TrackUnsubscribed&) { return "TrackUnsubscribed"; },
          [](const room_event::TrackSubscriptionFailed&) { return "TrackSubscriptionFailed"; },
          [](const room_event::TrackPublished&) { return "TrackPublished"; },
          [](const room_event::TrackUnpublished&) { return "TrackUnpublished"; },
          [](const room_event::TrackMuted&) { return "TrackMuted"; },
          [](const room_event::TrackUnmuted&) { return "TrackUnmuted"; },
          [](const room_event::RoomMetadataChanged&) { return "RoomMetadataChanged"; },
          [](const room_event::ParticipantMetadataChanged&) { return "ParticipantMetadataChanged"; },
          [](const room_event::ParticipantNameChanged&) { return "ParticipantNameChanged"; },
          [](const room_event::ParticipantAttributesChanged&) { return "ParticipantAttributesChanged"; },
          [](const room_event::ParticipantEncryptionStatusChanged&) { return "ParticipantEncryptionStatusChanged"; },
          [](const room_event::ParticipantPermissionChanged&) { return "ParticipantPermissionChanged"; },
          [](const room_event::ActiveSpeakersChanged&) { return "ActiveSpeakersChanged"; },
          [](const room_event::ConnectionQualityChanged&) { return "ConnectionQualityChanged"; },
          [](const room_event::DataReceived&) { return "DataReceived"; },
          [](const room_event::TranscriptionReceived&) { return "TranscriptionReceived"; },
          [](const room_event::SipDTMFReceived&) { return "SipDTMFReceived"; },
          [](const room_event::ChatMessageReceived&) { return "ChatMessageReceived"; },
          [](const room_event::ByteStreamOpened&) { return "ByteStreamOpened"; },
          [](const room_event::TextStreamOpened&) { return "TextStreamOpened"; },
          [](const room_event::StreamHeaderReceived&) { return "StreamHeaderReceived"; },
          [](const room_event::StreamChunkReceived&) { return "StreamChunkReceived"; },
          [](const room_event::StreamTrailerReceived&) { return "StreamTrailerReceived"; },
          [](const room_event::E2eeStateChanged&) { return "E2eeStateChanged"; },
          [](const room_event::ConnectionStateChanged&) { return "ConnectionStateChanged"; },
          [](const room_event::Connected&) { return "Connected"; },
          [](const room_event::Disconnected&) { return "Disconnected"; },
          [](const room_event::Reconnecting&) { return "Reconnecting"; },
          [](const room_event::Reconnected&) { return "Reconnected"; },
          [](const room_event::DataChannelBufferedAmountLowThresholdChanged&) { return "DataChannelBufferedAmountLowThresholdChanged"; },
          [](const room_event::RoomUpdated&) { return "RoomUpdated"; },
          [](const room_event::RoomMoved&) { return "RoomMoved"; },
          [](const room_event::ParticipantsUpdated&) { return "ParticipantsUpdated"; },
          [](const room_event::TokenRefreshed&) { return "TokenRefreshed"; },
          [](const room_event::DataTrackPublished&) { return "DataTrackPublished"; },
          [](const room_event::DataTrackUnpublished&) { return "DataTrackUnpublished"; },
      },
      value);
}

}  // namespace velmora::room
