// What the room tells its listeners: the 44 kinds of RoomEvent, each listener getting its own copy.
// Members, publications, tracks, stream readers, remote data tracks and the payload of received data
// are shared handles, so a copy shares them; texts, maps, lists and records are copied in full.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "protocol/messages/data_packet.h"
#include "protocol/messages/enums.h"
#include "protocol/messages/records.h"
#include "protocol/wire/shared_bytes.h"
#include "room/session/room_info.h"
#include "room/session/room_members.h"
#include "rtc_engine/session_events.h"
#include "webrtc/native/frame_cryptor.h"

namespace velmora::data_stream {
// Declarations are enough because the events hold the readers only through std::shared_ptr, which
// can be copied and destroyed while the type is incomplete. Code that calls a reader needs its
// full definition.
class ByteStreamReader;
class TextStreamReader;
}  // namespace velmora::data_stream
namespace velmora::data_track {
class RemoteDataTrack;
}  // namespace velmora::data_track

namespace velmora::room {

namespace room_event {
struct ParticipantConnected {
  RemoteParticipant participant;
};
struct ParticipantActive {
  RemoteParticipant participant;
};
struct ParticipantDisconnected {
  RemoteParticipant participant;
};
struct LocalTrackPublished {
  LocalTrackPublication publication;
  LocalTrack track;
  LocalParticipant participant;
};
struct LocalTrackUnpublished {
  LocalTrackPublication publication;
  LocalParticipant participant;
};
// publication is a shared handle and cannot also tell the earlier sid, so that sid travels beside
// it.
struct LocalTrackRepublished {
  LocalTrack track;
  rtc_engine::TrackSid previous_sid;
  LocalTrackPublication publication;
  LocalParticipant participant;
};
struct LocalTrackSubscribed {
  LocalTrack track;
};
struct TrackSubscribed {
  RemoteTrack track;
  RemoteTrackPublication publication;
  RemoteParticipant participant;
};
struct TrackUnsubscribed {
  RemoteTrack track;
  RemoteTrackPublication publication;
  RemoteParticipant participant;
};
// Names the track by sid alone: the event holds no track or publication handle for it.
struct TrackSubscriptionFailed {
  RemoteParticipant participant;
  rtc_engine::TrackSid track_sid;
  std::string error;
};
struct TrackPublished {
  RemoteTrackPublication publication;
  RemoteParticipant participant;
};
struct TrackUnpublished {
  RemoteTrackPublication publication;
  RemoteParticipant participant;
};
// Participant and TrackPublication cover local and remote kinds, so a listener must be ready for
// both, unlike in TrackSubscribed, which is remote only.
struct TrackMuted {
  Participant participant;
  TrackPublication publication;
};
struct TrackUnmuted {
  Participant participant;
  TrackPublication publication;
};
// Both texts are copies made at dispatch, so the pair stays right even when the room's metadata
// has changed again before a listener reads it.
struct RoomMetadataChanged {
  std::string old_metadata;
  std::string metadata;
};
struct ParticipantMetadataChanged {
  Participant participant;
  std::string old_metadata;
  std::string metadata;
};
struct ParticipantNameChanged {
  Participant participant;
  std::string old_name;
  std::string name;
};
struct ParticipantAttributesChanged {
  Participant participant;
  std::map<std::string, std::string> changed_attributes;
};
struct ParticipantEncryptionStatusChanged {
  Participant participant;
  bool is_encrypted = false;
};
struct ParticipantPermissionChanged {
  Participant participant;
  std::optional<velmora_protocol::ParticipantPermission> permission;
};
struct ActiveSpeakersChanged {
  std::vector<Participant> speakers;
};
// quality has no default here, so name it when building the event: left out of a braced list, it
// becomes the enum's zero value.
struct ConnectionQualityChanged {
  Participant participant;
  ConnectionQuality quality;
};
struct DataReceived {
  velmora_protocol::SharedBytes payload;  // shared by every listener's copy (and with the received packet)
  std::optional<std::string> topic;
  rtc_engine::DataPacketKind kind = rtc_engine::DataPacketKind::Reliable;
  // Can be empty, so a listener must test it before use; the same holds for the optional
  // participants in the events below.
  std::optional<RemoteParticipant> participant;
};
struct TranscriptionReceived {
  std::optional<Participant> participant;
  std::optional<TrackPublication> track_publication;
  std::vector<velmora_protocol::TranscriptionSegment> segments;
};
// code is zero unless set, so a zero alone does not tell a listener that a code was given.
struct SipDTMFReceived {
  uint32_t code = 0;
  std::optional<std::string> digit;
  std::optional<RemoteParticipant> participant;
};
struct ChatMessageReceived {
  velmora_protocol::ChatMessage message;
  std::optional<RemoteParticipant> participant;
};
// Every listener's copy points to the same reader, so listeners that both read from it work on one
// shared object, not on a stream each.
struct ByteStreamOpened {
  std::shared_ptr<data_stream::ByteStreamReader> reader;
  std::string topic;
  rtc_engine::ParticipantIdentity participant_identity;
};
struct TextStreamOpened {
  std::shared_ptr<data_stream::TextStreamReader> reader;
  std::string topic;
  rtc_engine::ParticipantIdentity participant_identity;
};
struct StreamHeaderReceived {
  velmora_protocol::Header header;
  rtc_engine::ParticipantIdentity participant_identity;
};
struct StreamChunkReceived {
  velmora_protocol::Chunk chunk;
  rtc_engine::ParticipantIdentity participant_identity;
};
struct StreamTrailerReceived {
  velmora_protocol::Trailer trailer;
  rtc_engine::ParticipantIdentity participant_identity;
};
struct E2eeStateChanged {
  Participant participant;
  webrtc::FrameCryptionState state = webrtc::FrameCryptionState::New;
};
struct ConnectionStateChanged {
  ConnectionState state = ConnectionState::Disconnected;
};
struct Connected {
  std::vector<std::pair<RemoteParticipant, std::vector<RemoteTrackPublication>>> participants_with_tracks;
};
// handle_disconnected sends this right after ConnectionStateChanged, and only when the state
// really changed, so a repeated disconnection is not announced twice.
struct Disconnected {
  velmora_protocol::DisconnectReason reason = velmora_protocol::DisconnectReason::UnknownReason;
};
struct Reconnecting {};
struct Reconnected {};
// kind tells which threshold in RoomInfo was stored: Lossy means lossy_threshold, anything else
// reliable_threshold.
struct DataChannelBufferedAmountLowThresholdChanged {
  rtc_engine::DataPacketKind kind = rtc_engine::DataPacketKind::Reliable;
  uint64_t threshold = 0;
};
// A full copy of the info at dispatch; later changes to the room do not reach it.
struct RoomUpdated {
  RoomInfo room;
};
struct RoomMoved {
  RoomInfo room;
};
struct ParticipantsUpdated {
  std::vector<Participant> participants;
};
struct TokenRefreshed {
  std::string token;
};
struct DataTrackPublished {
  std::shared_ptr<data_track::RemoteDataTrack> track;
};
// Carries only the sid, so a listener that kept the handle from DataTrackPublished has to match
// the two itself.
struct DataTrackUnpublished {
  std::string sid;
};
}  // namespace room_event

// One value type for all the kinds above. Adding a kind takes a struct, an entry in Value and a
// lambda in name(), which does not compile without it.
struct RoomEvent {
  // In declaration order; nothing outside the process sees the order.
  using Value = std::variant<
      room_event::ParticipantConnected, room_event::ParticipantActive, room_event::ParticipantDisconnected,
      room_event::LocalTrackPublished, room_event::LocalTrackUnpublished, room_event::LocalTrackRepublished,
      room_event::LocalTrackSubscribed, room_event::TrackSubscribed, room_event::TrackUnsubscribed,
      room_event::TrackSubscriptionFailed, room_event::TrackPublished, room_event::TrackUnpublished,
      room_event::TrackMuted, room_event::TrackUnmuted, room_event::RoomMetadataChanged,
      room_event::ParticipantMetadataChanged, room_event::ParticipantNameChanged,
      room_event::ParticipantAttributesChanged, room_event::ParticipantEncryptionStatusChanged,
      room_event::ParticipantPermissionChanged, room_event::ActiveSpeakersChanged,
      room_event::ConnectionQualityChanged, room_event::DataReceived, room_event::TranscriptionReceived,
      room_event::SipDTMFReceived, room_event::ChatMessageReceived, room_event::ByteStreamOpened,
      room_event::TextStreamOpened, room_event::StreamHeaderReceived, room_event::StreamChunkReceived,
      room_event::StreamTrailerReceived, room_event::E2eeStateChanged, room_event::ConnectionStateChanged,
      room_event::Connected, room_event::Disconnected, room_event::Reconnecting, room_event::Reconnected,
      room_event::DataChannelBufferedAmountLowThresholdChanged, room_event::RoomUpdated, room_event::RoomMoved,
      room_event::ParticipantsUpdated, room_event::TokenRefreshed, room_event::DataTrackPublished,
      room_event::DataTrackUnpublished>;
  Value value;

  // The conversion is implicit, so dispatch(room_event::Reconnecting{}) needs no wrapping. The
  // constraint keeps RoomEvent itself out: a non-const RoomEvent would otherwise match T&& better
  // than the copy constructor, and the variant would be built from a whole event, which does not
  // compile.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, RoomEvent>)
  RoomEvent(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: an event is made from any of its kinds
  RoomEvent(const RoomEvent&) = default;
  // The noexcept lets containers such as std::vector move events when they grow instead of copying
  // them; a kind whose move did throw would end the program.
  RoomEvent(RoomEvent&&) noexcept = default;
  RoomEvent& operator=(const RoomEvent&) = default;
  RoomEvent& operator=(RoomEvent&&) noexcept = default;

  // The kind's name ("ParticipantConnected"), for logs and tests.
  const char* name() const;
};

}  // namespace velmora::room
