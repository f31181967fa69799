// Writing of the room, participant and track records.

#include <gtest/gtest.h>

#include "protocol/messages/records.h"
#include "test_bytes.h"

namespace velmora_protocol {
namespace {

using testing::bytes;
using testing::encoded;

TEST(RecordsWrite, ParticipantInfoWritesOnlySetFields) {
  ParticipantInfo p;
  p.sid = "A";
  p.state = 2;
  p.is_publisher = true;
  // Fields left at their defaults take no bytes, so three set fields give seven bytes in field
  // order.
  EXPECT_EQ(encoded(p), bytes({0x0A, 0x01, 0x41, 0x18, 0x02, 0x68, 0x01}));
}

TEST(RecordsWrite, TrackInfoPacksAudioFeaturesUnderATwoByteKey) {
  TrackInfo t;
  t.audio_features = {0, 1};
  EXPECT_EQ(encoded(t), bytes({0x9A, 0x01, 0x02, 0x00, 0x01}));
}

TEST(RecordsWrite, TrackInfoWritesAPresentEmptyVersion) {
  TrackInfo t;
  EXPECT_TRUE(encoded(t).empty());
  // Presence alone decides whether a nested record is written: an empty one costs its two-byte key
  // and a zero length.
  t.version = TimedVersion{};
  EXPECT_EQ(encoded(t), bytes({0x92, 0x01, 0x00}));
  t.version->ticks = -1;
  // Length 0x0B is 11: one key byte and ten varint bytes, because a negative 32-bit value is
  // sign-extended to 64 bits.
  EXPECT_EQ(encoded(t),
            bytes({0x92, 0x01, 0x0B, 0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
}

TEST(RecordsWrite, EncodingChoicesAlwaysWriteTheChosenKind) {
  DataTrackFrameEncoding e;
  EXPECT_TRUE(encoded(e).empty());
  // A plain zero would be skipped, but in a choice it has to be written, or the reader could not
  // tell which kind was set.
  e.value = data_track_frame_encoding::WellKnown{0};
  EXPECT_EQ(encoded(e), bytes({0x08, 0x00}));
  e.value = data_track_frame_encoding::Custom{""};
  EXPECT_EQ(encoded(e), bytes({0x12, 0x00}));

  DataTrackSchemaId id;
  id.encoding = DataTrackSchemaEncoding{data_track_schema_encoding::WellKnown{7}};
  EXPECT_EQ(encoded(id), bytes({0x12, 0x02, 0x08, 0x07}));
}

TEST(RecordsWrite, AttributesEntryWithEmptyValueWritesOnlyTheKey) {
  ParticipantInfo p;
  // An entry is a small record with key as field 1 and value as field 2, and its empty half is
  // omitted.
  p.attributes = {{"k", ""}};
  EXPECT_EQ(encoded(p), bytes({0x7A, 0x03, 0x0A, 0x01, 'k'}));
  p.attributes = {{"", "v"}};
  EXPECT_EQ(encoded(p), bytes({0x7A, 0x03, 0x12, 0x01, 'v'}));
}

TEST(RecordsWrite, PublishDataTrackResponseWithEmptyInfo) {
  PublishDataTrackResponse r;
  EXPECT_TRUE(encoded(r).empty());
  r.info = DataTrackInfo{};
  EXPECT_EQ(encoded(r), bytes({0x0A, 0x00}));
}

}  // namespace
}  // namespace velmora_protocol
