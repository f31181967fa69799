// The wire reader's primitives, driven through a small pair of records written the way every
// message reader is written, so the context chain and the nesting budget are seen end to end.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/wire/decode.h"

namespace velmora_protocol {
namespace {

// Takes ints so that values above 0x7F can be listed without a narrowing error, and appends byte
// by byte so that embedded zeros are kept.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out.push_back(static_cast<char>(b));
  return out;
}

// One field for each kind of reader. Only stamp can tell an absent value from a zero one; the
// other scalars simply keep their defaults.
struct Inner {
  std::string name;                          // 1
  std::int32_t count = 0;                    // 2
  bool flag = false;                         // 3
  std::vector<std::int32_t> kinds;           // 4
  std::map<std::string, std::string> attrs;  // 5
  float score = 0;                           // 6
  std::string blob;                          // 7 (bytes)
  std::uint32_t width = 0;                   // 8
  std::optional<std::int64_t> stamp;         // 9
  std::vector<std::string> urls;             // 10
};

// Merges into whatever the record already holds, without clearing it first. The callback runs once
// per field and must consume that field's value entirely, or the next key would be read from the
// wrong place. Each reader's error gets the record and field name through context(), and b is the
// nesting budget left for anything that nests further.
DecodeStatus merge_inner(WireType wire_type, Inner& inner, DecodeInput& input, int budget) {
  return merge_delimited(wire_type, input, budget, [&](WireType type, std::uint32_t number, DecodeInput& in, int b) {
    switch (number) {
      case 1: return merge_string(type, inner.name, in).context("Inner", "name");
      case 2: return merge_int32(type, inner.count, in).context("Inner", "count");
      case 3: return merge_bool(type, inner.flag, in).context("Inner", "flag");
      // Accepts both a packed run and a single unpacked varint, appending in either case.
      case 4: return merge_packed_varints(type, inner.kinds, in).context("Inner", "kinds");
      case 5: return merge_string_map(type, inner.attrs, in, b).context("Inner", "attrs");
      case 6: return merge_float(type, inner.score, in).context("Inner", "score");
      case 7: return merge_bytes(type, inner.blob, in).context("Inner", "blob");
      case 8: return merge_uint32(type, inner.width, in).context("Inner", "width");
      // The value reader is passed in, so the optional becomes set even when the number read is 0.
      case 9: return merge_optional(type, inner.stamp, in, merge_int64).context("Inner", "stamp");
      case 10: return merge_repeated_string(type, inner.urls, in).context("Inner", "urls");
      // Unknown fields are skipped rather than refused. No context is added, so errors met while
      // skipping name only the records around them.
      default: return skip_field(type, number, in, b);
    }
  });
}

struct Outer {
  std::optional<Inner> inner;  // 1
  std::vector<Inner> items;    // 2
};

// Decodes a whole input the way a message reader does: a singular record merges across its
// occurrences, while a repeated one yields a new element each time. The partly filled record is
// dropped on failure and only the error is handed back.
DecodeResult<Outer> decode_outer(std::string_view data) {
  Outer outer;
  DecodeInput input(data);
  DecodeStatus status = decode_top_level(input, [&](WireType type, std::uint32_t number, DecodeInput& in, int b) {
    switch (number) {
      case 1:
        // Created only once, so a second occurrence adds to the first instead of replacing it.
        if (!outer.inner) outer.inner.emplace();
        return merge_inner(type, *outer.inner, in, b).context("Outer", "inner");
      case 2: {
        // A fresh record per occurrence keeps elements independent, and it joins the list only
        // after it has been read completely.
        Inner fresh;
        DecodeStatus s = merge_inner(type, fresh, in, b);
        if (s.ok()) outer.items.push_back(std::move(fresh));
        // The status is moved from here, so the ok() check has to come before this line.
        return std::move(s).context("Outer", "items");
      }
      default: return skip_field(type, number, in, b);
    }
  });
  if (!status.ok()) return DecodeResult<Outer>::failure(std::move(status).take_error());
  return DecodeResult<Outer>::success(std::move(outer));
}

// Folds success and failure into one string, which lets the tables below compare both in the same
// way.
std::string error_text(std::string_view data) {
  auto result = decode_outer(data);
  return result.ok() ? "ok" : result.error().to_string();
}

// A record 1 whose body is `body`.
std::string inner(const std::string& body) {
  std::string out = bytes({0x0A});
  // Writes the length as a varint, seven low bits first. A 198-byte body gives 0xC6 (70 with the
  // continuation bit) and then 0x01, since 198 = 70 + 1 × 128.
  for (std::size_t n = body.size(); ; n >>= 7) {
    if (n < 0x80) {
      out.push_back(static_cast<char>(n));
      break;
    }
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
  }
  return out + body;
}

TEST(DecodeVarint, Table) {
  struct Case {
    std::string input;
    std::optional<std::uint64_t> value;  // nullopt: "invalid varint"
    std::size_t consumed;
  };
  // Nine bytes carry 63 bits, so the tenth may add only the top one: 0x01 there completes 2^64 -
  // 1, while 0x02 would need a 65th bit and a continuation bit would ask for an eleventh byte. In
  // the ordinary case 0xAC 0x02 is 44 + 2 × 128 = 300.
  const std::vector<Case> cases = {
      {bytes({0x00}), 0, 1},
      {bytes({0x80, 0x00}), 0, 2},  // redundant continuation is accepted
      {bytes({0xAC, 0x02}), 300, 2},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), 18446744073709551615ull, 10},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), std::nullopt, 0},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00}), std::nullopt, 0},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), std::nullopt, 0},
      {bytes({0x80}), std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    DecodeInput input(c.input);
    // A non-zero start value proves that the reader really stores the zeros of the first two rows.
    std::uint64_t value = 7;
    DecodeStatus status = decode_varint(input, value);
    if (c.value) {
      ASSERT_TRUE(status.ok()) << testing::PrintToString(c.input);
      EXPECT_EQ(value, *c.value);
      // Consumption is compared only on success; the zeros in the failing rows are placeholders.
      EXPECT_EQ(c.input.size() - input.remaining(), c.consumed);
    } else {
      ASSERT_FALSE(status.ok()) << testing::PrintToString(c.input);
      EXPECT_EQ(status.error().to_string(), "failed to decode Protobuf message: invalid varint");
    }
  }
}

