#pragma once
// Text forms of the protocol records, of their tagged choices and of the enumerations: a readable
// rendering for diagnostics, in the compact layout (one line) or the alternate one (indented lines)
// that the sink carries. Credentials print as kCredentialMarker. Each form only reads its value.
//
//   StringSink sink;                 // or StringSink sink({TextLayout::Alternate});
//   (void)fmt_debug(join_response, sink);
//   log(sink.text());
// or simply to_text(join_response).

#include <string>
#include <type_traits>

#include "protocol/messages/data_packet.h"
#include "protocol/messages/data_track_requests.h"
#include "protocol/messages/enums.h"
#include "protocol/messages/records.h"
#include "protocol/messages/responses.h"
#include "protocol/messages/signal_request.h"
#include "protocol/text/text_sink.h"

namespace velmora_protocol {

#define VX_TEXT_FORM_RECORDS(X)                                                                            \
  X(TrickleRequest)                                                                                        \
  X(AddTrackRequest) X(SimulcastCodec) X(MuteTrackRequest) X(UpdateSubscription) X(ParticipantTracks)     \
  X(LeaveRequest) X(RegionSettings) X(RegionInfo) X(SyncState) X(DataChannelInfo)                          \
  X(DataChannelReceiveState) X(UpdateParticipantMetadata) X(UpdateLocalAudioTrack)                         \
  X(UpdateLocalVideoTrack) X(SessionDescription) X(PublishDataTrackRequest) X(UnpublishDataTrackRequest)   \
  X(DataBlob) X(DataBlobKey) X(Header) X(TextHeader) X(ByteHeader) X(Chunk) X(Trailer) X(SpeakerInfo)     \
  X(RpcError) X(JoinResponse) X(ReconnectResponse) X(RoomMovedResponse) X(ServerInfo)                      \
  X(ClientConfiguration) X(VideoConfiguration) X(DisabledCodecs) X(IceServer) X(Room) X(Codec)            \
  X(TimedVersion) X(ParticipantInfo) X(ParticipantPermission) X(TrackInfo) X(SimulcastCodecInfo)           \
  X(DataTrackInfo) X(VideoLayer) X(TrackPublishedResponse) X(PublishDataTrackResponse)                     \
  X(DataTrackFrameEncoding) X(DataTrackSchemaId) X(DataTrackSchemaEncoding) X(ParticipantUpdate)           \
  X(SpeakersChanged) X(RoomUpdate) X(ConnectionQualityUpdate) X(ConnectionQualityInfo)                     \
  X(StreamStateUpdate) X(StreamStateInfo) X(SubscribedQualityUpdate) X(SubscribedQuality)                  \
  X(SubscribedCodec) X(SubscriptionPermissionUpdate) X(TrackUnpublishedResponse) X(Pong)                   \
  X(SubscriptionResponse) X(TrackSubscribed) X(MediaSectionsRequirement) X(SubscribedAudioCodecUpdate)     \
  X(SubscribedAudioCodec) X(RequestResponse) X(UnpublishDataTrackResponse) X(DataTrackSubscriberHandles)   \
  X(PublishedDataTrack) X(StoreDataBlobResponse) X(GetDataBlobResponse)

#define VX_TEXT_FORM_DECLARE(M) FmtResult fmt_debug(const M& value, TextSink& sink);
VX_TEXT_FORM_RECORDS(VX_TEXT_FORM_DECLARE)
#undef VX_TEXT_FORM_DECLARE

// The tagged choices. The message choice of a signal response prints as its kind alone (the caller
// prints it only when a kind is chosen); the others print as optionals ("None" when no kind).
// X(namespace, choice type, record holding it, position of the choice in the record's table, how it prints)
#define VX_TEXT_FORM_CHOICES(X)                                              \
  X(signal_response, Message, SignalResponse, 0, write_choice_kind)         \
  X(request_response, Request, RequestResponse, 3, write_choice_optional)   \
  X(data_blob_key, Key, DataBlobKey, 0, write_choice_optional)              \
  X(header, ContentHeader, Header, 7, write_choice_optional)                \
  X(data_track_frame_encoding, Value, DataTrackFrameEncoding, 0, write_choice_optional) \
  X(data_track_schema_encoding, Value, DataTrackSchemaEncoding, 0, write_choice_optional)

#define VX_TEXT_FORM_DECLARE_CHOICE(ns, Choice, Record, index, how) \
  namespace ns {                                                    \
  FmtResult fmt_debug(const Choice& value, TextSink& sink);         \
  }
VX_TEXT_FORM_CHOICES(VX_TEXT_FORM_DECLARE_CHOICE)
#undef VX_TEXT_FORM_DECLARE_CHOICE

// An enumeration value: its name, or its number when it names no value.
template <class E>
  requires std::is_enum_v<E>
FmtResult fmt_debug(E value, TextSink& sink) {
  const int32_t number = static_cast<int32_t>(value);
  const auto name = enum_number_name<E>(number);
  return text::write_enum_number(sink, name ? name->data() : nullptr, number);
}

// The text form rendered into a text of its own.
template <class T>
std::string to_text(const T& value, TextOptions options = {}) {
  StringSink sink(options);
  (void)fmt_debug(value, sink);
  return sink.take();
}

// The same, rendered no further than `limit` bytes; a text cut there ends in "...". (A message of
// thousands of records is named by its first ones, in bounded time and memory.)
template <class T>
std::string to_text_prefix(const T& value, std::size_t limit, TextOptions options = {}) {
  LimitedStringSink sink(limit, options);
  (void)fmt_debug(value, sink);
  return sink.take_marked();
}

}  // namespace velmora_protocol
