// Writing of data packets and encrypted payloads.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "protocol/messages/data_packet.h"
#include "test_bytes.h"

namespace velmora_protocol {
namespace {

using testing::bytes;
using testing::concat;
using testing::encoded;
namespace dp = data_packet;

TEST(DataPacketWrite, DefaultPacketIsEmpty) {
  auto [out, seq] = DataPacket::encode_to_vec(DataPacket{});
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(seq, 0u);
  EXPECT_TRUE(EncryptedPacketPayload::encode_to_vec({}).empty());
}

TEST(DataPacketWrite, RpcAckWithSequenceAndSid) {
  DataPacket p;
  p.value = dp::RpcAck{{"abc"}};
  p.sequence = 5;
  auto [out, seq] = DataPacket::encode_to_vec(DataPacket(p));
  // 0x5A is field 11, length-delimited (11 × 8 + 2 = 90). The sequence is field 16, whose key 16 ×
  // 8 = 128 no longer fits one byte and becomes 0x80 0x01.
  EXPECT_EQ(out, bytes({0x5A, 0x05, 0x0A, 0x03, 'a', 'b', 'c', 0x80, 0x01, 0x05}));
  EXPECT_EQ(seq, 5u);
  // The buffer must have been sized exactly; growth by doubling would leave spare capacity.
  EXPECT_EQ(out.capacity(), out.size());
  p.participant_sid = "xy";
  auto [with_sid, seq2] = DataPacket::encode_to_vec(std::move(p));
  EXPECT_EQ(with_sid, concat({out, bytes({0x8A, 0x01, 0x02, 'x', 'y'})}));
  EXPECT_EQ(seq2, 5u);
}

TEST(DataPacketWrite, ValueIsWrittenAtThePlaceOfItsLowestNumber) {
  DataPacket p;
  p.kind = 1;
  p.participant_identity = "i";
  p.destination_identities = {"", "d"};
  p.value = dp::EncryptedPacket{};
  // The encrypted packet is field 18 (key 0x92 0x01), yet it comes before field 4: the choice is
  // written where its lowest-numbered member, field 2, belongs. The empty destination is kept as
  // 0x2A 0x00, since dropping it would change the list.
  EXPECT_EQ(encoded(p), bytes({0x08, 0x01, 0x92, 0x01, 0x00, 0x22, 0x01, 'i', 0x2A, 0x00, 0x2A, 0x01, 'd'}));
  p.kind = -1;
  // A negative kind is sign-extended to 64 bits and takes ten varint bytes instead of one, hence
  // nine more.
  EXPECT_EQ(encoded(p).size(), 13u + 9u);
}

TEST(DataPacketWrite, EncryptedPayloadKeys) {
  EncryptedPacketPayload e;
  e.value = dp::RpcAck{{"abc"}};
  EXPECT_EQ(EncryptedPacketPayload::encode_to_vec(e), bytes({0x2A, 0x05, 0x0A, 0x03, 'a', 'b', 'c'}));
  const encrypted_packet_payload::Value kinds[] = {dp::User{},        dp::ChatMessage{},  dp::RpcRequest{},
                                                   dp::RpcAck{},      dp::RpcResponse{},  dp::StreamHeader{},
                                                   dp::StreamChunk{}, dp::StreamTrailer{}};
  // Keys pair with kinds by index, so both lists must keep the same order. The numbering differs
  // from DataPacket's: RpcAck is field 5 here (0x2A) but field 11 there (0x5A).
  const uint8_t keys[] = {0x0A, 0x1A, 0x22, 0x2A, 0x32, 0x3A, 0x42, 0x4A};
  for (size_t i = 0; i < std::size(kinds); ++i) {
    EXPECT_EQ(encoded(EncryptedPacketPayload{kinds[i]}), bytes({keys[i], 0x00})) << i;
  }
  const dp::Value packet_kinds[] = {dp::User{},          dp::Speaker{},     dp::SipDtmf{},
                                    dp::Transcription{}, dp::Metrics{},     dp::ChatMessage{},
                                    dp::RpcRequest{},    dp::RpcAck{},      dp::RpcResponse{},
                                    dp::StreamHeader{},  dp::StreamChunk{}, dp::StreamTrailer{}};
  const uint8_t packet_keys[] = {0x12, 0x1A, 0x32, 0x3A, 0x42, 0x4A, 0x52, 0x5A, 0x62, 0x6A, 0x72, 0x7A};
  for (size_t i = 0; i < std::size(packet_kinds); ++i) {
    DataPacket p;
    p.value = packet_kinds[i];
    EXPECT_EQ(encoded(p), bytes({packet_keys[i], 0x00})) << i;
  }
}

// Presence decides here, not the value: a zero or empty optional still gets its key, whereas plain
// fields at their default are left out.
TEST(DataPacketWrite, OptionalScalarsAreWrittenWhenPresent) {
  Chunk c;
  c.iv = Bytes{};
  EXPECT_EQ(encoded(c), bytes({0x2A, 0x00}));
  Header h;
  h.total_length = 0;
  EXPECT_EQ(encoded(h), bytes({0x28, 0x00}));
  UserPacket u;
  u.topic = "";
  u.start_time = 0;
  EXPECT_EQ(encoded(u), bytes({0x22, 0x00, 0x48, 0x00}));
  ChatMessage m;
  m.edit_timestamp = 0;
  EXPECT_EQ(encoded(m), bytes({0x18, 0x00}));
}

TEST(DataPacketWrite, HeaderWritesItsContentHeaderBetweenAttributesAndInlineContent) {
  Header h;
  h.content_header = header::ByteHeader{};
  EXPECT_EQ(encoded(h), bytes({0x52, 0x00}));
  h.attributes = {{"a", "b"}};
  h.inline_content = Bytes{7};
  h.compression = 1;
  h.content_header = header::TextHeader{};
  // The order is attributes (8), text header (9), inline content (11), compression (12). An empty
  // content header still takes two bytes, which tell the reader which kind was chosen.
  EXPECT_EQ(encoded(h),
            bytes({0x42, 0x06, 0x0A, 0x01, 'a', 0x12, 0x01, 'b', 0x4A, 0x00, 0x5A, 0x01, 0x07, 0x60, 0x01}));
  h = Header{};
  h.stream_id = "s";
  EXPECT_EQ(encoded(h), bytes({0x0A, 0x01, 's'}));
}

TEST(DataPacketWrite, RpcResponseWritesItsChoiceAfterRequestId) {
  RpcResponse r;
  r.request_id = "r";
  r.value = rpc_response::Error{};
  // The empty Error is still written, because its key alone says that the response is an error.
  EXPECT_EQ(encoded(r), bytes({0x0A, 0x01, 'r', 0x1A, 0x00}));
  r.value = rpc_response::CompressedPayload{{1}};
  EXPECT_EQ(encoded(r), bytes({0x0A, 0x01, 'r', 0x22, 0x01, 0x01}));
}

TEST(DataPacketWrite, TimestampsArePresentOrAbsent) {
  MetricsBatch b;
  b.normalized_timestamp = Timestamp{};
  EXPECT_EQ(encoded(b), bytes({0x12, 0x00}));
  MetricSample s;
  s.normalized_timestamp = Timestamp{1, -1};
  // Negative zero compares equal to zero, so the value is treated as default and only the
  // timestamp appears in the output.
  s.value = -0.0f;
  Buffer field;
  Timestamp::encode_field(2, 1, -1, field);
  EXPECT_EQ(encoded(s), field);
  // The length 0x0D is 13: two bytes for the seconds, one key byte and ten bytes for -1.
  EXPECT_EQ(field, bytes({0x12, 0x0D, 0x08, 0x01, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                          0x01}));
}

TEST(DataPacketWrite, UnsignedMetricNumbersTakeAtMostFiveBytes) {
  EventMetric e;
  e.label = 4294967295u;
  e.end_timestamp_ms = 0;
  // The largest label needs five bytes because it is widened without a sign; the int32 -1, with
  // the same 32 bits, would need ten.
  EXPECT_EQ(encoded(e), bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x28, 0x00}));
}

}  // namespace
}  // namespace velmora_protocol