TEST(DecodeTopLevel, KeyAndSkipErrors) {
  // A key is the field number times 8 plus the wire type, so 0x3A is field 7, length-delimited.
  // Field 7 is unknown to Outer and exercises skipping, whose errors carry no field name; only the
  // last row reaches a known field and gets one. The five-byte key is 16 × 2^28 = 2^32, one more
  // than 32 bits hold.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "ok"},
      {bytes({0x38}), "invalid varint"},                                  // field 7, no value
      {bytes({0x00}), "invalid tag value: 0"},
      {bytes({0x0E}), "invalid wire type value: 6"},
      {bytes({0x0F}), "invalid wire type value: 7"},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x10}), "invalid key value: 4294967296"},
      {bytes({0x3C}), "unexpected end group tag"},                        // end group with none open
      {bytes({0x3B, 0x08, 0x01, 0x3C}), "ok"},                            // group 7 holding a varint
      {bytes({0x3B, 0x08, 0x01, 0x44}), "unexpected end group tag"},      // closed by group 8
      {bytes({0x3B, 0x08, 0x01}), "invalid varint"},                      // never closed
      {bytes({0x39, 1, 2, 3, 4, 5, 6, 7, 8}), "ok"},                      // 64-bit field 7
      {bytes({0x39, 1, 2, 3, 4, 5, 6, 7}), "buffer underflow"},
      {bytes({0x3D, 1, 2, 3, 4}), "ok"},                                  // 32-bit field 7
      {bytes({0x3D, 1, 2, 3}), "buffer underflow"},
      {bytes({0x3A, 0x02, 0x41, 0x42}), "ok"},                            // length-delimited field 7
      {bytes({0x3A, 0x03, 0x41, 0x42}), "buffer underflow"},
      {bytes({0x3A, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), "buffer underflow"},  // huge length, nothing reserved
      {bytes({0x08}), "Outer.inner: invalid wire type: Varint (expected LengthDelimited)"},
  };
  for (const auto& [input, expected] : cases) {
    std::string want = expected == "ok" ? "ok" : "failed to decode Protobuf message: " + expected;
    EXPECT_EQ(error_text(input), want) << testing::PrintToString(input);
  }
}

