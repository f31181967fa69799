// The bytes of one data-track packet: the header layouts, the parse errors in their order, and round trips.
#include <gtest/gtest.h>

#include <vector>

#include "data/data_track/packet/packet.h"
#include "test_handle.h"

namespace velmora::data_track {
namespace {

using testing::handle;

SharedBytes bytes(std::vector<uint8_t> v) { return SharedBytes(std::move(v)); }

// The handle, sequence, frame number and timestamp are built from ten different byte values, so a
// swapped field or a reversed byte order shows up in the expected bytes.
DataTrackPacket packet(FrameMarker marker, Extensions ext, std::vector<uint8_t> payload) {
  return DataTrackPacket{DataTrackPacketHeader{marker, handle(0x1A2B), 0x0102, 0x0304, 0x05060708, ext},
                         bytes(std::move(payload))};
}

// The twelve different IV bytes and the key index make up the 13 bytes (0x0D) that the extension's
// length byte announces.
E2eeExt e2ee() {
  E2eeExt e;
  e.key_index = 0x07;
  for (int i = 0; i < 12; ++i) e.iv[i] = static_cast<uint8_t>(0xA0 + i);
  return e;
}

TEST(DataTrackPacket, BothExtensionsGiveTheFortyByteHeader) {
  auto out = serialize(packet(FrameMarker::Start, {e2ee(), 0x1112131415161718ull}, {0xEE, 0xFF}));
  // The first byte is the Start marker (0x10) plus the extension flag (0x04). The 16-bit indicator
  // after the twelve fixed bytes gives the block's length in 4-byte words, less one: 2 indicator
  // bytes, 15 for encryption and 10 for the user timestamp make 27, one zero pads them to 28, and
  // 28 / 4 - 1 = 6.
  std::vector<uint8_t> expected = {0x14, 0x00, 0x1A, 0x2B, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                   0x00, 0x06, 0x01, 0x0D, 0x07, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6,
                                   0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0x02, 0x08, 0x11, 0x12, 0x13, 0x14, 0x15,
                                   0x16, 0x17, 0x18, 0x00, 0xEE, 0xFF};
  EXPECT_EQ(out, expected);
  // The length depends on which extensions are present, not on their values: a timestamp of 1
  // still takes its full eight bytes.
  EXPECT_EQ(header_length({e2ee(), 1}), 40u);
}

TEST(DataTrackPacket, HeaderLengthsAndFlagsFollowTheExtensionsAndMarker) {
  struct Case {
    FrameMarker marker;
    Extensions ext;
    std::size_t header;
    uint8_t flags;
    std::vector<uint8_t> block;  // bytes 12.. up to the header's end
  };
  // The marker sits in bits 3 and 4: Inter 0x00, Final 0x08, Start 0x10, Single 0x18. With
  // encryption alone the block is 2 + 15 = 17 bytes, padded to 20, so the indicator is 4 and the
  // header 12 + 20 = 32.
  const std::vector<Case> cases = {
      {FrameMarker::Single, {}, 12, 0x18, {}},
      {FrameMarker::Inter, {}, 12, 0x00, {}},
      {FrameMarker::Final, {std::nullopt, 0x0102030405060708ull}, 24, 0x0C,
       {0x00, 0x02, 0x02, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}},
      {FrameMarker::Single, {e2ee(), std::nullopt}, 32, 0x1C,
       {0x00, 0x04, 0x01, 0x0D, 0x07, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0, 0, 0}},
      {FrameMarker::Inter, {e2ee(), 5}, 40, 0x04, {}},
  };
  for (const auto& c : cases) {
    auto out = serialize(packet(c.marker, c.ext, {0x55}));
    // Must stop the test on a wrong size, since the iterators below reach up to c.header.
    ASSERT_EQ(out.size(), c.header + 1);
    EXPECT_EQ(header_length(c.ext), c.header);
    EXPECT_EQ(out[0], c.flags);
    // An empty block skips the comparison: rows without extensions have no such bytes, and the
    // 40-byte layout is spelled out in the test above.
    if (!c.block.empty()) {
      EXPECT_EQ(std::vector<uint8_t>(out.begin() + 12, out.begin() + c.header), c.block);
    }
    EXPECT_EQ(out.back(), 0x55);
  }
}

TEST(DataTrackPacket, RoundTripKeepsEveryFieldAndSlicesThePayload) {
  for (auto marker : {FrameMarker::Start, FrameMarker::Inter, FrameMarker::Final, FrameMarker::Single}) {
    for (const Extensions& ext : {Extensions{}, Extensions{e2ee(), std::nullopt}, Extensions{std::nullopt, 99},
                                  Extensions{e2ee(), ~0ull}}) {
      auto original = packet(marker, ext, {1, 2, 3, 4, 5});
      // The buffer keeps a name because the parsed payload must turn out to be a slice of it, not
      // a copy.
      SharedBytes wire(serialize(original));
      auto parsed = deserialize(wire);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed.value().header, original.header);
      EXPECT_EQ(parsed.value().payload, original.payload);
      EXPECT_TRUE(parsed.value().payload.shares_buffer_with(wire));
    }
  }
}

TEST(DataTrackPacket, ParsesTheEdgesOfTheFormat) {
  // Twelve bytes, no extensions: an empty payload.
  auto empty = deserialize(bytes({0x18, 0, 0, 1, 0, 2, 0, 3, 0, 0, 0, 4}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty.value().payload.empty());
  EXPECT_EQ(empty.value().header.marker, FrameMarker::Single);
  EXPECT_EQ(empty.value().header.timestamp, 4u);

  // Bits 0-1 and the reserved byte are ignored.
  auto ignored = deserialize(bytes({0x13, 0xFF, 0, 1, 0, 2, 0, 3, 0, 0, 0, 4, 9}));
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored.value().header.marker, FrameMarker::Start);
  EXPECT_EQ(ignored.value().payload, bytes({9}));

  // An encryption extension of length 12 is skipped; a second user timestamp wins; padding pairs and a
  // last odd byte are passed over.
  std::vector<uint8_t> p = {0x04, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x0A,
                            0x01, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // tag 1, 12 bytes
                            0x02, 0x08, 0, 0, 0, 0, 0, 0, 0, 1,              // user timestamp 1
                            0x00, 0x00, 0x00, 0x00,                          // padding
                            0x07, 0x01, 0xFF,                                // unknown tag, one byte
                            0x02, 0x08, 0, 0, 0, 0, 0, 0, 0, 2,              // user timestamp 2
                            0x00,                                            // odd last byte
                            0xAB};
  // Guards the hand-counted bytes: indicator 0x000A means (10 + 1) * 4 = 44 bytes of block, two
  // for the indicator and 42 for extensions, so the payload begins at byte 56. A miscount would
  // shift the border between block and payload.
  ASSERT_EQ(p.size(), 12u + 2 + 42 + 1);
  auto skipped = deserialize(bytes(p));
  ASSERT_TRUE(skipped) << skipped.error().text();
  // The skipped extension's length byte still counts: it carries the parser over the twelve bytes
  // to the next tag.
  EXPECT_FALSE(skipped.value().header.extensions.e2ee);
  EXPECT_EQ(skipped.value().header.extensions.user_timestamp, 2u);
  EXPECT_EQ(skipped.value().payload, bytes({0xAB}));
}

TEST(DataTrackPacket, RefusesBadPacketsInTheCheckOrder) {
  struct Case {
    const char* what;
    std::vector<uint8_t> wire;
    DeserializeError::Kind kind;
    std::string text;
  };
  // Rows with two faults pin down which check runs first: the version is tested before the handle,
  // and the handle before the extension words. Indicator 2 asks for 12 bytes of block, so the
  // packet would need 24 and has 23. Indicator 0 gives a 4-byte block, which tag 9 and its length
  // byte already fill, leaving no room for the one byte announced.
  const std::vector<Case> cases = {
      {"11 bytes", {0x18, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, DeserializeError::Kind::TooShort,
       "too short to contain a valid header"},
      {"version 1 before a zero handle", {0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       DeserializeError::Kind::UnsupportedVersion, "unsupported version 1"},
      {"version 7", {0xE0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, DeserializeError::Kind::UnsupportedVersion,
       "unsupported version 7"},
      {"handle 0 before missing extension words", {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       DeserializeError::Kind::InvalidHandle, "invalid track handle: 0x0 is reserved"},
      {"flag 0x04 with 12 bytes", {0x04, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, DeserializeError::Kind::MissingExtWords,
       "extension word indicator is missing"},
      {"indicator 2 with 9 bytes after it", {0x04, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       DeserializeError::Kind::HeaderOverrun, "header exceeds total packet length"},
      {"encryption length 13 with 5 bytes left",
       {0x04, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0x0D, 0, 0, 0, 0}, DeserializeError::Kind::MalformedExt,
       "extension with tag 1 is malformed"},
      {"unknown tag running past the block", {0x04, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09, 0x01},
       DeserializeError::Kind::MalformedExt, "extension with tag 9 is malformed"},
  };
  for (const auto& c : cases) {
    auto parsed = deserialize(bytes(c.wire));
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_EQ(parsed.error().kind, c.kind) << c.what;
    EXPECT_EQ(parsed.error().text(), c.text) << c.what;
  }
}

}  // namespace
}  // namespace velmora::data_track
