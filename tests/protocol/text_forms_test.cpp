// Text forms: layouts, scalar rules, printed orders, credential marker and refused writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "protocol/text/text_forms.h"

namespace velmora_protocol {
namespace {

// The spread-out layout with numbers still in decimal; the default options give the one-line
// layout.
const TextOptions kAlt{TextLayout::Alternate, HexMode::Off};

TEST(TextForms, WorkedExamplesInBothLayouts) {
  const MediaSectionsRequirement msr{1, 2};
  EXPECT_EQ(to_text(msr), "MediaSectionsRequirement { num_audios: 1, num_videos: 2 }");
  // In this layout each field has its own line, indented by four spaces, and the last one ends in
  // a comma too.
  EXPECT_EQ(to_text(msr, kAlt), "MediaSectionsRequirement {\n    num_audios: 1,\n    num_videos: 2,\n}");

  DataTrackFrameEncoding enc;
  // The choice stores the enumeration as a plain int32_t, hence the cast. Printing turns a listed
  // number back into its name, so the text says Json.
  enc.value = data_track_frame_encoding::WellKnown{static_cast<int32_t>(DataTrackFrameEncodingKind::Json)};
  EXPECT_EQ(to_text(enc), "DataTrackFrameEncoding { value: Some(WellKnown(Json)) }");
  // Every wrapper opens a level of its own: Some( stands after the label, WellKnown( at eight
  // spaces and Json at twelve.
  EXPECT_EQ(to_text(enc, kAlt),
            "DataTrackFrameEncoding {\n    value: Some(\n        WellKnown(\n            Json,\n        ),\n"
            "    ),\n}");

  const ParticipantUpdate empty_update;
  // An empty list is [] in both layouts, without a line break between the brackets.
  EXPECT_EQ(to_text(empty_update), "ParticipantUpdate { participants: [] }");
  EXPECT_EQ(to_text(empty_update, kAlt), "ParticipantUpdate {\n    participants: [],\n}");

  // Default values are printed and not left out, and a zero enumeration field appears under its
  // name, here Publisher.
  EXPECT_EQ(to_text(TrickleRequest{}), "TrickleRequest { candidate_init: \"\", target: Publisher, r#final: false }");
  EXPECT_EQ(to_text(DataBlobKey{}), "DataBlobKey { key: None }");
}

TEST(TextForms, NestedSequencesIndentPerLevel) {
  SubscribedQualityUpdate u;
  u.track_sid = "TR_1";
  u.subscribed_codecs.push_back(SubscribedCodec{"vp8", {SubscribedQuality{2, true}}});
  EXPECT_EQ(to_text(u),
            "SubscribedQualityUpdate { track_sid: \"TR_1\", subscribed_qualities: [], subscribed_codecs: "
            "[SubscribedCodec { codec: \"vp8\", qualities: [SubscribedQuality { quality: High, enabled: true }] "
            "}] }");
  // A list and a record each add one level, so the innermost fields stand at 4 * 5 = 20 spaces:
  // codec list, codec, its quality list, quality, field.
  EXPECT_EQ(to_text(u, kAlt),
            "SubscribedQualityUpdate {\n"
            "    track_sid: \"TR_1\",\n"
            "    subscribed_qualities: [],\n"
            "    subscribed_codecs: [\n"
            "        SubscribedCodec {\n"
            "            codec: \"vp8\",\n"
            "            qualities: [\n"
            "                SubscribedQuality {\n"
            "                    quality: High,\n"
            "                    enabled: true,\n"
            "                },\n"
            "            ],\n"
            "        },\n"
            "    ],\n"
            "}");
}

TEST(TextForms, HexModesUseTheFieldWidthAndPrefixOnlyWhenAlternate) {
  const TimedVersion v{0, -1};
  // -1 is used because its hex form shows the width: ticks is a 32-bit field and gives eight f's,
  // while unix_micro, tested further down, is a 64-bit one and gives sixteen.
  EXPECT_EQ(to_text(v), "TimedVersion { unix_micro: 0, ticks: -1 }");
  EXPECT_EQ(to_text(v, {TextLayout::Compact, HexMode::Lower}), "TimedVersion { unix_micro: 0, ticks: ffffffff }");
  // Upper affects the digits only; the x of the prefix stays small. Numbers are not padded, so
  // zero is 0x0.
  EXPECT_EQ(to_text(v, {TextLayout::Alternate, HexMode::Upper}),
            "TimedVersion {\n    unix_micro: 0x0,\n    ticks: 0xFFFFFFFF,\n}");
  // 64-bit fields at 64 bits; an unlisted enumeration number in hex too.
  const TimedVersion w{-1, 0};
  EXPECT_EQ(to_text(w, {TextLayout::Compact, HexMode::Lower}), "TimedVersion { unix_micro: ffffffffffffffff, ticks: 0 }");
  // 26 has no name in this enumeration, so it prints as a number and follows the hex mode: 16 + 10
  // is 1A. The boolean is not touched by the mode.
  SubscribedQuality q{26, false};
  EXPECT_EQ(to_text(q, {TextLayout::Compact, HexMode::Upper}), "SubscribedQuality { quality: 1A, enabled: false }");
  EXPECT_EQ(to_text(q), "SubscribedQuality { quality: 26, enabled: false }");
}

TEST(TextForms, FloatTable) {
  struct Case {
    float value;
    const char* text;
  };
  // The table pins where the exponent form begins: 0.0001 and 1e15 are still written out, 1e-5 and
  // 1e16 are not. Whole numbers written out get a ".0", exponent forms do not. The digits are the
  // fewest that identify the float, so 0.1f is 0.1 and not a longer expansion of its stored value.
  const Case cases[] = {
      {1.0f, "1.0"},
      {0.25f, "0.25"},
      {0.0001f, "0.0001"},
      {1e-5f, "1e-5"},
      {0.0f, "0.0"},
      {1e16f, "1e16"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {-0.0f, "-0.0"},
      {1.5e-5f, "1.5e-5"},
      {0.1f, "0.1"},
      {1e15f, "1000000000000000.0"},
      {-2.5e20f, "-2.5e20"},
      {3.4028235e38f, "3.4028235e38"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text::float_text(c.value), c.text);
    // The same value again as a field, so that the record form cannot drift from the scalar rule.
    EXPECT_EQ(to_text(SpeakerInfo{"", c.value, false}),
              std::string("SpeakerInfo { sid: \"\", level: ") + c.text + ", active: false }");
  }
}

TEST(TextForms, EscapeTable) {
  struct Case {
    std::string value;
    const char* text;
  };
  const Case cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"e\xCC\x81", R"("e\u{301}")"},                    // combining acute accent
      {"a\xC2\xA0" "b", R"("a\u{a0}b")"},                // no-break space
      {"it's \xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "\"it's \xC3\xA9t\xC3\xA9 \xE2\x82\xAC\""},  // unchanged
      {"\xE2\x80\x8B\xE2\x80\xA8", R"("\u{200b}\u{2028}")"},  // format, line separator
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},           // printable beyond the BMP
      {"\xCD\xB8\xEE\x80\x80\xE3\x80\x80", R"("\u{378}\u{e000}\u{3000}")"},  // unassigned, private use, wide space
      {"\xFF", "\"\xEF\xBF\xBD\""},                           // an ill-formed byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(text::quoted_text(c.value), c.text);
  }
  // A record's compact form stays on one line whatever its texts hold.
  const std::string one_line = to_text(ByteHeader{"x\ny"});
  EXPECT_EQ(one_line, R"(ByteHeader { name: "x\ny" })");
}