TEST(DecodeTopLevel, GroupNestingBudget) {
  // A group at the top level may hold groups nested 99 further levels deep; one more level fails.
  auto nested = [](int groups, bool with_field) {
    std::string data;
    for (int i = 0; i < groups; ++i) data += bytes({0x7B});  // start group, field 15
    if (with_field) data += bytes({0x78, 0x01});
    for (int i = 0; i < groups; ++i) data += bytes({0x7C});
    return data;
  };
  // Whatever stands inside a group is one level deeper than the group. A hundred empty groups
  // therefore just fit, as do 99 around a varint, but a varint inside the hundredth goes one level
  // too far.
  EXPECT_EQ(error_text(nested(100, false)), "ok");
  EXPECT_EQ(error_text(nested(99, true)), "ok");
  EXPECT_EQ(error_text(nested(100, true)), "failed to decode Protobuf message: recursion limit reached");
  // Inside a nested record the same group depth costs one more level.
  EXPECT_EQ(error_text(inner(nested(98, true))), "ok");
  EXPECT_EQ(error_text(inner(nested(99, true))), "failed to decode Protobuf message: Outer.inner: recursion limit reached");
  // The record has already used one level, so a hundred groups fail here even when the innermost
  // is empty.
  EXPECT_EQ(error_text(inner(nested(100, false))),
            "failed to decode Protobuf message: Outer.inner: recursion limit reached");
}

TEST(DecodeFields, Values) {
  const std::string data =
      inner(bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}) +  // count -1
            bytes({0x18, 0x02}) +                                                          // flag 2
            bytes({0x40, 0x81, 0x80, 0x80, 0x80, 0x10}) +                                  // width 2^32 + 1
            bytes({0x22, 0x02, 0x01, 0x02, 0x20, 0x00}) +                                  // packed [1,2], then 0
            bytes({0x35, 0x00, 0x00, 0x80, 0x3F}) +                                        // score 1.0
            bytes({0x3A, 0x02, 0xFF, 0x00}) +                                              // bytes not UTF-8
            bytes({0x48, 0x00}) +                                                          // stamp present, 0
            bytes({0x0A, 0x01, 0x61, 0x0A, 0x01, 0x62}) +                                  // name "a" then "b"
            bytes({0x52, 0x01, 0x78, 0x52, 0x01, 0x79, 0x52, 0x00}) +                      // urls x, y, ""
            bytes({0x60, 0x05}));                                                          // unknown 12
  auto result = decode_outer(data);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  const Inner& in = *result.value().inner;
  // The ten bytes spell 2^64 - 1, and its low 32 bits read as a signed number give -1.
  EXPECT_EQ(in.count, -1);
  // Any non-zero varint counts as true.
  EXPECT_TRUE(in.flag);
  // Varints wider than the field are cut to their low 32 bits, not rejected: 2^32 + 1 becomes 1.
  EXPECT_EQ(in.width, 1u);
  // The packed run and the single value that follows it end up in one list, in wire order.
  EXPECT_EQ(in.kinds, (std::vector<std::int32_t>{1, 2, 0}));
  // The four bytes are little-endian: 0x3F800000 is 1.0.
  EXPECT_EQ(in.score, 1.0f);
  // Bytes fields skip the UTF-8 check that text fields get.
  EXPECT_EQ(in.blob, bytes({0xFF, 0x00}));
  EXPECT_EQ(in.stamp, std::optional<std::int64_t>(0));
  // For a singular text field the last occurrence replaces the earlier one.
  EXPECT_EQ(in.name, "b");
  EXPECT_EQ(in.urls, (std::vector<std::string>{"x", "y", ""}));
}

