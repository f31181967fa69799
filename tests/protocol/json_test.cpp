// The JSON forms: the candidate written exactly, and both documents read with their error phrases.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "protocol/json/ice_candidate_json.h"
#include "protocol/json/regions_response.h"

namespace velmora_protocol {
namespace {

// The error text without its position, after checking that the position suffix is there.
template <class Result>
std::string message_of(const Result& result) {
  // Returning "ok" makes an unexpected success show up as an ordinary text mismatch in the error
  // tables.
  if (result.ok()) return "ok";
  const std::string text = result.error().to_string();
  // EXPECT is needed here, since gtest's ASSERT macros return without a value and cannot be used
  // in a function that returns a string. The closing $ requires the position to end the text.
  EXPECT_TRUE(std::regex_search(text, std::regex(" at line [0-9]+ column [0-9]+$"))) << text;
  return result.error().message;
}

TEST(IceCandidateJson, WrittenForm) {
  // Pins the member order and the absence of spaces, as the whole text is compared.
  EXPECT_EQ(encode_ice_candidate_json({"0", 0, "c"}), R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"c"})");
  EXPECT_EQ(encode_ice_candidate_json({"audio", -1, "a\"b\\c\td\ne\x01\x1f\b\f\r é\x7f"}),
            "{\"sdpMid\":\"audio\",\"sdpMLineIndex\":-1,\"candidate\":\"a\\\"b\\\\c\\td\\ne\\u0001\\u001f\\b\\f\\r "
            "é\x7f\"}");
  // The indexes include both ends of the int32 range, so the writer and the reader must each
  // handle the lowest value, whose magnitude does not fit a positive int32.
  for (const IceCandidateJson& c : {IceCandidateJson{"0", 0, "quote \" tab \t"},
                                    IceCandidateJson{"", -2147483648, "\x01\x02 ünïcode"},
                                    IceCandidateJson{"x", 2147483647, ""}}) {
    auto back = decode_ice_candidate_json(encode_ice_candidate_json(c));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back.value(), c);
  }
}

// Members may come in any order, unknown ones are skipped whatever their shape, and an array gives
// the three values by position. Whitespace is allowed before and after the document.
TEST(IceCandidateJson, AcceptedForms) {
  const std::vector<std::pair<std::string, IceCandidateJson>> cases = {
      {R"({"candidate":"c","sdpMLineIndex":1,"sdpMid":"a"})", {"a", 1, "c"}},
      {R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"c","other":"x"})", {"0", 0, "c"}},
      {R"({"sdpMid":"0","other":{"a":[1,{"b":null}],"c":true},"sdpMLineIndex":0,"x":[[],{}],"candidate":"c"})",
       {"0", 0, "c"}},
      {R"( ["0",0,"c"] )", {"0", 0, "c"}},
      {"{\"sdpMid\":\"0\",\"sdpMLineIndex\":-1,\"candidate\":\"c\"}  \n", {"0", -1, "c"}},
      {R"({"sdpMid":"\u00e9\ud83d\ude00\/","sdpMLineIndex":-0,"candidate":"\"\\\b\f\n\r\t"})",
       {"é😀/", 0, "\"\\\b\f\n\r\t"}},
      {R"({"sdpMid":"0","sdpMLineIndex":2147483647,"candidate":"c","n":-1.5e-3})", {"0", 2147483647, "c"}},
  };
  for (const auto& [text, expected] : cases) {
    auto result = decode_ice_candidate_json(text);
    // The assertion comes before value(), and the input is printed because the rows have no other
    // label.
    ASSERT_TRUE(result.ok()) << text << ": " << result.error().to_string();
    EXPECT_EQ(result.value(), expected) << text;
  }
}