TEST(TextForms, OptionalsBytesMapsAndChoices) {
  Header h;
  h.stream_id = "s";
  // The outer type is the choice and the inner one the record it holds. Both names are printed,
  // which is why the expected text has ByteHeader twice.
  h.content_header = header::ByteHeader{ByteHeader{"file.bin"}};
  std::string t = to_text(h);
  EXPECT_NE(t.find("total_length: None"), std::string::npos) << t;
  EXPECT_NE(t.find("inline_content: None, compression: None, content_header: Some(ByteHeader(ByteHeader { name: "
                   "\"file.bin\" })) }"),
            std::string::npos)
      << t;
  h.total_length = 5;
  // Present but empty must print as Some([]), distinct from the None that the first form gave.
  h.inline_content = Bytes{};
  h.attributes = {{"k", "v"}};
  t = to_text(h);
  EXPECT_NE(t.find("total_length: Some(5)"), std::string::npos) << t;
  EXPECT_NE(t.find("attributes: {\"k\": \"v\"}, inline_content: Some([])"), std::string::npos) << t;
  const std::string alt = to_text(h, kAlt);
  EXPECT_NE(alt.find("    total_length: Some(\n        5,\n    ),\n"), std::string::npos) << alt;
  EXPECT_NE(alt.find("    attributes: {\n        \"k\": \"v\",\n    },\n"), std::string::npos) << alt;

  Chunk c;
  // Bytes print as a list of decimal numbers, not as text, so 255 needs no escape.
  c.content = {1, 2, 255};
  EXPECT_EQ(to_text(c), "Chunk { stream_id: \"\", chunk_index: 0, content: [1, 2, 255], version: 0, iv: None }");

  DataTrackSubscriberHandles handles;
  handles.sub_handles[7] = PublishedDataTrack{"alice", "PA_1", "TR_1"};
  EXPECT_EQ(to_text(handles),
            "DataTrackSubscriberHandles { sub_handles: {7: PublishedDataTrack { publisher_identity: \"alice\", "
            "publisher_sid: \"PA_1\", track_sid: \"TR_1\" }} }");
  EXPECT_EQ(to_text(DataTrackSubscriberHandles{}, kAlt), "DataTrackSubscriberHandles {\n    sub_handles: {},\n}");

  RequestResponse rr;
  EXPECT_EQ(to_text(rr), "RequestResponse { request_id: 0, reason: Ok, message: \"\", request: None }");
  rr.request = request_response::Mute{MuteTrackRequest{"TR_9", true}};
  EXPECT_EQ(to_text(rr),
            "RequestResponse { request_id: 0, reason: Ok, message: \"\", request: Some(Mute(MuteTrackRequest { "
            "sid: \"TR_9\", muted: true })) }");

  TrackInfo ti;
  // An enumeration number without a name prints as the number itself; the type below is listed and
  // prints as Video.
  ti.source = 9;  // unlisted
  ti.type = 1;
  t = to_text(ti);
  EXPECT_NE(t.find("r#type: Video"), std::string::npos) << t;
  EXPECT_NE(t.find("source: 9,"), std::string::npos) << t;

  // A choice is printed without a wrapping record: the kind's name, then its value in brackets.
  // Pong holds a bare number; the next kind holds a record, which in the alternate layout is
  // indented one level further.
  signal_response::Message m = signal_response::Pong{42};
  EXPECT_EQ(to_text(m), "Pong(42)");
  m = signal_response::MediaSectionsRequirement{{1, 0}};
  EXPECT_EQ(to_text(m, kAlt),
            "MediaSectionsRequirement(\n    MediaSectionsRequirement {\n        num_audios: 1,\n        "
            "num_videos: 0,\n    },\n)");
}

