// The trailer's bytes: the worked example, the budgets, what a reader accepts and refuses, and where
// the AV1 form goes.
#include "webrtc/glue/packet_trailer.h"

#include <gtest/gtest.h>

#include "lumeric_log_capture.h"
#include "test_bytes.h"

namespace velmora_ffi {
namespace {

using velmora::testing::Concat;
using velmora::testing::Hex;
using velmora::testing::LumericLogCapture;
using velmora::testing::ToHex;

const std::vector<uint8_t> kMagic = {'V', 'X', 'T', 'S'};
std::vector<uint8_t> Text(std::string_view s) { return {s.begin(), s.end()}; }

TEST(PacketTrailerFormat, WorkedExampleByteForByteAndBack) {
  const std::vector<uint8_t> trailer = BuildTrailerPayload(258, 1, Text("abc"));
  const std::vector<uint8_t> expected =
      Concat({Hex("FE F7 FF FF FF FF FF FF FE FD  FD FB FF FF FF FE  FC FC 9E 9D 9C  E5"), kMagic});
  ASSERT_EQ(trailer.size(), 26u);
  EXPECT_EQ(ToHex(trailer), ToHex(expected));

  const auto read = ParseTrailer(trailer);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (PacketTrailerMetadata{258, 1, Text("abc")}));

  // Appended to a frame and taken off again.
  const std::vector<uint8_t> frame = Hex("00 00 00 01 65 88 84");
  const std::vector<uint8_t> sent = AppendTrailer(frame, *read, false);
  EXPECT_EQ(sent, Concat({frame, expected}));
  const ExtractedTrailer got = ExtractTrailer(sent, false);
  EXPECT_EQ(got.payload, frame);
  EXPECT_EQ(got.metadata, read);
}

TEST(PacketTrailerFormat, EntriesAreWrittenOnlyForPresentValues) {
  EXPECT_EQ(ToHex(BuildTrailerPayload(0, 7, {})), ToHex(Concat({Hex("FD FB FF FF FF F8 F4"), kMagic})));
  EXPECT_EQ(ToHex(BuildTrailerPayload(0x0102030405060708, 0, {})),
            ToHex(Concat({Hex("FE F7 FE FD FC FB FA F9 F8 F7 F0"), kMagic})));
  EXPECT_EQ(ToHex(BuildTrailerPayload(0, 0, Text("\x01"))), ToHex(Concat({Hex("FC FE FE F7"), kMagic})));
  // Nothing to carry: nothing at all, not even the magic, and the frame stays as it was.
  EXPECT_TRUE(BuildTrailerPayload(0, 0, {}).empty());
  const std::vector<uint8_t> frame = Hex("01 02 03");
  EXPECT_EQ(AppendTrailer(frame, {}, false), frame);
  EXPECT_EQ(AppendTrailer(frame, {}, true), frame);
}

TEST(PacketTrailerFormat, UserDataBudgets) {
  struct Case {
    uint64_t ts;
    uint32_t id;
    size_t user_data;
    size_t length;   // 0: no trailer
    int budget;      // the budget named by the warning; -1: no warning
  };
  const Case cases[] = {
      {0, 0, 248, 255, -1}, {0, 0, 249, 0, 248},   {0, 9, 242, 255, -1}, {0, 9, 243, 11, 242},
      {9, 0, 238, 255, -1}, {9, 0, 239, 15, 238},  {9, 9, 232, 255, -1}, {9, 9, 233, 21, 232},
      {9, 9, 0, 21, -1},    {0, 0, 1, 8, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ts " << c.ts << " id " << c.id << " user data " << c.user_data);
    LumericLogCapture log;
    const std::vector<uint8_t> data(c.user_data, 0x5A);
    const std::vector<uint8_t> trailer = BuildTrailerPayload(c.ts, c.id, data);
    EXPECT_EQ(trailer.size(), c.length);
    const auto warnings = log.Texts(lumeric::LS_WARNING);
    if (c.budget < 0) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], "BuildTrailerPayload dropping user_data: " + std::to_string(c.user_data) +
                                 " bytes exceeds remaining trailer budget (" + std::to_string(c.budget) +
                                 " bytes)");
    }
    if (c.length == 0) continue;
    const auto read = ParseTrailer(trailer);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->user_timestamp, c.ts);
    EXPECT_EQ(read->frame_id, c.id);
    EXPECT_EQ(read->user_data.size(), c.budget < 0 ? c.user_data : 0);
  }
}

