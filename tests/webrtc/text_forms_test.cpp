// The texts of the binding, as tables: error texts both ways, parse-failure texts, display and debug
// forms, the SDP type names, the format line of codec parameters and the configuration's numbers.
#include <gtest/gtest.h>

#include "webrtc/glue/error_text.h"
#include "webrtc/native/data_channel.h"
#include "webrtc/native/jsep.h"
#include "webrtc/native/peer_connection.h"
#include "webrtc/native/rtc_error.h"
#include "webrtc/native/rtp_parameters.h"
#include "webrtc/native/utf8.h"

namespace velmora::webrtc {
namespace {

// Takes the type and detail as plain numbers, so that a table row can name a code directly. A
// cause of 0 is still set on the error; only an absent one leaves it without a cause.
lumeric::RTCError native_error(int type, std::string message, int detail = 0, std::optional<uint16_t> cause = {}) {
  lumeric::RTCError e(static_cast<lumeric::RTCErrorType>(type), std::move(message));
  e.set_error_detail(static_cast<lumeric::RTCErrorDetailType>(detail));
  if (cause) e.set_sctp_cause_code(*cause);
  return e;
}

// The text opens with 22 hex digits: 8 for the type, 8 for the detail, 2 for the cause flag and 4
// for the cause. The message follows without a separator, so the widths must stay fixed. In the
// third row 0000000b is type 11, 00000004 the detail, 01 the flag and 1234 the cause. The last row
// has a cause of 0, which only the flag tells from no cause.
TEST(ErrorText, WritesTheFieldsAsFixedWidthHexThenTheMessage) {
  struct Case {
    lumeric::RTCError error;
    std::string text;
  };
  const Case cases[] = {
      {native_error(10, "failed to initialize pc"), "0000000a00000000000000failed to initialize pc"},
      {native_error(6, ""), "0000000600000000000000"},
      {native_error(11, "sctp", 4, 0x1234), "0000000b0000000401" "1234sctp"},
      {native_error(1, "x", 7, 0), "0000000100000007010000x"},
  };
  for (const auto& c : cases) {
    const std::string text = velmora_ffi::rtc_error_to_text(velmora_ffi::rtc_error_from_native(c.error));
    EXPECT_EQ(text, c.text);
    auto back = velmora_ffi::rtc_error_from_text(text);
    // ASSERT ends the test here, since the next lines dereference the result.
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->error_type, static_cast<uint32_t>(c.error.type()));
    EXPECT_EQ(back->message, c.error.message());
    // Only the flag is compared on the way back; the detail and the cause value are checked
    // through the written text above.
    EXPECT_EQ(back->has_sctp_cause_code, c.error.sctp_cause_code().has_value());
  }
}

// from_text has no failure result: a text whose 22-digit head cannot be read becomes an Internal
// error with the whole text as its message. When the head can be read, only what follows it is the
// message.
TEST(ErrorText, ReadsIntoTheBindingsError) {
  struct Case {
    std::string text;
    RtcErrorType type;
    std::string message;
  };
  const Case cases[] = {
      {"0000000600000000000000bad state", RtcErrorType::InvalidState, "bad state"},
      {"0000000a00000000000000failed to initialize pc", RtcErrorType::Internal, "failed to initialize pc"},
      {"0000000600000000000000", RtcErrorType::InvalidState, ""},               // 22 bytes: empty message
      {"000000060000000000000", RtcErrorType::Internal, "000000060000000000000"},  // 21 bytes: unreadable
      {"0000000c00000000000000m", RtcErrorType::Internal, "m"},                 // type 12 reads as 0
      {"+000000600000000000000m", RtcErrorType::InvalidState, "m"},             // "+" for the first digit
      {"0000000g00000000000000m", RtcErrorType::Internal, "0000000g00000000000000m"},  // not hex: unreadable
  };
  for (const auto& c : cases) {
    const RtcError e = RtcError::from_text(c.text);
    EXPECT_EQ(e.error_type, c.type) << c.text;
    EXPECT_EQ(e.message, c.message) << c.text;
  }
}

// Out-of-range numbers do not make the text unreadable; type 12, detail 8 and flag 2 read as 0, 0
// and false. Digits may be of either case, and a "+" may take the first place of any field without
// changing its width: "+000000a", "+0000003", "+1" and "+00a" read as 10, 3, true and 10. In the
// last row the cause is kept although its flag is 0.
TEST(ErrorText, RangesCaseAndPlusSign) {
  struct Case {
    std::string text;
    uint32_t type, detail;
    bool has_cause;
    uint16_t cause;
  };
  const Case cases[] = {
      {"0000000c00000008020000", 0, 0, false, 0},  // type 12, detail 8, flag 2
      {"0000000A000000070100fF", 10, 7, true, 0xff},
      {"+000000a+0000003+1+00a", 10, 3, true, 10},
      {"0000000b0000000000ffff", 11, 0, false, 0xffff},
  };
  for (const auto& c : cases) {
    auto e = velmora_ffi::rtc_error_from_text(c.text);
    ASSERT_TRUE(e) << c.text;
    EXPECT_EQ(e->error_type, c.type) << c.text;
    EXPECT_EQ(e->error_detail, c.detail) << c.text;
    EXPECT_EQ(e->has_sctp_cause_code, c.has_cause) << c.text;
    EXPECT_EQ(e->sctp_cause_code, c.cause) << c.text;
  }
}

// Line and description are joined without a separator, so eight hex digits in front say where the
// line ends. "00000003a=xbad" takes three bytes, "a=x", and leaves "bad" as the description.
TEST(ParseFailureText, LengthOfTheLineThenLineThenDescription) {
  struct Case {
    std::string line, description, text;
  };
  const Case cases[] = {
      {"", "Expect line: v=", "00000000Expect line: v="},
      {"a=x", "bad", "00000003a=xbad"},
      {"m=video", "", "00000007m=video"},
  };
  for (const auto& c : cases) {
    const std::string text = velmora_ffi::sdp_parse_error_to_text({c.line, c.description});
    EXPECT_EQ(text, c.text);
    const SdpParseError e = SdpParseError::from_text(text);
    EXPECT_EQ(e.line, c.line);
    EXPECT_EQ(e.description, c.description);
  }
  // The length is hexadecimal: 0000000A takes the ten bytes "a=12345678".
  EXPECT_EQ(SdpParseError::from_text("0000000Aa=12345678bad").line, "a=12345678");
  EXPECT_EQ(SdpParseError::from_text("+0000003a=xbad").line, "a=x");
  // Nine bytes are announced but only the five of "short" follow, so the text is refused instead
  // of giving a shortened line.
  EXPECT_FALSE(velmora_ffi::sdp_parse_error_from_text("00000009short"));
}

// The display form puts messages in as they are, while the debug form quotes them and escapes the
// quotes inside.
TEST(TextForms, DisplayAndDebugForms) {
  const RtcError e{RtcErrorType::InvalidState, "wrong \"state\""};
  EXPECT_EQ(e.to_string(), "an RtcError occurred: InvalidState - wrong \"state\"");
  EXPECT_EQ(e.debug_string(), "RtcError { error_type: InvalidState, message: \"wrong \\\"state\\\"\" }");
  // An empty message still leaves the separator and its trailing space.
  EXPECT_EQ((RtcError{RtcErrorType::InvalidSdp, ""}).to_string(), "an RtcError occurred: InvalidSdp - ");
  const SdpParseError p{"a=x", "bad line"};
  EXPECT_EQ(p.to_string(), "Failed to parse sdp: a=x - bad line");
  EXPECT_EQ(p.debug_string(), "SdpParseError { line: \"a=x\", description: \"bad line\" }");
  EXPECT_EQ(DataChannelError::send().to_string(), "failed to send data, dc not open? send buffer is full ?");
  EXPECT_EQ(DataChannelError::send().debug_string(), "Send");
  EXPECT_EQ(DataChannelError::utf8({2, 1}).to_string(), "only utf8 strings can be sent");
  // The parentheses around the braced value keep the macro from taking its commas as argument
  // separators.
  EXPECT_EQ((IceCandidateError{"127.0.0.1", 3478, "stun:127.0.0.1:3478", 701, "timed out"}).debug_string(),
            "IceCandidateError { address: \"127.0.0.1\", port: 3478, url: \"stun:127.0.0.1:3478\", error_code: 701, "
            "error_text: \"timed out\" }");
  EXPECT_EQ(debug_name(PeerConnectionState::Disconnected), "Disconnected");
  EXPECT_EQ(debug_name(IceConnectionState::Max), "Max");
  EXPECT_EQ(debug_name(SignalingState::HaveLocalPrAnswer), "HaveLocalPrAnswer");
  EXPECT_EQ(debug_name(RtpTransceiverDirection::Stopped), "Stopped");
  EXPECT_EQ(debug_name(DataChannelState::Open), "Open");
  EXPECT_EQ(debug_name(TrackState::Ended), "Ended");
}

// The compact and the alternate debug text of a value that writes itself into a sink.
template <class T>
std::pair<std::string, std::string> both_layouts(const T& value) {
  // A sink built without options gives the compact layout.
  velmora_protocol::StringSink compact;
  velmora_protocol::StringSink alternate({velmora_protocol::TextLayout::Alternate});
  // EXPECT is used because the ASSERT macros return without a value, which a function with a
  // result does not allow.
  EXPECT_TRUE(value.fmt_debug(compact).is_ok());
  EXPECT_TRUE(value.fmt_debug(alternate).is_ok());
  return {compact.take(), alternate.take()};
}

// The alternate layout gives each field its own line, four spaces deeper per level, with a comma
// after the last one too. Some(1) is opened up in the same way, while None and Send have nothing
// inside and stay on one line. A line break within a message is written as an escape, so it never
// splits the layout.
TEST(TextForms, ErrorRecordsInBothLayouts) {
  struct Case {
    std::pair<std::string, std::string> shown;
    std::string compact, alternate;
  };
  const Case cases[] = {
      {both_layouts(RtcError{RtcErrorType::InvalidSdp, "bad \"m\"\nline"}),
       "RtcError { error_type: InvalidSdp, message: \"bad \\\"m\\\"\\nline\" }",
       "RtcError {\n    error_type: InvalidSdp,\n    message: \"bad \\\"m\\\"\\nline\",\n}"},
      {both_layouts(SdpParseError{"a=x", ""}), "SdpParseError { line: \"a=x\", description: \"\" }",
       "SdpParseError {\n    line: \"a=x\",\n    description: \"\",\n}"},
      {both_layouts(DataChannelError::send()), "Send", "Send"},
      {both_layouts(DataChannelError::utf8({2, 1})), "Utf8(Utf8Error { valid_up_to: 2, error_len: Some(1) })",
       "Utf8(\n    Utf8Error {\n        valid_up_to: 2,\n        error_len: Some(\n            1,\n        ),\n    },\n)"},
      {both_layouts(DataChannelError::utf8({5, std::nullopt})), "Utf8(Utf8Error { valid_up_to: 5, error_len: None })",
       "Utf8(\n    Utf8Error {\n        valid_up_to: 5,\n        error_len: None,\n    },\n)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.shown.first, c.compact);
    EXPECT_EQ(c.shown.second, c.alternate);
  }
  // Index 3 is the row for utf8({2, 1}) in the table above, so reordering the rows breaks this
  // check.
  EXPECT_EQ(DataChannelError::utf8({2, 1}).debug_string(), cases[3].compact);
  // Equality takes the error length into account, not just the position.
  EXPECT_NE(DataChannelError::utf8({2, 1}), DataChannelError::utf8({2, std::nullopt}));
}

// Names match exactly: other case, surrounding or inner spaces and the empty text are all refused
// with the same error.
TEST(TextForms, SdpTypeNames) {
  const std::pair<const char*, SdpType> names[] = {
      {"offer", SdpType::Offer}, {"pranswer", SdpType::PrAnswer}, {"answer", SdpType::Answer}, {"rollback", SdpType::Rollback}};
  for (const auto& [text, type] : names) {
    auto parsed = sdp_type_from_str(text);
    // The value may be read only after a successful parse, so a failure ends the test here.
    ASSERT_TRUE(parsed.ok()) << text;
    EXPECT_EQ(parsed.value(), type);
    EXPECT_EQ(to_string(type), text);
  }
  for (const char* bad : {"Offer", " offer", "offer ", "", "ANSWER", "roll back"}) {
    auto parsed = sdp_type_from_str(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.error(), "invalid SdpType");
  }
  EXPECT_EQ(debug_name(SdpType::PrAnswer), "PrAnswer");
}

// The line is split at ";", and a piece with exactly one "=" becomes a key and a value. Any other
// piece gets an empty key and keeps only the text before its first "=": "b" gives {"", "b"}, and
// "k=v=w" gives {"", "k"}, losing the rest. Repeated keys are all kept, and a trailing ";" or an
// empty line yields an empty pair.
TEST(TextForms, FormatLineFromPairsAndBack) {
  struct Case {
    std::string line;
    CodecParameters pairs;
  };
  const Case cases[] = {
      {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
       {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42e01f"}}},
      {"a=1;b", {{"a", "1"}, {"", "b"}}},
      {"x=1;x=2", {{"x", "1"}, {"x", "2"}}},
      {"a=1;", {{"a", "1"}, {"", ""}}},
      {"k=v=w", {{"", "k"}}},
      {"", {{"", ""}}},
  };
  for (const auto& c : cases) EXPECT_EQ(pairs_from_format_line(c.line), c.pairs) << c.line;
  // No pairs give no line at all, which differs from an empty line.
  EXPECT_EQ(format_line_from_pairs({}), std::nullopt);
  // A pair with an empty key is written as its value alone, without "=", so an empty pair leaves
  // just the ";" after it.
  EXPECT_EQ(format_line_from_pairs({{"", "b"}, {"a", "1"}}), "b;a=1");
  EXPECT_EQ(format_line_from_pairs({{"", ""}, {"a", "1"}}), ";a=1");
  EXPECT_EQ(format_line_from_pairs(cases[0].pairs), cases[0].line);
}

// Pins the numbers that the bridge structures carry for the enum values and flags, so a
// renumbering on either side shows up here.
TEST(TextForms, ConfigurationAndOptionNumbers) {
  const std::pair<IceTransportsType, int32_t> types[] = {
      {IceTransportsType::Relay, 1}, {IceTransportsType::NoHost, 2}, {IceTransportsType::All, 3}};
  for (auto [type, native] : types) {
    RtcConfiguration c;
    c.ice_transport_type = type;
    c.continual_gathering_policy = ContinualGatheringPolicy::GatherContinually;
    c.ice_servers.push_back({{"turn:127.0.0.1:3478"}, "user", "secret"});
    const auto b = to_bridge(c);
    EXPECT_EQ(b.ice_transport_type, native);
    EXPECT_EQ(b.continual_gathering_policy, 1);
    // Ends the test on a wrong count, before the first server is indexed below.
    ASSERT_EQ(b.ice_servers.size(), 1u);
    EXPECT_EQ(b.ice_servers[0].password, "secret");
  }

  struct OptionCase {
    OfferOptions offer;
    int32_t video, audio;
    bool restart;
  };
  // A flag that is off becomes 0, not -1. The second row turns on the first two flags together and
  // expects audio and restart; the third row turns on the last flag alone and expects video.
  const OptionCase offers[] = {
      {{false, false, false}, 0, 0, false},
      {{true, true, false}, 0, 1, true},
      {{false, false, true}, 1, 0, false},
  };
  for (const auto& c : offers) {
    const auto b = to_bridge(c.offer);
    EXPECT_EQ(b.offer_to_receive_video, c.video);
    EXPECT_EQ(b.offer_to_receive_audio, c.audio);
    EXPECT_EQ(b.ice_restart, c.restart);
    // The remaining options do not depend on the flags and must be the same for every row.
    EXPECT_TRUE(b.voice_activity_detection);
    EXPECT_TRUE(b.use_rtp_mux);
    EXPECT_FALSE(b.raw_packetization_for_video);
    EXPECT_EQ(b.num_simulcast_layers, 1);
    EXPECT_FALSE(b.use_obsolete_sctp_sdp);
  }
  const auto answer = to_bridge(AnswerOptions{});
  // An answer leaves both counts at -1, unlike an offer with its flags off, which sends 0.
  EXPECT_EQ(answer.offer_to_receive_video, -1);
  EXPECT_EQ(answer.offer_to_receive_audio, -1);
  EXPECT_FALSE(answer.ice_restart);
  EXPECT_TRUE(answer.voice_activity_detection);
}

// Valid UTF-8 passes unchanged, and bad bytes become the replacement character U+FFFD, which is EF
// BF BD in UTF-8.
TEST(TextForms, RemoteTextsAreConvertedLossily) {
  EXPECT_EQ(lossy_utf8("_reliable"), "_reliable");
  EXPECT_EQ(lossy_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
  // The literals are split before "b" because a hex escape takes every hex digit that follows, and
  // "b" is one.
  EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xef\xbf\xbd" "b");
  // A sequence cut short counts as one error, so its two bytes give a single replacement.
  EXPECT_EQ(lossy_utf8("\xe2\x82"), "\xef\xbf\xbd");
  // A0 may not follow ED, so ED fails alone and the two bytes after it are stray continuation
  // bytes: three replacements.
  EXPECT_EQ(lossy_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate
}

}  // namespace
}  // namespace velmora::webrtc