// The label positions of a form, in the order they appear.
std::vector<size_t> label_positions(const std::string& text, const std::vector<std::string>& labels) {
  std::vector<size_t> at;
  // The space before and the colon after keep a label from matching inside a longer one: "
  // creation_time: " does not find creation_time_ms. A label that does not occur gives npos.
  for (const std::string& l : labels) at.push_back(text.find(" " + l + ": "));
  return at;
}

TEST(TextForms, RecordsWithTheirOwnPrintedOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> labels;
  };
  // Default records are enough: their nested records and lists are empty, so each label occurs
  // once and no inner record can supply a match.
  const Case cases[] = {
      {to_text(Room{}),
       {"sid", "name", "empty_timeout", "departure_timeout", "max_participants", "creation_time",
        "creation_time_ms", "turn_password", "enabled_codecs", "metadata", "num_participants", "num_publishers",
        "active_recording", "version"}},
      {to_text(ParticipantInfo{}),
       {"sid", "identity", "state", "tracks", "metadata", "joined_at", "joined_at_ms", "name", "version",
        "permission", "region", "is_publisher", "kind", "attributes", "disconnect_reason", "kind_details",
        "data_tracks", "client_protocol", "capabilities"}},
      {to_text(ParticipantPermission{}),
       {"can_subscribe", "can_publish", "can_publish_data", "can_publish_sources", "hidden", "recorder",
        "can_update_metadata", "agent", "can_subscribe_metrics", "can_manage_agent_session"}},
      {to_text(Header{}),
       {"stream_id", "timestamp", "topic", "mime_type", "total_length", "encryption_type", "attributes",
        "inline_content", "compression", "content_header"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<size_t> at = label_positions(c.text, c.labels);
    for (size_t i = 0; i < at.size(); ++i) {
      // Fatal, because npos is the largest size_t and would satisfy the order check below for a
      // label that was not printed.
      ASSERT_NE(at[i], std::string::npos) << c.labels[i];
      if (i > 0) {
        EXPECT_LT(at[i - 1], at[i]) << c.labels[i];
      }
    }
    // Closes the other gap: a field printed but not listed above would add a colon. This works
    // because default records hold no text with a colon in it.
    EXPECT_EQ(std::count(c.text.begin(), c.text.end(), ':'), static_cast<long>(c.labels.size()));
  }
}

// Every record that holds a credential, directly or nested, in both layouts.
TEST(TextForms, CredentialsNeverPrintInTheClear) {
  const std::string secret = "s3cr3t-Value";
  Room room;
  room.turn_password = secret;
  IceServer ice{{"turn:x"}, "user-name", secret};
  RoomMovedResponse moved;
  moved.token = secret;
  moved.room = room;
  JoinResponse join;
  join.room = room;
  join.ice_servers = {ice};
  ReconnectResponse reconnect;
  reconnect.ice_servers = {ice};
  SessionDescription sd;
  sd.type = "answer";
  // Two password lines, the last without a line end, so that masking has to cover repeated lines
  // and one that runs to the end of the text. The ice-ufrag line is no credential here and must
  // stay readable.
  sd.sdp = "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:" + secret + "\r\na=ice-pwd:" + secret;
  SyncState sync;
  sync.answer = sd;
  sync.offer = sd;

  std::vector<std::string> forms;
  // The hex mode is included because it changes how values are printed; the marker must replace
  // the credential in that mode as well.
  for (const TextOptions& o : {TextOptions{}, kAlt, TextOptions{TextLayout::Alternate, HexMode::Lower}}) {
    forms.push_back(to_text(room, o));
    forms.push_back(to_text(ice, o));
    forms.push_back(to_text(moved, o));
    forms.push_back(to_text(join, o));
    forms.push_back(to_text(reconnect, o));
    forms.push_back(to_text(RoomUpdate{room}, o));
    forms.push_back(to_text(sd, o));
    forms.push_back(to_text(sync, o));
    for (const signal_response::Message& m :
         {signal_response::Message{signal_response::RefreshToken{secret}}, signal_response::Message{signal_response::Join{join}},
          signal_response::Message{signal_response::Reconnect{reconnect}},
          signal_response::Message{signal_response::RoomMoved{moved}},
          signal_response::Message{signal_response::RoomUpdate{{room}}},
          signal_response::Message{signal_response::Answer{sd}}}) {
      forms.push_back(to_text(m, o));
    }
  }
  for (const std::string& f : forms) {
    EXPECT_EQ(f.find(secret), std::string::npos) << f;
    // Without this check a form that dropped the field altogether would also pass. A new record
    // with a credential belongs in the list above, with every kind of message that carries it.
    EXPECT_NE(f.find(kCredentialMarker), std::string::npos) << f;
  }
  const std::string marker(kCredentialMarker);
  EXPECT_NE(to_text(Room{}).find("turn_password: " + marker + ","), std::string::npos);  // also when empty
  EXPECT_EQ(to_text(ice), "IceServer { urls: [\"turn:x\"], username: \"user-name\", credential: " + marker + " }");
  EXPECT_EQ(to_text(signal_response::Message{signal_response::RefreshToken{secret}}), "RefreshToken(" + marker + ")");
  // The line breaks appear as escapes, since the text is quoted after the passwords are replaced.
  // Both lines are masked, and the closing quote directly after the second marker shows that
  // nothing of its value is left.
  EXPECT_NE(to_text(sd).find("a=ice-ufrag:abcd\\r\\na=ice-pwd:" + marker + "\\r\\na=ice-pwd:" + marker + "\""),
            std::string::npos)
      << to_text(sd);
  // Only the rest of the line is replaced: the line end and the lines after it are kept.
  EXPECT_EQ(text::masked_sdp("a=ice-pwd:" + secret + "\nb=1\n"), "a=ice-pwd:" + marker + "\nb=1\n");
  EXPECT_EQ(text::masked_sdp("x=a=ice-pwd:1\r\n"), "x=a=ice-pwd:1\r\n");  // only at a line's start
}

// A sink that refuses its n-th write (1-based) and records what it accepted.
class RefusingSink final : public TextSink {
 public:
  RefusingSink(int refuse_at, TextOptions o = {}) : TextSink(o), refuse_at_(refuse_at) {}
  bool write(std::string_view piece) override {
    // Counted before the decision, so refused attempts count too. A caller that goes on after a
    // refusal would push the count above refuse_at_.
    ++writes;
    // With >= every later write is refused as well, so accepted holds only what came before the
    // first refusal.
    if (writes >= refuse_at_) return false;
    accepted.push_back(std::string(piece));
    return true;
  }
  int writes = 0;
  std::vector<std::string> accepted;

 private:
  int refuse_at_;
};

TEST(TextForms, ARefusedWriteStopsTheFormAtOnce) {
  RefusingSink sink(3);
  EXPECT_FALSE(fmt_debug(MediaSectionsRequirement{1, 2}, sink));
  EXPECT_EQ(sink.writes, 3);
  // Pins how the form is cut into pieces: the name, then the opening brace. The third piece,
  // refused here, would have been the first label.
  EXPECT_EQ(sink.accepted, (std::vector<std::string>{"MediaSectionsRequirement", " { "}));

  // Deep in a nested form, in either layout: exactly one refused write, nothing after it, and the
  // accepted text is a prefix of the full form.
  JoinResponse join;
  join.room = Room{};
  // The join must be large enough that even the 200th write is reached; otherwise the form would
  // finish and fmt_debug would return true.
  join.other_participants.resize(2);
  for (const TextOptions& o : {TextOptions{}, kAlt}) {
    const std::string full = to_text(join, o);
    for (int n : {1, 2, 10, 57, 200}) {
      RefusingSink s(n, o);
      EXPECT_FALSE(fmt_debug(join, s));
      // Exactly n attempts: each level must hand the failure up at once, without writing closing
      // brackets on the way out.
      EXPECT_EQ(s.writes, n);
      std::string got;
      for (const std::string& p : s.accepted) got += p;
      EXPECT_EQ(full.substr(0, got.size()), got);
    }
  }
}

// A text form rendered no further than a limit: the full text when it fits, else its first bytes (never
// half a character) and "...", and the rendering stops there.
TEST(TextForms, APrefixStopsAtItsLimit) {
  ParticipantUpdate update;
  update.participants.resize(3);
  update.participants[1].name = "\xC3\xA9t\xC3\xA9";  // "été": two-byte characters
  const std::string full = to_text(update);
  // A limit equal to the length still counts as fitting, so no "..." is added.
  EXPECT_EQ(to_text_prefix(update, full.size()), full);
  const size_t at = full.find("\xC3\xA9t");
  ASSERT_NE(at, std::string::npos);
  // The character at this position takes two bytes. A limit of at + 1 would split it, so the cut
  // moves back to at, while at + 2 keeps it whole. A limit of zero leaves only the "...".
  for (size_t limit : {size_t{0}, size_t{10}, at, at + 1, at + 2}) {
    const std::string cut = to_text_prefix(update, limit);
    const size_t kept = limit == at + 1 ? at : limit;  // not inside the character
    EXPECT_EQ(cut, full.substr(0, kept) + "...") << limit;
  }
  // A message of many records is named by its first ones.
  update.participants.resize(20000);
  // The limit does not count the three dots: 65536 bytes of text and 3 more.
  EXPECT_EQ(to_text_prefix(update, 64 * 1024).size(), 64 * 1024 + 3);
}

TEST(TextForms, Enumerations) {
  EXPECT_EQ(to_text(TrackSource::ScreenShare), "ScreenShare");
  EXPECT_EQ(to_text(static_cast<ParticipantKind>(5)), "5");
  // 26 is 16 + 10, so 1a. The next line prints -1 as an unsigned 32-bit pattern, eight f's, with
  // the prefix that the alternate layout adds.
  EXPECT_EQ(to_text(static_cast<VideoQuality>(26), {TextLayout::Compact, HexMode::Lower}), "1a");
  EXPECT_EQ(to_text(static_cast<VideoQuality>(-1), {TextLayout::Alternate, HexMode::Lower}), "0xffffffff");
}

}  // namespace
}  // namespace velmora_protocol