// Reading stops at the first problem. A null member is a wrong type, not a missing one, and an
// empty object reports sdpMid, the first of the three fields. A fourth array element gives
// "trailing characters", while too few elements give a length error with the count found.
TEST(IceCandidateJson, Errors) {
  // The index must be written as an integer: 2147483648 is one above the int32 maximum and is an
  // invalid value, but 1.0 and 1e5 are invalid types even though they are whole numbers, and 1e5
  // is printed as 100000.0. The end-of-input phrases depend on what was open: after a colon or
  // comma a value is awaited, after a finished member the object is still open, and inside quotes
  // it is a string. Skipped members are still checked, so a bad literal or 1e999 under an unknown
  // name fails too.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"sdpMid":null,"sdpMLineIndex":0,"candidate":"c"})", "invalid type: null, expected a string"},
      {R"({"sdpMLineIndex":0,"candidate":"c"})", "missing field `sdpMid`"},
      {R"({"sdpMid":"0","candidate":"c"})", "missing field `sdpMLineIndex`"},
      {R"({})", "missing field `sdpMid`"},
      {R"({"sdpMid":"0","sdpMLineIndex":0,"sdpMLineIndex":1,"candidate":"c"})", "duplicate field `sdpMLineIndex`"},
      {R"({"sdpMid":"0","sdpMLineIndex":2147483648,"candidate":"c"})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"sdpMid":"0","sdpMLineIndex":-2147483649,"candidate":"c"})",
       "invalid value: integer `-2147483649`, expected i32"},
      // Integers beyond 64 bits are still integers out of range, named as written.
      {R"({"sdpMid":"0","sdpMLineIndex":18446744073709551615,"candidate":"c"})",
       "invalid value: integer `18446744073709551615`, expected i32"},
      {R"({"sdpMid":"0","sdpMLineIndex":18446744073709551616,"candidate":"c"})",
       "invalid value: integer `18446744073709551616`, expected i32"},
      {R"({"sdpMid":"0","sdpMLineIndex":-9223372036854775809,"candidate":"c"})",
       "invalid value: integer `-9223372036854775809`, expected i32"},
      {R"({"sdpMid":"0","sdpMLineIndex":)" + std::string(400, '9') + R"(,"candidate":"c"})",
       "invalid value: integer `" + std::string(400, '9') + "`, expected i32"},
      {R"({"sdpMid":)" + std::string(400, '9') + "}", "invalid type: integer `" + std::string(400, '9') + "`, expected a string"},
      {R"({"sdpMid":"0","sdpMLineIndex":1.0,"candidate":"c"})", "invalid type: floating point `1.0`, expected i32"},
      {R"({"sdpMid":"0","sdpMLineIndex":1e5,"candidate":"c"})",
       "invalid type: floating point `100000.0`, expected i32"},
      {R"({"sdpMid":"0","sdpMLineIndex":"0","candidate":"c"})", "invalid type: string \"0\", expected i32"},
      {R"({"sdpMid":"0","sdpMLineIndex":true,"candidate":"c"})", "invalid type: boolean `true`, expected i32"},
      {R"({"sdpMid":1,"sdpMLineIndex":0,"candidate":"c"})", "invalid type: integer `1`, expected a string"},
      {R"({"sdpMid":[],"sdpMLineIndex":0,"candidate":"c"})", "invalid type: sequence, expected a string"},
      {R"({"sdpMid":{},"sdpMLineIndex":0,"candidate":"c"})", "invalid type: map, expected a string"},
      {R"(["0",0])", "invalid length 2, expected struct IceCandidateJson with 3 elements"},
      {R"([])", "invalid length 0, expected struct IceCandidateJson with 3 elements"},
      {R"(["0",0,"c","d"])", "trailing characters"},
      {R"(["0",0,"c",])", "trailing comma"},
      {R"("text")", "invalid type: string \"text\", expected struct IceCandidateJson"},
      {R"(null)", "invalid type: null, expected struct IceCandidateJson"},
      {R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"c"} x)", "trailing characters"},
      {R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"c",})", "trailing comma"},
      {R"({"sdpMid":"0" "sdpMLineIndex":0})", "expected `,` or `}`"},
      {R"({"sdpMid" "0"})", "expected `:`"},
      {R"({sdpMid:"0"})", "key must be a string"},
      {R"({"sdpMid":"0",5:1})", "key must be a string"},
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {R"({"sdpMid":)", "EOF while parsing a value"},
      {R"({"sdpMid":"0",)", "EOF while parsing a value"},
      {R"({"sdpMid":"0")", "EOF while parsing an object"},
      {R"({)", "EOF while parsing an object"},
      {R"({"sdpMid":"0)", "EOF while parsing a string"},
      {R"({"sdpMid":"\x"})", "invalid escape"},
      {R"({"sdpMid":"\u12g4"})", "invalid escape"},
      {R"({"sdpMid":"\udc00"})", "lone leading surrogate in hex escape"},
      {R"({"sdpMid":"\ud800x"})", "unexpected end of hex escape"},
      {"{\"sdpMid\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string"},
      {R"({"sdpMid":"0","sdpMLineIndex":01,"candidate":"c"})", "invalid number"},
      {R"({"sdpMid":"0","sdpMLineIndex":-,"candidate":"c"})", "invalid number"},
      {R"({"sdpMid":"0","sdpMLineIndex":1.,"candidate":"c"})", "invalid number"},
      {R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"c","x":[1,]})", "trailing comma"},
      {R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"c","x":[1 2]})", "expected `,` or `]`"},
      {R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"c","x":{"a" 1}})", "expected `:`"},
      {R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"c","x":tru})", "expected ident"},
      {R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"c","x":[[[)", "EOF while parsing a list"},
      {R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"c","x":[1,)", "EOF while parsing a value"},
      {R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"c","x":[[[]])", "EOF while parsing a list"},
      {R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"c","x":?})", "expected value"},
      {R"({"x":1e999})", "number out of range"},
  };
  for (const auto& [text, expected] : cases) {
    // EXPECT lets the loop go on after a mismatch, so one run reports each failing row with its
    // input.
    EXPECT_EQ(message_of(decode_ice_candidate_json(text)), expected) << text;
  }
}

TEST(IceCandidateJson, Position) {
  auto result = decode_ice_candidate_json("{\n  \"sdpMid\": null}");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().line, 2u);
  // Columns count from 1 and point at the last character read: on the second line, two spaces,
  // eight characters of quoted name, a colon and a space fill 12 columns, so null covers 13 to 16.
  EXPECT_EQ(result.error().to_string(), "invalid type: null, expected a string at line 2 column 16");
}

// Unknown members must be skipped without a function call per nesting level; a recursive skipper
// would overflow the call stack at these depths.
TEST(IceCandidateJson, DeepUnknownMembersDoNotExhaustTheStack) {
  const std::size_t depth = 1'000'000;
  std::string text = R"({"sdpMid":"0","sdpMLineIndex":0,"candidate":"c","deep":)";
  // The brackets balance and the last brace closes the outer object, so the document is valid
  // despite its depth.
  text += std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_EQ(message_of(decode_ice_candidate_json(text)), "ok");
  // Here the deep member comes first, so the reader must return to the outer object after the skip
  // and still find the three known fields.
  std::string objects = R"({"deep":)";
  for (int i = 0; i < 200000; ++i) objects += R"({"a":)";
  objects += "1" + std::string(200000, '}') + R"(,"sdpMid":"0","sdpMLineIndex":0,"candidate":"c"})";
  EXPECT_EQ(message_of(decode_ice_candidate_json(objects)), "ok");
  // None of the brackets is closed, so the error path is also run at full depth, and the phrase
  // names the list that is still open.
  EXPECT_EQ(message_of(decode_ice_candidate_json(R"({"deep":)" + std::string(depth, '['))), "EOF while parsing a list");
}

// Keeps document order and repeated urls, so the tests can see that the reader drops neither.
std::vector<std::string> urls_of(const RegionsResponse& response) {
  std::vector<std::string> urls;
  for (const auto& info : response.regions) urls.push_back(info.url);
  return urls;
}

TEST(RegionsResponse, Reading) {
  // Only url is required; the region and distance members are skipped. A struct may also be given
  // as an array: ["u1"] is one region, and in [[{"url":"u"}]] the outer array is the response and
  // the inner one its list.
  const std::vector<std::pair<std::string, std::vector<std::string>>> accepted = {
      {R"({"regions":[]})", {}},
      {R"({"regions":[{"region":"r1","url":"u1","distance":"5"},{"url":"u2"}]})", {"u1", "u2"}},
      {R"({"other":{"x":[1]},"regions":[["u1"],{"url":"u1"}]})", {"u1", "u1"}},
      {R"([[{"url":"u"}]])", {"u"}},
  };
  for (const auto& [text, urls] : accepted) {
    auto result = read_regions_response(text);
    ASSERT_TRUE(result.ok()) << text << ": " << result.error().to_string();
    EXPECT_EQ(urls_of(result.value()), urls) << text;
    // The region member stays empty even in the row whose text has "region":"r1", since that name
    // is not read into it. The empty() test comes first so that [0] is not used on an empty list.
    EXPECT_TRUE(result.value().regions.empty() || result.value().regions[0].region.empty());
  }
  // The array form takes exactly one element: none is a length error, and a second one is reported
  // as trailing characters, for the response and for a region alike.
  const std::vector<std::pair<std::string, std::string>> rejected = {
      {R"({})", "missing field `regions`"},
      {R"({"regions":[{"region":"r1"}]})", "missing field `url`"},
      {R"({"regions":{}})", "invalid type: map, expected a sequence"},
      {R"({"regions":[],"regions":[]})", "duplicate field `regions`"},
      {R"({"regions":["u"]})", "invalid type: string \"u\", expected struct RegionInfo"},
      {R"({"regions":[[]]})", "invalid length 0, expected struct RegionInfo with 1 element"},
      {R"({"regions":[["a","b"]]})", "trailing characters"},
      {R"([])", "invalid length 0, expected struct RegionsResponse with 1 element"},
      {R"([[],[]])", "trailing characters"},
      {R"(5)", "invalid type: integer `5`, expected struct RegionsResponse"},
      {R"({"regions":[{"url":5}]})", "invalid type: integer `5`, expected a string"},
      {R"({"regions":[]} [])", "trailing characters"},
  };
  for (const auto& [text, message] : rejected) {
    EXPECT_EQ(message_of(read_regions_response(text)), message) << text;
  }
  // This function takes the bare list of regions. read_regions_response would treat that outer
  // array as the response itself and needs one more level, as in the accepted row above.
  auto items = decode_regions_response(R"([{"url":"a"},{"url":"b"}])");
  ASSERT_TRUE(items.ok());
  // An ASSERT on the size keeps the index below within range.
  ASSERT_EQ(items.value().size(), 2u);
  EXPECT_EQ(items.value()[1].url, "b");
}

}  // namespace
}  // namespace velmora_protocol
