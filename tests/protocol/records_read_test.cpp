// Reading of the room, participant and track records and of the requests the service echoes.

#include <gtest/gtest.h>

#include "protocol/messages/records.h"
#include "protocol/messages/signal_request.h"
#include "test_bytes.h"

namespace velmora_protocol {
namespace {

using testing::bytes;

// Reads `content` as one length-delimited occurrence of M held by a top-level message.
template <class M>
DecodeStatus read_into(M& m, const std::vector<uint8_t>& content) {
  // merge reads a length-delimited occurrence, so the content needs its length in front as a
  // varint; the tests then list only the content bytes.
  Buffer framed;
  encode_varint(content.size(), framed);
  framed.insert(framed.end(), content.begin(), content.end());
  DecodeInput in(framed.data(), framed.size());
  return m.merge(WireType::LengthDelimited, in, kTopLevelBudget);
}

template <class M>
M read(const std::vector<uint8_t>& content) {
  M m;
  DecodeStatus s = read_into(m, content);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns M.
  EXPECT_TRUE(s.ok()) << s.error().to_string();
  return m;
}

template <class M>
std::string failure(const std::vector<uint8_t>& content) {
  M m;
  DecodeStatus s = read_into(m, content);
  // Success gives "ok", so a test that expects an error fails with a readable difference.
  return s.ok() ? "ok" : s.error().to_string();
}

TEST(RecordsRead, ParticipantAndTrackExamples) {
  // A key is field number * 8 + wire type: 0x0A is field 1, length-delimited, 0x18 is field 3 as
  // varint, 0x68 is field 13 as varint.
  const auto p = read<ParticipantInfo>(bytes({0x0A, 0x01, 0x41, 0x18, 0x02, 0x68, 0x01}));
  EXPECT_EQ(p.sid, "A");
  EXPECT_EQ(p.state, 2);
  EXPECT_TRUE(p.is_publisher);
  // Key 0x9A 0x01 is 154 = 19 * 8 + 2, followed by two packed bytes holding 0 and 1.
  EXPECT_EQ(read<TrackInfo>(bytes({0x9A, 0x01, 0x02, 0x00, 0x01})).audio_features,
            (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(read<ParticipantInfo>(bytes({0x38, 0x01, 0x42, 0x00, 0x18, 0x09})).state, 9);  // 7, 8 skipped
  EXPECT_EQ(read<Room>(bytes({0x60, 0x05, 0x0A, 0x01, 'r'})).sid, "r");                    // 12 skipped

  // The five-byte varint is 2^32 + 1, and width keeps its low 32 bits, 1. For the bool, any
  // non-zero varint such as 2 reads as true.
  const auto wide = read<TrackInfo>(bytes({0x28, 0x81, 0x80, 0x80, 0x80, 0x10, 0x20, 0x02}));
  EXPECT_EQ(wide.width, 1u);
  EXPECT_TRUE(wide.muted);

  // A 32-bit -1 is accepted both as five bytes (2^32 - 1) and sign-extended to ten bytes.
  // unix_micro needs all ten to become -1.
  const auto ticks5 = read<TimedVersion>(bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
  const auto ticks10 =
      read<TimedVersion>(bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,
                                0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  EXPECT_EQ(ticks5.ticks, -1);
  EXPECT_EQ(ticks10.ticks, -1);
  EXPECT_EQ(ticks10.unix_micro, -1);
}

TEST(RecordsRead, OptionalRecordsMergeAndSequencesAppend) {
  EXPECT_FALSE(read<TrackInfo>({}).version.has_value());
  // Zero-length content still makes the record present, with default fields.
  const auto t = read<TrackInfo>(bytes({0x92, 0x01, 0x00}));
  ASSERT_TRUE(t.version.has_value());
  EXPECT_EQ(t.version->ticks, 0);

  const auto p =
      read<ParticipantInfo>(bytes({0x5A, 0x02, 0x10, 0x01, 0x5A, 0x02, 0x38, 0x01,    // permission twice
                                   0x92, 0x01, 0x02, 0x01, 0x02, 0x90, 0x01, 0x00,    // kind_details
                                   0x7A, 0x06, 0x0A, 0x01, 'k',  0x12, 0x01, 'a',     // attributes k=a
                                   0x7A, 0x06, 0x0A, 0x01, 'k',  0x12, 0x01, 'b'}));  // then k=b
  ASSERT_TRUE(p.permission.has_value());
  EXPECT_TRUE(p.permission->can_publish);
  EXPECT_TRUE(p.permission->hidden);
  EXPECT_EQ(p.kind_details, (std::vector<int32_t>{1, 2, 0}));
  EXPECT_EQ(p.attributes.at("k"), "b");

  EXPECT_FALSE(read<TrackPublishedResponse>({}).track.has_value());
  EXPECT_FALSE(read<PublishDataTrackResponse>({}).info.has_value());
}

TEST(RecordsRead, ChoiceTakesTheLastKind) {
  // Field 1 sets the first kind, then field 2 arrives and replaces it.
  const auto e = read<DataTrackFrameEncoding>(bytes({0x08, 0x01, 0x12, 0x01, 'x'}));
  const auto* custom = std::get_if<data_track_frame_encoding::Custom>(&e.value);
  ASSERT_NE(custom, nullptr);
  EXPECT_EQ(custom->value, "x");
}

TEST(RecordsRead, FailuresNameTheRecordAndField) {
  // 0x12 is field 2 with wire type 2, while type is a varint. The message carries the table's
  // name, r# included.
  EXPECT_EQ(failure<TrackInfo>(bytes({0x12, 0x00})),
            "failed to decode Protobuf message: TrackInfo.r#type: invalid wire type: LengthDelimited "
            "(expected Varint)");
  // A track whose announced length ends inside its sid, with more input behind it.
  ParticipantInfo p;
  // The track announces 2 bytes, yet its sid claims 5. All five are in the input, so the bound
  // that breaks is the track's own length; the failed track must not be left in the list.
  EXPECT_FALSE(read_into(p, bytes({0x22, 0x02, 0x0A, 0x05, 'a', 'b', 'c', 'd', 'e'})).ok());
  EXPECT_TRUE(p.tracks.empty());
  EXPECT_EQ(failure<ParticipantInfo>(bytes({0x22, 0x02, 0x0A, 0x05, 'a', 'b', 'c', 'd', 'e'})),
            "failed to decode Protobuf message: ParticipantInfo.tracks: delimited length exceeded");
  // Here the input itself ends before the sid does, so the error is an underflow, and the path
  // lists the inner field before the outer one.
  EXPECT_EQ(failure<ParticipantInfo>(bytes({0x22, 0x03, 0x0A, 0x05, 'a'})),
            "failed to decode Protobuf message: TrackInfo.sid: ParticipantInfo.tracks: buffer underflow");
}

TEST(RequestsRead, EchoedRequestsUseTheirTableNames) {
  EXPECT_EQ(failure<TrickleRequest>(bytes({0x1A, 0x00})),
            "failed to decode Protobuf message: TrickleRequest.r#final: invalid wire type: LengthDelimited "
            "(expected "
            "Varint)");
  EXPECT_EQ(
      failure<SessionDescription>(bytes({0x08, 0x00})),
      "failed to decode Protobuf message: SessionDescription.r#type: invalid wire type: Varint (expected "
      "LengthDelimited)");
  // Key 0x88 0x01 is 136 = 17 * 8 + 0, an unpacked varint that still lands in the repeated
  // audio_features.
  const auto add = read<AddTrackRequest>(bytes({0x52, 0x04, 0x1A, 0x00, 0x0A, 0x00, 0x88, 0x01, 0x02}));
  ASSERT_EQ(add.simulcast_codecs.size(), 1u);  // field 3 of SimulcastCodec skipped
  EXPECT_EQ(add.audio_features, (std::vector<int32_t>{2}));
  // Nested lengths: regions (field 4) takes 4 bytes, its one region 2 bytes, and 0x18 0x07 inside
  // sets distance.
  const auto leave = read<LeaveRequest>(bytes({0x22, 0x04, 0x0A, 0x02, 0x18, 0x07}));
  ASSERT_TRUE(leave.regions.has_value());
  ASSERT_EQ(leave.regions->regions.size(), 1u);
  EXPECT_EQ(leave.regions->regions[0].distance, 7);
}

}  // namespace
}  // namespace velmora_protocol
