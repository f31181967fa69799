/*
 * Turns the field tables of the response messages into compiled record operations and readers,
 * then offers the entry points that decode whole incoming messages. Each entry point only picks
 * the target record and the form of the input and hands both to the shared table decoder, so the
 * decoding rules live in the tables. No state is kept between calls.
 */
#include "protocol/messages/responses.h"

#include "protocol/messages/data_packet_table.h"
#include "protocol/messages/field_reader.h"
#include "protocol/messages/responses_table.h"

namespace velmora_protocol {

// A record listed below needs two partners that use the same name: its VX_TABLE_DECL in
// responses_table.h and a struct in responses.h that carries VX_RESPONSE_OPERATIONS. Adding a
// message means touching all three places.
#define VX_RESPONSE(M)    \
  VX_PROTOCOL_RECORD(M) \
  VX_PROTOCOL_READER(M)

VX_RESPONSE(IceServer)
VX_RESPONSE(VideoConfiguration)
VX_RESPONSE(DisabledCodecs)
VX_RESPONSE(ClientConfiguration)
VX_RESPONSE(ServerInfo)
VX_RESPONSE(JoinResponse)
VX_RESPONSE(ReconnectResponse)
VX_RESPONSE(RoomMovedResponse)
VX_RESPONSE(ParticipantUpdate)
VX_RESPONSE(SpeakersChanged)
VX_RESPONSE(RoomUpdate)
VX_RESPONSE(ConnectionQualityInfo)
VX_RESPONSE(ConnectionQualityUpdate)
VX_RESPONSE(StreamStateInfo)
VX_RESPONSE(StreamStateUpdate)
VX_RESPONSE(SubscribedQuality)
VX_RESPONSE(SubscribedCodec)
VX_RESPONSE(SubscribedQualityUpdate)
VX_RESPONSE(SubscriptionPermissionUpdate)
VX_RESPONSE(TrackUnpublishedResponse)
VX_RESPONSE(TrackSubscribed)
VX_RESPONSE(Pong)
VX_RESPONSE(SubscriptionResponse)
VX_RESPONSE(MediaSectionsRequirement)
VX_RESPONSE(SubscribedAudioCodec)
VX_RESPONSE(SubscribedAudioCodecUpdate)
VX_RESPONSE(RequestResponse)
VX_RESPONSE(UnpublishDataTrackResponse)
VX_RESPONSE(PublishedDataTrack)
VX_RESPONSE(DataTrackSubscriberHandles)
VX_RESPONSE(StoreDataBlobResponse)
VX_RESPONSE(GetDataBlobResponse)
VX_RESPONSE(SignalResponse)

DecodeResult<SignalResponse> SignalResponse::decode(const uint8_t* data, size_t size) {
  return table::decode_of<SignalResponse>(data, size);
}

DecodeResult<SignalResponse> SignalResponse::decode(const uint8_t* data, size_t size, size_t& records_memory) {
  // This decoder entry takes a DecodeInput rather than a pointer and size, and gets the address of
  // the caller's counter so that it can report through it.
  return table::decode_input_of<SignalResponse>(DecodeInput(data, size), &records_memory);
}

DecodeResult<DataPacket> decode_data_packet(const uint8_t* data, size_t size) {
  return table::decode_of<DataPacket>(data, size);
}

DecodeResult<DataPacket> decode_data_packet(const SharedBytes& unit) {
  // The SharedBytes itself is passed on, not its pointer and size. Unpacking it here would select
  // the other form of decoding, and the payload would become a copy instead of a slice.
  return table::decode_of<DataPacket>(unit);
}

DecodeResult<EncryptedPacketPayload> decode_encrypted_packet_payload(const uint8_t* data, size_t size) {
  return table::decode_of<EncryptedPacketPayload>(data, size);
}

DecodeResult<EncryptedPacketPayload> decode_encrypted_packet_payload(const SharedBytes& unit) {
  return table::decode_of<EncryptedPacketPayload>(unit);
}

}  // namespace velmora_protocol
