// The writer's primitives and general rules: varint sizes, keys, sign extension, omission of
// defaults, packed lists, maps and floats.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "protocol/messages/data_packet.h"
#include "protocol/messages/signal_request.h"
#include "protocol/wire/encode.h"
#include "test_bytes.h"

namespace velmora_protocol {
namespace {

using testing::bytes;
using testing::encoded;

TEST(WireWrite, VarintSizeMatchesTheBytesWrittenAtEveryBoundary) {
  for (int bits = 0; bits <= 64; ++bits) {
    // Tries the smallest and the largest value of each bit length: 3 bits give 4 and 7. Lengths 0
    // and 64 are set apart because a shift by -1 or by 64 is undefined.
    for (uint64_t v : {bits == 0 ? 0 : (uint64_t{1} << (bits - 1)),
                       bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1}) {
      Buffer out;
      encode_varint(v, out);
      EXPECT_EQ(varint_size(v), out.size()) << v;
      // Seven bits go into a byte, rounded up: 128 has 8 bits, so (8 + 6) / 7 = 2. Zero is set
      // apart because __builtin_clzll(0) is undefined.
      EXPECT_EQ(out.size(), v == 0 ? 1 : (64 - __builtin_clzll(v) + 6) / 7);
    }
  }
  Buffer out;
  encode_varint(4294967295u, out);
  EXPECT_EQ(out, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
}

TEST(WireWrite, KeysTakeOneByteUpToField15AndTwoFrom16) {
  struct Row {
    uint32_t number;
    WireType type;
    std::vector<uint8_t> expected;
  };
  // A key is number * 8 + wire type as a varint: field 15 gives 15 * 8 + 2 = 0x7A, field 16 gives
  // 130, which needs the two bytes 0x82 0x01.
  const Row rows[] = {
      {4, WireType::LengthDelimited, bytes({0x22})},
      {14, WireType::Varint, bytes({0x70})},
      {15, WireType::LengthDelimited, bytes({0x7A})},
      {16, WireType::LengthDelimited, bytes({0x82, 0x01})},
      {17, WireType::LengthDelimited, bytes({0x8A, 0x01})},
      {23, WireType::LengthDelimited, bytes({0xBA, 0x01})},
      {16, WireType::Varint, bytes({0x80, 0x01})},
  };
  for (const Row& row : rows) {
    Buffer out;
    encode_key(row.number, row.type, out);
    EXPECT_EQ(out, row.expected) << row.number;
  }
}

TEST(WireWrite, NegativeInt32AndEnumerationsTakeTenBytes) {
  VideoLayer layer;
  layer.quality = -1;
  layer.spatial_layer = -1;
  // The sign is extended to 64 bits before writing: nine groups of seven ones and a last byte with
  // the one bit left.
  const auto minus_one = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  auto expected = bytes({0x08});
  expected.insert(expected.end(), minus_one.begin(), minus_one.end());
  expected.push_back(0x30);
  expected.insert(expected.end(), minus_one.begin(), minus_one.end());
  EXPECT_EQ(encoded(layer), expected);

  VideoLayer wide;
  // An unsigned field with the same 32 bits set is not extended and takes five bytes.
  wide.width = 4294967295u;
  EXPECT_EQ(encoded(wide), bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
}

TEST(WireWrite, DefaultRecordIsEmptyAtTopLevelAndKeyPlusZeroWhenNested) {
  EXPECT_TRUE(encoded(TrackInfo{}).empty());
  EXPECT_TRUE(encode_to_vec(TrackInfo{}).empty());
  TrackPublishedResponse r;
  r.track = TrackInfo{};
  // A nested record that is present keeps its key and a length of 0, so a reader can tell it from
  // an absent one.
  EXPECT_EQ(encoded(r), bytes({0x12, 0x00}));
}

TEST(WireWrite, SequencesWriteEveryElementAndNothingWhenEmpty) {
  UpdateSubscription s;
  EXPECT_TRUE(encoded(s).empty());
  s.track_sids = {""};
  EXPECT_EQ(encoded(s), bytes({0x0A, 0x00}));
  UpdateLocalAudioTrack a;
  a.features = {0, 1};
  // The numbers are packed behind one key and one length, and the 0 is written too, since defaults
  // are left out only for single fields.
  EXPECT_EQ(encoded(a), bytes({0x12, 0x02, 0x00, 0x01}));
  a.features = {-1};
  EXPECT_EQ(encoded(a).size(), 1u + 1u + 10u);
}

TEST(WireWrite, FloatsLeaveOutZeroAndNegativeZeroButWriteNaN) {
  SpeakerInfo s;
  // Negative zero compares equal to zero although its sign bit is set.
  s.level = -0.0f;
  EXPECT_TRUE(encoded(s).empty());
  s.level = std::numeric_limits<float>::quiet_NaN();
  // The bit pattern of a quiet NaN is left to the platform, so the expected bytes come from the
  // value itself, lowest byte first.
  uint32_t bits;
  std::memcpy(&bits, &s.level, 4);
  EXPECT_EQ(encoded(s), bytes({0x15, static_cast<int>(bits & 0xFF), static_cast<int>((bits >> 8) & 0xFF),
                               static_cast<int>((bits >> 16) & 0xFF), static_cast<int>(bits >> 24)}));
  s.level = 1.0f;
  EXPECT_EQ(encoded(s), bytes({0x15, 0x00, 0x00, 0x80, 0x3F}));
}

TEST(WireWrite, MapsWriteOneEntryPerItemInEitherOrder) {
  SessionDescription d;
  d.mid_to_track_id = {{"0", "a"}, {"1", "b"}};
  const auto e0 = bytes({0x22, 0x06, 0x0A, 0x01, '0', 0x12, 0x01, 'a'});
  const auto e1 = bytes({0x22, 0x06, 0x0A, 0x01, '1', 0x12, 0x01, 'b'});
  const auto out = encoded(d);
  // The order in which the map is walked is not fixed, so both are accepted.
  EXPECT_TRUE(out == testing::concat({e0, e1}) || out == testing::concat({e1, e0}));
}

}  // namespace
}  // namespace velmora_protocol