TEST(DecodeFields, OptionalRecordMergesAndSequenceAppends) {
  // The first record 1 sets the name and kind 1; the second adds kind 2 and the flag without
  // naming itself. Two entries of field 2 follow, one with count 5 and one empty.
  const std::string data = inner(bytes({0x0A, 0x01, 0x61, 0x20, 0x01})) + inner(bytes({0x20, 0x02, 0x18, 0x01})) +
                           bytes({0x12, 0x02, 0x10, 0x05}) + bytes({0x12, 0x00});
  auto result = decode_outer(data);
  ASSERT_TRUE(result.ok());
  const Outer& outer = result.value();
  EXPECT_EQ(outer.inner->name, "a");  // set only in the first occurrence, kept
  EXPECT_EQ(outer.inner->kinds, (std::vector<std::int32_t>{1, 2}));
  EXPECT_TRUE(outer.inner->flag);
  ASSERT_EQ(outer.items.size(), 2u);
  EXPECT_EQ(outer.items[0].count, 5);
  // An empty record is still an element, with its fields at their defaults.
  EXPECT_EQ(outer.items[1].count, 0);
  // Empty input is a valid message in which nothing was present.
  EXPECT_FALSE(decode_outer("").value().inner.has_value());
}

TEST(DecodeFields, MapEntries) {
  // The length is written as a single byte, so a body must stay below 128 bytes.
  auto entry = [](const std::string& body) { return bytes({0x2A, static_cast<int>(body.size())}) + body; };
  const std::string data = inner(entry(bytes({0x0A, 0x01, 0x6B, 0x12, 0x01, 0x31})) +  // k -> 1
                                 entry(bytes({0x0A, 0x01, 0x6B, 0x12, 0x01, 0x32})) +  // k -> 2
                                 entry(bytes({0x0A, 0x01, 0x6A})) +                    // j -> ""
                                 entry(bytes({0x12, 0x01, 0x76, 0x18, 0x01})));        // "" -> v
  auto result = decode_outer(data);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  // A repeated key takes the later value, a missing key or value becomes the empty string, and the
  // unknown field 3 inside the last entry is skipped.
  EXPECT_EQ(result.value().inner->attrs,
            (std::map<std::string, std::string>{{"k", "2"}, {"j", ""}, {"", "v"}}));
  // Names are listed from the innermost outwards, because each level appends its own as the error
  // passes up.
  EXPECT_EQ(error_text(inner(bytes({0x28, 0x01}))),
            "failed to decode Protobuf message: Inner.attrs: Outer.inner: invalid wire type: Varint (expected "
            "LengthDelimited)");
  // The entry adds no name of its own, so a bad value is reported under the map's field.
  EXPECT_EQ(error_text(inner(entry(bytes({0x12, 0x01, 0xFF})))),
            "failed to decode Protobuf message: Inner.attrs: Outer.inner: invalid string value: data is not UTF-8 "
            "encoded");
}

