/*
 * Applies two macros to each data-channel record and adds the few functions written by hand.
 * DataPacket and EncryptedPacketPayload each write their chosen value through a table of their
 * own, and their static encode_to_vec functions pass the record to the namespace's function of
 * that name.
 */
#include "protocol/messages/data_packet.h"

#include "protocol/messages/data_packet_table.h"
#include "protocol/messages/field_reader.h"

namespace velmora_protocol {

VX_PROTOCOL_RECORD(Timestamp)
VX_PROTOCOL_RECORD(UserPacket)
VX_PROTOCOL_RECORD(SpeakerInfo)
VX_PROTOCOL_RECORD(ActiveSpeakerUpdate)
VX_PROTOCOL_RECORD(SipDtmf)
VX_PROTOCOL_RECORD(TranscriptionSegment)
VX_PROTOCOL_RECORD(Transcription)
VX_PROTOCOL_RECORD(MetricSample)
VX_PROTOCOL_RECORD(TimeSeriesMetric)
VX_PROTOCOL_RECORD(EventMetric)
VX_PROTOCOL_RECORD(MetricsBatch)
VX_PROTOCOL_RECORD(ChatMessage)
VX_PROTOCOL_RECORD(RpcRequest)
VX_PROTOCOL_RECORD(RpcAck)
VX_PROTOCOL_RECORD(RpcError)
VX_PROTOCOL_RECORD(RpcResponse)
VX_PROTOCOL_RECORD(TextHeader)
VX_PROTOCOL_RECORD(ByteHeader)
VX_PROTOCOL_RECORD(Header)
VX_PROTOCOL_RECORD(Chunk)
VX_PROTOCOL_RECORD(Trailer)
VX_PROTOCOL_RECORD(EncryptedPacket)
VX_PROTOCOL_RECORD(DataPacket)
VX_PROTOCOL_RECORD(EncryptedPacketPayload)

VX_PROTOCOL_READER(Timestamp)
VX_PROTOCOL_READER(UserPacket)
VX_PROTOCOL_READER(SpeakerInfo)
VX_PROTOCOL_READER(ActiveSpeakerUpdate)
VX_PROTOCOL_READER(SipDtmf)
VX_PROTOCOL_READER(TranscriptionSegment)
VX_PROTOCOL_READER(Transcription)
VX_PROTOCOL_READER(MetricSample)
VX_PROTOCOL_READER(TimeSeriesMetric)
VX_PROTOCOL_READER(EventMetric)
VX_PROTOCOL_READER(MetricsBatch)
VX_PROTOCOL_READER(ChatMessage)
VX_PROTOCOL_READER(RpcRequest)
VX_PROTOCOL_READER(RpcAck)
VX_PROTOCOL_READER(RpcError)
VX_PROTOCOL_READER(RpcResponse)
VX_PROTOCOL_READER(TextHeader)
VX_PROTOCOL_READER(ByteHeader)
VX_PROTOCOL_READER(Header)
VX_PROTOCOL_READER(Chunk)
VX_PROTOCOL_READER(Trailer)
VX_PROTOCOL_READER(EncryptedPacket)
VX_PROTOCOL_READER(DataPacket)
VX_PROTOCOL_READER(EncryptedPacketPayload)

void Timestamp::encode_field(uint32_t number, int64_t seconds, int32_t nanos, Buffer& out) {
  // The length goes in front of the body, so it must be known first; taking both from one
  // temporary keeps them in agreement. The key and length are written even when both fields are
  // zero.
  const Timestamp t{seconds, nanos};
  encode_key(number, WireType::LengthDelimited, out);
  encode_varint(t.encoded_len(), out);
  t.encode_raw(out);
}

void DataPacket::encode_value(Buffer& out) const {
  kDataPacketValue.write(*this, out);
}

std::pair<Buffer, uint32_t> DataPacket::encode_to_vec(DataPacket&& packet) {
  // An rvalue reference moves nothing by itself; this line takes the contents from the caller, and
  // they are released on return.
  const DataPacket consumed = std::move(packet);
  // The qualification is needed: a plain encode_to_vec would find this static member and not the
  // namespace's function.
  return {velmora_protocol::encode_to_vec(consumed), consumed.sequence};
}

void EncryptedPacketPayload::encode_value(Buffer& out) const {
  kPayloadValue.write(*this, out);
}

Buffer EncryptedPacketPayload::encode_to_vec(const EncryptedPacketPayload& payload) {
  return velmora_protocol::encode_to_vec(payload);
}

}  // namespace velmora_protocol