// Trailers written by hand, as another client might write them.
TEST(PacketTrailerFormat, ReadingRules) {
  struct Case {
    const char* name;
    std::vector<uint8_t> entries;  // before the length byte
    std::optional<PacketTrailerMetadata> expected;
  };
  const std::vector<uint8_t> id7 = Hex("FD FB FF FF FF F8");
  const std::vector<uint8_t> id9 = Hex("FD FB FF FF FF F6");
  const Case cases[] = {
      {"frame id only", id7, PacketTrailerMetadata{0, 7, {}}},
      {"a repeated tag: the later value wins", Concat({id7, id9}), PacketTrailerMetadata{0, 9, {}}},
      {"user data of length 0 is valid", Hex("FC FF"), PacketTrailerMetadata{0, 0, {}}},
      {"an unknown tag is skipped", Concat({Hex("F0 FD 11 22"), id7}), PacketTrailerMetadata{0, 7, {}}},
      {"only unknown tags: not a trailer", Hex("F0 FD 11 22"), std::nullopt},
      {"a timestamp of 4 bytes is skipped, leaving nothing", Hex("FE FB 00 00 00 00"), std::nullopt},
      {"a frame id of 8 bytes is skipped", Concat({Hex("FD F7 00 00 00 00 00 00 00 00"), id9}),
       PacketTrailerMetadata{0, 9, {}}},
      {"no entries: not a trailer", {}, std::nullopt},
      {"an entry region of 1 byte: not a trailer", Hex("FD"), std::nullopt},
      {"an entry running past the region ends the walk", Concat({id7, Hex("FC F0 01")}),
       PacketTrailerMetadata{0, 7, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> trailer =
        Concat({c.entries, {static_cast<uint8_t>(~(c.entries.size() + 5))}, kMagic});
    EXPECT_EQ(ParseTrailer(trailer), c.expected);
    // At a frame's end: taken off exactly when it is valid.
    const std::vector<uint8_t> frame = Concat({Hex("AA BB"), trailer});
    const ExtractedTrailer got = ExtractTrailer(frame, false);
    EXPECT_EQ(got.metadata, c.expected);
    EXPECT_EQ(got.payload, c.expected ? Hex("AA BB") : frame);
  }
}

TEST(PacketTrailerFormat, FramesWithoutAValidTrailerPassUnchanged) {
  const std::vector<uint8_t> frames[] = {
      {},
      Text("VXTS"),                                       // 4 bytes
      Concat({Hex("FD FB FF FF FF F8 F4"), Text("VXTX")}),  // wrong magic
      Concat({Hex("01 02 FB"), kMagic}),                  // L = 4
      Concat({Hex("01 02 F0"), kMagic}),                  // L = 15, longer than the frame
      Concat({Hex("FA"), kMagic}),                        // L = 5: length byte and magic only
      Concat({Hex("FD FB FF FF FF F8 F3"), kMagic}),      // L = 12, longer than the frame
      Concat({Hex("00 FD FB FF FF FF F8 F3"), kMagic}),   // L = 12: no known entry in those bytes
  };
  for (const auto& f : frames) {
    SCOPED_TRACE(ToHex(f));
    const ExtractedTrailer got = ExtractTrailer(f, false);
    EXPECT_EQ(got.payload, f);
    EXPECT_FALSE(got.metadata);
  }
}

TEST(PacketTrailerFormat, Av1TrailerObu) {
  const std::vector<uint8_t> trailer = BuildTrailerPayload(0, 7, {});  // 11 bytes
  EXPECT_EQ(ToHex(BuildAv1TrailerObu(trailer)), ToHex(Concat({Hex("2A 0C 1F"), trailer})));
  // A payload of 128 bytes or more takes a two-byte size.
  const std::vector<uint8_t> big = BuildTrailerPayload(0, 0, std::vector<uint8_t>(248, 1));  // 255 bytes
  const std::vector<uint8_t> obu = BuildAv1TrailerObu(big);
  EXPECT_EQ(ToHex(std::span(obu).first(4)), "2A 80 02 1F");
  EXPECT_EQ(obu.size(), 259u);
}

TEST(PacketTrailerFormat, Av1Placement) {
  const PacketTrailerMetadata md{0, 7, {}};
  const std::vector<uint8_t> obu = BuildAv1TrailerObu(BuildTrailerPayload(0, 7, {}));
  const std::vector<uint8_t> td = Hex("12 00");
  const std::vector<uint8_t> seq = Hex("0A 03 00 00 00");
  const std::vector<uint8_t> frame = Hex("32 02 AA BB");
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    size_t point;
  };
  const Case cases[] = {
      {"key frame: behind the sequence header", Concat({td, seq, frame}), 7},
      {"delta frame: at the start", Concat({td, frame}), 0},
      {"two sequence headers: behind the second", Concat({td, seq, seq, frame}), 12},
      {"a sequence header without size field runs to the end", Concat({td, Hex("08 00 00")}), 5},
      {"forbidden bit: at the start", Concat({td, seq, Hex("8A 00")}), 0},
      {"a size past the end: at the start", Concat({td, seq, Hex("32 09 00")}), 0},
      {"an extension byte missing: at the start", Concat({td, seq, Hex("0E")}), 0},
      {"a size field longer than 8 bytes: at the start",
       Concat({td, seq, Hex("32 80 80 80 80 80 80 80 80 00")}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindAv1TrailerInsertPoint(c.in), c.point);
    const std::vector<uint8_t> out = AppendTrailer(c.in, md, true);
    std::vector<uint8_t> expected(c.in.begin(), c.in.begin() + static_cast<ptrdiff_t>(c.point));
    expected.insert(expected.end(), obu.begin(), obu.end());
    expected.insert(expected.end(), c.in.begin() + static_cast<ptrdiff_t>(c.point), c.in.end());
    EXPECT_EQ(ToHex(out), ToHex(expected));
  }
  EXPECT_EQ(AppendTrailer({}, md, true), obu);  // an empty frame becomes the OBU alone
}

TEST(PacketTrailerFormat, Av1Extraction) {
  const PacketTrailerMetadata md{5, 7, Text("x")};
  const std::vector<uint8_t> td = Hex("12 00");
  const std::vector<uint8_t> seq = Hex("0A 03 00 00 00");
  const std::vector<uint8_t> frame = Hex("32 02 AA BB");
  const std::vector<uint8_t> key = Concat({td, seq, frame});

  // What AppendTrailer wrote comes off whole.
  for (const auto& f : {key, Concat({td, frame}), std::vector<uint8_t>{}}) {
    const ExtractedTrailer got = ExtractTrailer(AppendTrailer(f, md, true), true);
    EXPECT_EQ(got.payload, f);
    EXPECT_EQ(got.metadata, md);
  }
  // A trailer appended at the end of an AV1 frame is not looked for.
  const std::vector<uint8_t> appended = AppendTrailer(key, md, false);
  EXPECT_FALSE(ExtractTrailer(appended, true).metadata);
  EXPECT_EQ(ExtractTrailer(appended, true).payload, appended);

  // A metadata OBU of type 31 that holds no valid trailer stays, and the walk goes on to a later one.
  const std::vector<uint8_t> bogus = Hex("2A 03 1F 01 02");
  const std::vector<uint8_t> real = BuildAv1TrailerObu(BuildTrailerPayload(5, 7, Text("x")));
  const ExtractedTrailer got = ExtractTrailer(Concat({td, bogus, seq, real, frame}), true);
  EXPECT_EQ(got.payload, Concat({td, bogus, seq, frame}));
  EXPECT_EQ(got.metadata, md);
  // Another metadata type is left alone.
  std::vector<uint8_t> other = real;
  other[2] = 0x04;
  EXPECT_FALSE(ExtractTrailer(Concat({td, other, frame}), true).metadata);
  // An OBU structure that cannot be walked: unchanged.
  const std::vector<uint8_t> broken = Concat({td, real, Hex("32 7F 00")});
  EXPECT_TRUE(ExtractTrailer(broken, true).metadata.has_value());  // found before the walk breaks
  const std::vector<uint8_t> broken_first = Concat({td, Hex("32 7F 00"), real});
  EXPECT_EQ(ExtractTrailer(broken_first, true).payload, broken_first);
  EXPECT_FALSE(ExtractTrailer(broken_first, true).metadata);
}

}  // namespace
}  // namespace velmora_ffi