TEST(DecodeFields, Errors) {
  const std::string prefix = "failed to decode Protobuf message: ";
  // The message tells which limit was hit. Running past the end of the whole input is an
  // underflow, reported by the reader that ran short; running past a record or packed run while
  // input remains is a length overrun, noticed when that run is closed. A record's length is
  // checked before its fields: in the row declaring 5 bytes with only 2 left, the wrongly typed
  // name is never looked at.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // A text longer than what is left of the whole input.
      {inner(bytes({0x0A, 0x05, 0x61})), "Inner.name: Outer.inner: buffer underflow"},
      {inner(bytes({0x0A, 0x02, 0xC3, 0x28})), "Inner.name: Outer.inner: invalid string value: data is not UTF-8 encoded"},
      {inner(bytes({0x08, 0x01})), "Inner.name: Outer.inner: invalid wire type: Varint (expected LengthDelimited)"},
      {inner(bytes({0x12, 0x00})), "Inner.count: Outer.inner: invalid wire type: LengthDelimited (expected Varint)"},
      {inner(bytes({0x31, 1, 2, 3, 4, 5, 6, 7, 8})), "Inner.score: Outer.inner: invalid wire type: SixtyFourBit (expected ThirtyTwoBit)"},
      {inner(bytes({0x25, 0, 0, 0, 0})), "Inner.kinds: Outer.inner: invalid wire type: ThirtyTwoBit (expected Varint)"},
      // The record says 2 bytes, its text field 5: the overrun is noticed when the record closes.
      {bytes({0x0A, 0x02, 0x0A, 0x05, 0x61, 0x62, 0x63, 0x64, 0x65}), "Outer.inner: delimited length exceeded"},
      {bytes({0x0A, 0x03, 0x35, 0x00, 0x00}), "Inner.score: Outer.inner: buffer underflow"},
      // A packed run whose last varint crosses the run's end.
      {inner(bytes({0x22, 0x01, 0x81, 0x01})), "Inner.kinds: Outer.inner: delimited length exceeded"},
      {bytes({0x0A, 0x05, 0x08, 0x01}), "Outer.inner: buffer underflow"},
      {bytes({0x12, 0x02, 0x10, 0x01, 0x12, 0x01, 0x0E}), "Outer.items: invalid wire type value: 6"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(error_text(input), prefix + expected) << testing::PrintToString(input);
  }
}

TEST(DecodeFields, FailedTextIsLeftEmpty) {
  Inner in;
  in.name = "old";
  // Starts at the length, as merge_string is called after the key has been read. The two bytes
  // that follow are not UTF-8.
  const std::string data = bytes({0x02, 0xFF, 0xFE});
  DecodeInput input(data);
  EXPECT_FALSE(merge_string(WireType::LengthDelimited, in.name, input).ok());
  // Neither the old text nor the rejected bytes may remain, so the string never holds invalid
  // UTF-8 after a failure.
  EXPECT_EQ(in.name, "");
}

TEST(Utf8, StrictForms) {
  // The rejected rows sit just outside the permitted forms: 0xC0 0x80 spells U+0000 in two bytes,
  // 0xED 0xA0 0x80 is U+D800, and 0xF4 0x90 0x80 0x80 is U+110000, one past the last code point.
  // The final two are a continuation byte with no lead and a five-byte form.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"plain", true},
      {bytes({0xC3, 0xA9}), true},                // é
      {bytes({0xE2, 0x82, 0xAC}), true},          // €
      {bytes({0xF0, 0x9F, 0x98, 0x80}), true},    // U+1F600
      {bytes({0xF4, 0x8F, 0xBF, 0xBF}), true},    // U+10FFFF
      {bytes({0xC0, 0x80}), false},               // overlong
      {bytes({0xE0, 0x80, 0x80}), false},         // overlong
      {bytes({0xED, 0xA0, 0x80}), false},         // surrogate
      {bytes({0xF4, 0x90, 0x80, 0x80}), false},   // above U+10FFFF
      {bytes({0xE2, 0x82}), false},               // cut short
      {bytes({0x80}), false},
      {bytes({0xF8, 0x80, 0x80, 0x80, 0x80}), false},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(is_valid_utf8(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), valid)
        << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace velmora_protocol
