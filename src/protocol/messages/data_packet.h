#pragma once
// DataPacket, the unit of every data-channel message, and EncryptedPacketPayload, the plaintext of
// an end-to-end-encrypted packet, with every record inside them.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/messages/enums.h"
#include "protocol/messages/message.h"

namespace velmora_protocol {

// The well-known timestamp message.
struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
  // Appends a present Timestamp as field `number`: key, body length, then the two fields by the
  // default rule.
  static void encode_field(uint32_t number, int64_t seconds, int32_t nanos, Buffer& out);
};

struct UserPacket {
  std::string participant_sid;
  SharedBytes payload;  // read from a SharedBytes unit: a slice of the unit's buffer, not a copy
  std::vector<std::string> destination_sids;
  std::optional<std::string> topic;
  std::string participant_identity;
  std::vector<std::string> destination_identities;
  std::optional<std::string> id;
  std::optional<int64_t> start_time;
  std::optional<int64_t> end_time;
  Bytes nonce;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct SpeakerInfo {
  std::string sid;
  float level = 0;
  bool active = false;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct ActiveSpeakerUpdate {
  std::vector<SpeakerInfo> speakers;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct SipDtmf {
  uint32_t code = 0;
  std::string digit;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct TranscriptionSegment {
  std::string id;
  std::string text;
  int64_t start_time = 0;
  int64_t end_time = 0;
  bool final = false;
  std::string language;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct Transcription {
  std::string transcribed_participant_identity;
  std::string track_id;
  std::vector<TranscriptionSegment> segments;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct MetricSample {
  int64_t timestamp_ms = 0;
  std::optional<Timestamp> normalized_timestamp;
  float value = 0;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct TimeSeriesMetric {
  uint32_t label = 0;
  uint32_t participant_identity = 0;
  uint32_t track_sid = 0;
  std::vector<MetricSample> samples;
  uint32_t rid = 0;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct EventMetric {
  uint32_t label = 0;
  uint32_t participant_identity = 0;
  uint32_t track_sid = 0;
  int64_t start_timestamp_ms = 0;
  std::optional<int64_t> end_timestamp_ms;
  std::optional<Timestamp> normalized_start_timestamp;
  std::optional<Timestamp> normalized_end_timestamp;
  std::string metadata;
  uint32_t rid = 0;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct MetricsBatch {
  int64_t timestamp_ms = 0;
  std::optional<Timestamp> normalized_timestamp;
  std::vector<std::string> str_data;
  std::vector<TimeSeriesMetric> time_series;
  std::vector<EventMetric> events;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct ChatMessage {
  std::string id;
  int64_t timestamp = 0;
  std::optional<int64_t> edit_timestamp;
  std::string message;
  bool deleted = false;
  bool generated = false;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct RpcRequest {
  std::string id;
  std::string method;
  std::string payload;
  uint32_t response_timeout_ms = 0;
  uint32_t version = 0;
  Bytes compressed_payload;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct RpcAck {
  std::string request_id;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct RpcError {
  uint32_t code = 0;
  std::string message;
  std::string data;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

namespace rpc_response {
struct Payload {
  std::string value;
};
struct Error {
  RpcError value;
};
struct CompressedPayload {
  Bytes value;
};
using Value = std::variant<std::monostate, Payload, Error, CompressedPayload>;
}  // namespace rpc_response

struct RpcResponse {
  std::string request_id;
  rpc_response::Value value;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct TextHeader {
  int32_t operation_type = 0;  // StreamOperationType
  int32_t version = 0;
  std::string reply_to_stream_id;
  std::vector<std::string> attached_stream_ids;
  bool generated = false;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct ByteHeader {
  std::string name;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

namespace header {
struct TextHeader {
  velmora_protocol::TextHeader value;
};
struct ByteHeader {
  velmora_protocol::ByteHeader value;
};
using ContentHeader = std::variant<std::monostate, TextHeader, ByteHeader>;
}  // namespace header

// The first packet of a data stream. Printed with `content_header` last; written at its numbers
// (between `attributes` and `inline_content`).
struct Header {
  std::string stream_id;
  int64_t timestamp = 0;
  std::string topic;
  std::string mime_type;
  std::optional<uint64_t> total_length;
  int32_t encryption_type = 0;  // EncryptionType
  StringMap attributes;
  std::optional<Bytes> inline_content;
  int32_t compression = 0;  // StreamCompression
  header::ContentHeader content_header;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct Chunk {
  std::string stream_id;
  uint64_t chunk_index = 0;
  SharedBytes content;  // read from a SharedBytes unit: a slice of the unit's buffer, not a copy
  int32_t version = 0;
  std::optional<Bytes> iv;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct Trailer {
  std::string stream_id;
  std::string reason;
  StringMap attributes;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

struct EncryptedPacket {
  int32_t encryption_type = 0;  // EncryptionType
  Bytes iv;
  uint32_t key_index = 0;
  Bytes encrypted_value;  // the encrypted EncryptedPacketPayload
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER
};

namespace data_packet {
struct User {
  UserPacket value;
};
struct Speaker {
  ActiveSpeakerUpdate value;
};
struct SipDtmf {
  velmora_protocol::SipDtmf value;
};
struct Transcription {
  velmora_protocol::Transcription value;
};
struct Metrics {
  MetricsBatch value;
};
struct ChatMessage {
  velmora_protocol::ChatMessage value;
};
struct RpcRequest {
  velmora_protocol::RpcRequest value;
};
struct RpcAck {
  velmora_protocol::RpcAck value;
};
struct RpcResponse {
  velmora_protocol::RpcResponse value;
};
struct StreamHeader {
  Header value;
};
struct StreamChunk {
  Chunk value;
};
struct StreamTrailer {
  Trailer value;
};
struct EncryptedPacket {
  velmora_protocol::EncryptedPacket value;
};
using Value =
    std::variant<std::monostate, User, Speaker, SipDtmf, Transcription, Metrics, ChatMessage, RpcRequest,
                 RpcAck, RpcResponse, StreamHeader, StreamChunk, StreamTrailer, EncryptedPacket>;
}  // namespace data_packet

struct DataPacket {
  int32_t kind = 0;  // raw packet kind as the builder set it
  data_packet::Value value;
  std::string participant_identity;
  std::vector<std::string> destination_identities;
  uint32_t sequence = 0;
  std::string participant_sid;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER

  // Appends the chosen value alternative (key, body length, body); nothing when none is chosen.
  void encode_value(Buffer& out) const;
  // The packet's bytes in a buffer of exactly its length, with its sequence number; consumes it.
  static std::pair<Buffer, uint32_t> encode_to_vec(DataPacket&& packet);
};

// The alternatives that can travel encrypted, with the same messages as in DataPacket.
namespace encrypted_packet_payload {
using data_packet::ChatMessage;
using data_packet::RpcAck;
using data_packet::RpcRequest;
using data_packet::RpcResponse;
using data_packet::StreamChunk;
using data_packet::StreamHeader;
using data_packet::StreamTrailer;
using data_packet::User;
using Value = std::variant<std::monostate, User, ChatMessage, RpcRequest, RpcAck, RpcResponse, StreamHeader,
                           StreamChunk, StreamTrailer>;
}  // namespace encrypted_packet_payload

struct EncryptedPacketPayload {
  encrypted_packet_payload::Value value;
  VX_PROTOCOL_RECORD_OPERATIONS
  VX_RECORD_READER

  void encode_value(Buffer& out) const;
  // The payload's bytes in a buffer of exactly its length (empty when no alternative is chosen).
  static Buffer encode_to_vec(const EncryptedPacketPayload& payload);
};

inline EncryptionType encryption_type(const EncryptedPacket& p) {
  return enum_view<EncryptionType>(p.encryption_type);
}
inline StreamOperationType operation_type(const TextHeader& h) {
  return enum_view<StreamOperationType>(h.operation_type);
}

}  // namespace velmora_protocol
