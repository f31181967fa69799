/*
 * Maps each data-packet record's members to their numbers on the wire. A read that finds a field's
 * number looks it up in the record's table, reads into the matching member and skips a number that
 * no entry claims. Members that are records themselves are handled through their own tables, so a
 * packet is walked from DataPacket down through the chosen value to its parts. The two large
 * choices are named constants defined just ahead of the tables that use them.
 */
#pragma once
// Field tables of data_packet.h, shared by its .cpp (which derives the writers and readers from them) and
// by the tests that walk every record. Not for other code: it pulls in the table templates.

#include "protocol/messages/data_packet.h"
#include "protocol/messages/field_table.h"

namespace velmora_protocol {

// The number, not the position or the member name, ties an entry to received data, so renumbering
// one makes its old data skipped or read into another member. Gaps are fine: UserPacket has no 7,
// and a received field 7 is skipped.
VX_TABLE_DECL(Timestamp, VX_F(1, seconds), VX_F(2, nanos))

VX_TABLE_DECL(UserPacket, VX_F(1, participant_sid), VX_F(2, payload), VX_F(3, destination_sids),
              VX_F(4, topic), VX_F(5, participant_identity), VX_F(6, destination_identities), VX_F(8, id),
              VX_F(9, start_time), VX_F(10, end_time), VX_F(11, nonce))

VX_TABLE_DECL(SpeakerInfo, VX_F(1, sid), VX_F(2, level), VX_F(3, active))

VX_TABLE_DECL(ActiveSpeakerUpdate, VX_F(1, speakers))

VX_TABLE_DECL(SipDtmf, VX_F(3, code), VX_F(4, digit))

VX_TABLE_DECL(TranscriptionSegment, VX_F(1, id), VX_F(2, text), VX_F(3, start_time), VX_F(4, end_time),
              VX_N(5, final, "r#final"), VX_F(6, language))

VX_TABLE_DECL(Transcription, VX_F(2, transcribed_participant_identity), VX_F(3, track_id), VX_F(4, segments))

VX_TABLE_DECL(MetricSample, VX_F(1, timestamp_ms), VX_F(2, normalized_timestamp), VX_F(3, value))

VX_TABLE_DECL(TimeSeriesMetric, VX_F(1, label), VX_F(2, participant_identity), VX_F(3, track_sid),
              VX_F(4, samples), VX_F(5, rid))

VX_TABLE_DECL(EventMetric, VX_F(1, label), VX_F(2, participant_identity), VX_F(3, track_sid),
              VX_F(4, start_timestamp_ms), VX_F(5, end_timestamp_ms), VX_F(6, normalized_start_timestamp),
              VX_F(7, normalized_end_timestamp), VX_F(8, metadata), VX_F(9, rid))

VX_TABLE_DECL(MetricsBatch, VX_F(1, timestamp_ms), VX_F(2, normalized_timestamp), VX_F(3, str_data),
              VX_F(4, time_series), VX_F(5, events))

VX_TABLE_DECL(ChatMessage, VX_F(1, id), VX_F(2, timestamp), VX_F(3, edit_timestamp), VX_F(4, message),
              VX_F(5, deleted), VX_F(6, generated))

VX_TABLE_DECL(RpcRequest, VX_F(1, id), VX_F(2, method), VX_F(3, payload), VX_F(4, response_timeout_ms),
              VX_F(5, version), VX_F(6, compressed_payload))

VX_TABLE_DECL(RpcAck, VX_F(1, request_id))

VX_TABLE_DECL(RpcError, VX_F(1, code), VX_F(2, message), VX_F(3, data))

VX_TABLE_DECL(RpcResponse, VX_F(1, request_id),
              oneof<&R::value>("value", Alt<2, rpc_response::Payload>{"payload"},
                               Alt<3, rpc_response::Error>{"error"},
                               Alt<4, rpc_response::CompressedPayload>{"compressed_payload"}))

VX_TABLE_DECL(TextHeader, VX_E(1, operation_type, StreamOperationType), VX_F(2, version),
              VX_F(3, reply_to_stream_id), VX_F(4, attached_stream_ids), VX_F(5, generated))

VX_TABLE_DECL(ByteHeader, VX_F(1, name))

VX_TABLE_DECL(Header, VX_F(1, stream_id), VX_F(2, timestamp), VX_F(3, topic), VX_F(4, mime_type),
              VX_F(5, total_length), VX_E(7, encryption_type, EncryptionType), VX_F(8, attributes),
              oneof<&R::content_header>("content_header", Alt<9, header::TextHeader>{"TextHeader"},
                                        Alt<10, header::ByteHeader>{"ByteHeader"}),
              VX_F(11, inline_content), VX_E(12, compression, StreamCompression))

VX_TABLE_DECL(Chunk, VX_F(1, stream_id), VX_F(2, chunk_index), VX_F(3, content), VX_F(4, version),
              VX_F(5, iv))

VX_TABLE_DECL(Trailer, VX_F(1, stream_id), VX_F(2, reason), VX_F(3, attributes))

VX_TABLE_DECL(EncryptedPacket, VX_E(1, encryption_type, EncryptionType), VX_F(2, iv), VX_F(3, key_index),
              VX_F(4, encrypted_value))

namespace dp = data_packet;
// These numbers share one space with DataPacket's plain fields 1, 4, 5, 16 and 17, so a new choice
// must avoid those too; the first matching entry takes a number. On reading, a second field 2
// merges into the held user value, while a field 9 is read into a fresh chat_message that replaces
// the user value only if that read succeeds.
inline constexpr auto kDataPacketValue = oneof<&DataPacket::value>(
    "value", Alt<2, dp::User>{"user"}, Alt<3, dp::Speaker>{"speaker"}, Alt<6, dp::SipDtmf>{"sip_dtmf"},
    Alt<7, dp::Transcription>{"transcription"}, Alt<8, dp::Metrics>{"metrics"},
    Alt<9, dp::ChatMessage>{"chat_message"}, Alt<10, dp::RpcRequest>{"rpc_request"},
    Alt<11, dp::RpcAck>{"rpc_ack"}, Alt<12, dp::RpcResponse>{"rpc_response"},
    Alt<13, dp::StreamHeader>{"stream_header"}, Alt<14, dp::StreamChunk>{"stream_chunk"},
    Alt<15, dp::StreamTrailer>{"stream_trailer"}, Alt<18, dp::EncryptedPacket>{"encrypted_packet"});

// The value choice is written second, at the place of its lowest number (2), whatever is chosen.
VX_TABLE_DECL(DataPacket, VX_F(1, kind), kDataPacketValue, VX_F(4, participant_identity),
              VX_F(5, destination_identities), VX_F(16, sequence), VX_F(17, participant_sid))

namespace ep = encrypted_packet_payload;
// Numbered apart from kDataPacketValue, so entries can't be copied between the two: chat_message
// is 9 there and 3 here, where 3 there means speaker. This list has no encrypted_packet choice.
inline constexpr auto kPayloadValue = oneof<&EncryptedPacketPayload::value>(
    "value", Alt<1, ep::User>{"user"}, Alt<3, ep::ChatMessage>{"chat_message"},
    Alt<4, ep::RpcRequest>{"rpc_request"}, Alt<5, ep::RpcAck>{"rpc_ack"},
    Alt<6, ep::RpcResponse>{"rpc_response"}, Alt<7, ep::StreamHeader>{"stream_header"},
    Alt<8, ep::StreamChunk>{"stream_chunk"}, Alt<9, ep::StreamTrailer>{"stream_trailer"});

// The choice is the only entry, so a payload holding just a well-formed field 2 reads without
// error and leaves the choice as it was.
VX_TABLE_DECL(EncryptedPacketPayload, kPayloadValue)

}  // namespace velmora_protocol
