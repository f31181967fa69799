/*
 * Checks the SDP parser and writer, the ICE candidate line parser and writer, and the public
 * creation functions that take the same text. Text from fixtures or literals goes through
 * MustParse into a SessionDescription whose typed fields are compared, and then through Write and
 * often back again, so that a loss on either side shows up as a difference. Tables of malformed
 * input take the opposite path, where parsing must fail and the error must carry the offending
 * line. The tests share no state, and the fixtures are read from the LUMERIC_SDP_FIXTURES
 * directory.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lumeric/api/jsep.h"
#include "lumeric/sdp/candidate.h"
#include "lumeric/sdp/session_description.h"

namespace lumeric::sdp {
namespace {

// Binary mode keeps the stored CRLFs, which the replacements below match literally. A file that
// cannot be opened fails the test without stopping it: the caller goes on with an empty string,
// which Parse refuses in turn.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(LUMERIC_SDP_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A function that returns a value cannot use ASSERT, so a parse failure is recorded with the
// offending line and the caller still receives whatever Parse left in d.
SessionDescription MustParse(const std::string& text) {
  SessionDescription d;
  ParseError e;
  EXPECT_TRUE(Parse(text, &d, &e)) << e.line << " - " << e.description;
  return d;
}

// The search resumes after the inserted text, so a replacement may contain what it replaces, as
// the VP8 rtpmap edit below does, without looping. `from` must not be empty, since an empty string
// matches at every position and the loop would not end. When nothing matches the text stays as it
// was, with no failure here.
void Replace(std::string& text, const std::string& from, const std::string& to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// The parameter is a fixture's file name, so each file runs and is reported as a test of its own.
class ChromiumFixtureTest : public testing::TestWithParam<const char*> {};

// Every description Chromium wrote parses, and writing it back loses nothing we read.
TEST_P(ChromiumFixtureTest, ParsesAndSurvivesARoundTrip) {
  auto d = MustParse(Fixture(GetParam()));
  ASSERT_FALSE(d.media.empty());
  const Group* bundle = d.FindGroup("BUNDLE");
  ASSERT_NE(bundle, nullptr);
  // Equal sizes mean that the bundle covers all the sections, with none left on a transport of its
  // own.
  EXPECT_EQ(bundle->mids.size(), d.media.size());
  for (const auto& m : d.media) {
    auto t = d.TransportOf(m);
    EXPECT_FALSE(t.ice_ufrag.empty());
    EXPECT_FALSE(t.ice_pwd.empty());
    ASSERT_TRUE(t.fingerprint);
    EXPECT_EQ(t.fingerprint->algorithm, "sha-256");
    // A SHA-256 digest has 32 bytes, each written as two hex digits with a colon between
    // neighbours: 32 * 3 - 1 = 95 characters.
    EXPECT_EQ(t.fingerprint->value.size(), 32u * 3 - 1);
    EXPECT_FALSE(t.setup.empty());
    EXPECT_TRUE(m.mid);
    if (m.is_rtp()) {
      EXPECT_TRUE(m.rtcp_mux);
      EXPECT_TRUE(m.direction);
      EXPECT_FALSE(m.rtpmaps.empty());
      EXPECT_FALSE(m.extmaps.empty());
    } else {
      EXPECT_EQ(m.protocol, "UDP/DTLS/SCTP");
      EXPECT_EQ(m.sctp_port, 5000);
      EXPECT_EQ(m.max_message_size, 262144u);
    }
  }
  const std::string written = Write(d);
  // Comparing models shows that the writer drops nothing the parser holds; comparing texts shows
  // that a second pass changes nothing more. The written text is not compared with the fixture
  // itself, so the writer is free to order lines its own way.
  EXPECT_EQ(MustParse(written), d);
  EXPECT_EQ(Write(MustParse(written)), written);
}

INSTANTIATE_TEST_SUITE_P(
    Chromium, ChromiumFixtureTest,
    testing::Values("chromium_data_offer.sdp", "chromium_data_answer.sdp", "chromium_media_offer.sdp",
                    "chromium_media_answer.sdp", "chromium_recvonly_offer.sdp",
                    "chromium_recvonly_answer.sdp", "chromium_simulcast_offer.sdp",
                    "chromium_simulcast_answer.sdp"));

TEST(SdpParserTest, ReadsTheTypedAttributesOfAMediaOffer) {
  auto d = MustParse(Fixture("chromium_media_offer.sdp"));
  // Fatal on a mismatch, because the references below index into d.media. They point into d, which
  // has to stay alive and unchanged while they are used.
  ASSERT_EQ(d.media.size(), 3u);
  EXPECT_TRUE(d.extmap_allow_mixed);
  EXPECT_TRUE(d.has_msid_semantic);
  const auto& audio = d.media[0];
  const auto& video = d.media[1];
  EXPECT_EQ(audio.media, "audio");
  EXPECT_EQ(video.media, "video");
  EXPECT_EQ(d.media[2].media, "application");
  EXPECT_EQ(d.TransportOf(audio).ice_options, std::vector<std::string>{"trickle"});
  EXPECT_EQ(audio.direction, Direction::kSendRecv);
  ASSERT_EQ(audio.msids.size(), 1u);
  EXPECT_FALSE(audio.msids[0].track_id.empty());
  const RtpMap* opus = audio.FindRtpMap(111);
  ASSERT_NE(opus, nullptr);
  EXPECT_EQ(opus->encoding, "opus");
  EXPECT_EQ(opus->clock_rate, 48000);
  EXPECT_EQ(opus->channels, 2);
  // Parameters are looked up by payload type and come back as the rest of the fmtp line, without
  // the number.
  EXPECT_EQ(audio.FmtpParameters(111), "minptime=10;useinbandfec=1");
  ASSERT_EQ(video.ssrc_groups.size(), 1u);
  EXPECT_EQ(video.ssrc_groups[0].semantics, "FID");
  EXPECT_EQ(video.ssrc_groups[0].ssrcs.size(), 2u);
  bool has_cname = false;
  // One ssrc line with a non-empty cname is enough; the other ssrc lines may carry other
  // attributes.
  for (const auto& s : video.ssrcs) has_cname |= s.attribute == "cname" && !s.value.empty();
  EXPECT_TRUE(has_cname);
  auto fbs = video.RtcpFeedbacks(96);
  // Feedback entries keep the order of their lines, and all that follows the payload type is one
  // string, so "ccm fir" and "nack pli" stay whole.
  EXPECT_EQ(fbs, (std::vector<std::string>{"goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"}));
  // An attribute we do not interpret is kept.
  bool has_xr = false;
  for (const auto& a : video.other) has_xr |= a.name == "rtcp-xr" && a.value == "rcvr-rtt=all";
  EXPECT_TRUE(has_xr);
}

TEST(SdpParserTest, ReadsRidsAndSimulcast) {
  auto d = MustParse(Fixture("chromium_simulcast_offer.sdp"));
  const auto& v = d.media[0];
  ASSERT_EQ(v.rids.size(), 3u);
  EXPECT_EQ(v.rids[0].id, "q");
  EXPECT_EQ(v.rids[0].direction, "send");
  // The simulcast value is kept as one unsplit string, while the rids it refers to are parsed into
  // id and direction.
  EXPECT_EQ(v.simulcast, "send q;h;f");
  // Chromium does not receive simulcast: its answer has neither rids nor a simulcast line.
  auto answer = MustParse(Fixture("chromium_simulcast_answer.sdp"));
  EXPECT_TRUE(answer.media[0].rids.empty());
  EXPECT_EQ(answer.media[0].direction, Direction::kRecvOnly);
}

// The session rewrites its own offers before applying them: a=inactive becomes a=recvonly, Opus gets
// ";stereo=1", video formats get an x-google-start-bitrate, on their fmtp line or on a new one.
TEST(SdpParserTest, AcceptsTheSessionsRewrites) {
  // All the edits build on this one string. The direction is first turned to inactive and parsed
  // in that state, then turned back, so the later checks see recvonly together with the fmtp
  // changes.
  std::string text = Fixture("chromium_recvonly_offer.sdp");
  Replace(text, "a=recvonly\r\n", "a=inactive\r\n");
  EXPECT_EQ(MustParse(text).media[0].direction, Direction::kInactive);
  Replace(text, "a=inactive\r\n", "a=recvonly\r\n");
  Replace(text, "a=fmtp:111 minptime=10;useinbandfec=1", "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1");
  Replace(text, "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f",
          "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f;"
          "x-google-start-bitrate=2500");
  Replace(text, "a=rtpmap:96 VP8/90000\r\n", "a=rtpmap:96 VP8/90000\r\na=fmtp:96 x-google-start-bitrate=2500\r\n");
  auto d = MustParse(text);
  const auto& audio = d.media[0];
  const auto& video = d.media[1];
  EXPECT_EQ(audio.direction, Direction::kRecvOnly);
  EXPECT_EQ(audio.FmtpParameters(111), "minptime=10;useinbandfec=1;stereo=1");
  auto params = SplitFmtpParameters(video.FmtpParameters(102));
  // Format 102 had three parameters, so the appended one is the fourth, at index 3. The size check
  // is fatal because that index is read next.
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[3], (std::pair<std::string, std::string>{"x-google-start-bitrate", "2500"}));
  EXPECT_EQ(video.FmtpParameters(96), "x-google-start-bitrate=2500");
  // Written back, the added line stays next to its format.
  EXPECT_NE(Write(d).find("a=rtpmap:96 VP8/90000\r\na=rtcp-fb:96 goog-remb"), std::string::npos);
  // The input had this fmtp line straight after the rtpmap, but the writer puts the format's
  // rtcp-fb lines there first, so the two are searched for separately.
  EXPECT_NE(Write(d).find("a=fmtp:96 x-google-start-bitrate=2500\r\n"), std::string::npos);
}

// The input has bare line feeds and ends with a blank line. Both are accepted, and the output is
// still written with CRLF, which is why the searches at the end look for "\r\n".
TEST(SdpParserTest, AcceptsBareLineFeedsAndKeepsUnknownAttributesInOrder) {
  const std::string text =
      "v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\nt=0 0\na=x-session-thing:1\na=group:BUNDLE 0\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\nc=IN IP4 0.0.0.0\na=ice-ufrag:abcd\n"
      "a=ice-pwd:0123456789012345678901\na=mid:0\na=x-first\na=x-second:two words\n"
      "a=sctp-port:5000\n\n";
  auto d = MustParse(text);
  ASSERT_EQ(d.other.size(), 1u);
  EXPECT_EQ(d.other[0], (Attribute{"x-session-thing", "1", true}));
  const auto& m = d.media.at(0);
  // Only the two unknown attributes land in `other`; ice-ufrag, ice-pwd, mid and sctp-port go to
  // typed fields and must not show up here as well.
  ASSERT_EQ(m.other.size(), 2u);
  // The last member tells whether a colon was present. "a=x-first" has none, so it is kept as
  // false with an empty value and is written back without a colon.
  EXPECT_EQ(m.other[0], (Attribute{"x-first", "", false}));
  EXPECT_EQ(m.other[1], (Attribute{"x-second", "two words", true}));
  const std::string out = Write(d);
  EXPECT_NE(out.find("a=x-first\r\na=x-second:two words\r\n"), std::string::npos);
  EXPECT_NE(out.find("a=x-session-thing:1\r\n"), std::string::npos);
}

TEST(SdpParserTest, RefusesMalformedLinesNamingThem) {
  // Most cases start from this valid head, so the appended line is the only fault and must be the
  // one reported. Several sit just outside a numeric range: payload type 200 is above 127, SSRC
  // 99999999999 does not fit 32 bits, and SCTP port 70000 does not fit 16.
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
  struct Case {
    std::string text;
    // The line as the error must report it, without its line ending. It is empty for empty input,
    // where there is no line to name, and for a blank line followed by more text, unlike the
    // trailing blank line accepted above.
    std::string line;
  } cases[] = {
      {"", ""},
      {"o=- 1 2 IN IP4 127.0.0.1\r\n", "o=- 1 2 IN IP4 127.0.0.1"},
      {"v=1\r\n", "v=1"},
      {head + "garbage\r\n", "garbage"},
      {head + "o=- 1\r\n", "o=- 1"},
      {head + "m=video\r\n", "m=video"},
      {head + "m=video 70000 UDP/TLS/RTP/SAVPF 96\r\n", "m=video 70000 UDP/TLS/RTP/SAVPF 96"},
      {head + "m=video 9 UDP/TLS/RTP/SAVPF x\r\n", "m=video 9 UDP/TLS/RTP/SAVPF x"},
      {head + video + "a=rtpmap:96 VP8\r\n", "a=rtpmap:96 VP8"},
      {head + video + "a=rtpmap:200 VP8/90000\r\n", "a=rtpmap:200 VP8/90000"},
      {head + video + "a=rtpmap:96 VP8/0\r\n", "a=rtpmap:96 VP8/0"},
      {head + video + "a=fmtp:x apt=96\r\n", "a=fmtp:x apt=96"},
      {head + video + "a=rtcp-fb:96\r\n", "a=rtcp-fb:96"},
      {head + video + "a=extmap:0 urn:x\r\n", "a=extmap:0 urn:x"},
      {head + video + "a=extmap:3/sideways urn:x\r\n", "a=extmap:3/sideways urn:x"},
      {head + video + "a=ssrc:99999999999 cname:x\r\n", "a=ssrc:99999999999 cname:x"},
      {head + video + "a=ssrc-group:FID 1 x\r\n", "a=ssrc-group:FID 1 x"},
      {head + video + "a=rid:q up\r\n", "a=rid:q up"},
      {head + video + "a=fingerprint:sha-256\r\n", "a=fingerprint:sha-256"},
      {head + video + "a=setup:sideways\r\n", "a=setup:sideways"},
      {head + video + "a=ice-ufrag:\r\n", "a=ice-ufrag:"},
      {head + video + "a=mid:\r\n", "a=mid:"},
      {head + video + "a=candidate:1 1 udp\r\n", "a=candidate:1 1 udp"},
      {head + video + "a=sctp-port:-1\r\n", "a=sctp-port:-1"},
      {head + video + "a=max-message-size:big\r\n", "a=max-message-size:big"},
      {head + video + "a=sctpmap:5000\r\n", "a=sctpmap:5000"},
      {head + video + "a=sctpmap:70000 webrtc-datachannel 1024\r\n", "a=sctpmap:70000 webrtc-datachannel 1024"},
      {head + video + "a=sctpmap:5000 webrtc-datachannel many\r\n", "a=sctpmap:5000 webrtc-datachannel many"},
      {head + video + "a=msid:a b c\r\n", "a=msid:a b c"},
      {head + "\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n", ""},
  };
  for (const auto& c : cases) {
    // A fresh description and error for each case, so a line left over from an earlier failure
    // cannot satisfy the check.
    SessionDescription d;
    ParseError e;
    EXPECT_FALSE(Parse(c.text, &d, &e)) << c.text;
    EXPECT_EQ(e.line, c.line) << c.text;
    EXPECT_FALSE(e.description.empty()) << c.text;
  }
}

// The data section's SCTP port in both forms: "a=sctp-port" in the newer, the m-line's port and
// "a=sctpmap" in the older; the older form survives a round trip.
TEST(SdpParserTest, ReadsTheSctpPortOfEitherDataSectionForm) {
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  struct Case {
    std::string section;
    bool legacy;
    // Empty when the section gives no usable port: either there is no sctp-port line, or the
    // m-line's value is out of range. The 99999 case still parses, and only its port is missing.
    // An sctpmap line makes a section legacy even when its m-line uses the newer protocol name.
    std::optional<int> port;
  } cases[] = {
      {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5002\r\n", false, 5002},
      {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", false, std::nullopt},
      {"m=application 9 DTLS/SCTP 5001\r\na=sctpmap:5001 webrtc-datachannel 1024\r\n", true, 5001},
      {"m=application 9 DTLS/SCTP 5003\r\n", true, 5003},
      {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctpmap:5004 webrtc-datachannel\r\n", true, 5004},
      {"m=application 9 DTLS/SCTP 99999\r\n", true, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string text = head + c.section;
    auto d = MustParse(text);
    ASSERT_EQ(d.media.size(), 1u) << text;
    EXPECT_EQ(d.media[0].legacy_sctp(), c.legacy) << text;
    EXPECT_EQ(d.media[0].SctpPort(), c.port) << text;
    // Here the output must equal the input byte for byte, even for the port 99999 that SctpPort()
    // does not return, so the original m-line value has to be kept.
    EXPECT_EQ(Write(d), text);
  }
  // Picks the row with the full sctpmap line by its position, so rows inserted before it would
  // shift this index.
  auto d = MustParse(head + cases[2].section);
  ASSERT_TRUE(d.media[0].sctpmap);
  EXPECT_EQ(d.media[0].sctpmap->protocol, "webrtc-datachannel");
  EXPECT_EQ(d.media[0].sctpmap->streams, 1024);
  // The sctpmap line is held in its typed field alone and not also kept as an unknown attribute.
  EXPECT_TRUE(d.media[0].other.empty());
}

TEST(CandidateTest, ParsesChromiumCandidatesAndWritesThemBack) {
  std::istringstream lines(Fixture("chromium_recvonly_candidates.txt"));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    Candidate c;
    std::string why;
    ASSERT_TRUE(ParseCandidate(line, &c, &why)) << line << ": " << why;
    EXPECT_EQ(c.address, "127.0.0.1");
    EXPECT_EQ(c.type, "host");
    EXPECT_EQ(WriteCandidate(c), line);
    ++count;
  }
  // Without this, an empty fixture would skip the loop and pass.
  EXPECT_GT(count, 0);
  Candidate relay;
  const std::string text =
      "candidate:2 1 udp 41885439 10.0.0.1 3478 typ relay raddr 0.0.0.0 rport 0 generation 0";
  // The reason pointer may be null when the caller does not want the text.
  ASSERT_TRUE(ParseCandidate(text, &relay, nullptr));
  EXPECT_EQ(relay.related_address, "0.0.0.0");
  EXPECT_EQ(relay.related_port, 0);
  EXPECT_EQ(WriteCandidate(relay), text);
}

// One fault for each text after the empty one: no "candidate:" prefix, no "typ" keyword, component
// 0, a priority beyond 32 bits, a port above 65535, an unknown type, and an extension name without
// its value.
TEST(CandidateTest, RefusesMalformedCandidates) {
  for (const char* text : {"", "1 1 udp 1 127.0.0.1 9 typ host", "candidate:1 1 udp 1 127.0.0.1 9 host",
                           "candidate:1 0 udp 1 127.0.0.1 9 typ host",
                           "candidate:1 1 udp 99999999999 127.0.0.1 9 typ host",
                           "candidate:1 1 udp 1 127.0.0.1 99999 typ host",
                           "candidate:1 1 udp 1 127.0.0.1 9 typ weird",
                           "candidate:1 1 udp 1 127.0.0.1 9 typ host generation"}) {
    Candidate c;
    std::string why;
    EXPECT_FALSE(ParseCandidate(text, &c, &why)) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
}

TEST(JsepTest, DescriptionsAndCandidatesFromText) {
  SdpParseError error;
  // A rollback carries no description, so its text is not parsed: "not sdp" is accepted and the
  // result has no media.
  auto rollback = CreateSessionDescription(SdpType::kRollback, "not sdp", &error);
  ASSERT_TRUE(rollback);
  EXPECT_EQ(rollback->type(), "rollback");
  EXPECT_TRUE(rollback->description().media.empty());
  EXPECT_FALSE(CreateSessionDescription(SdpType::kOffer, "v=0\r\nbad\r\n", &error));
  EXPECT_EQ(error.line, "bad");
  auto offer = CreateSessionDescription(SdpType::kOffer, Fixture("chromium_data_offer.sdp"), &error);
  ASSERT_TRUE(offer);
  auto copy = offer->Clone();
  std::string a, b;
  ASSERT_TRUE(offer->ToString(&a));
  ASSERT_TRUE(copy->ToString(&b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(SdpTypeFromString("answer"), SdpType::kAnswer);
  // Type names match case-sensitively; a string that is not an exact name gives no value.
  EXPECT_EQ(SdpTypeFromString("Answer"), std::nullopt);

  const std::string cand = "candidate:1 1 udp 2122260223 127.0.0.1 50714 typ host generation 0";
  // The candidate may arrive as a whole SDP line. The "a=" prefix and the CRLF are accepted and do
  // not appear in candidate().
  auto c = CreateIceCandidate("0", 0, "a=" + cand + "\r\n", &error);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->candidate(), cand);
  EXPECT_EQ(c->sdp_mid(), "0");
  EXPECT_FALSE(CreateIceCandidate("0", 0, "candidate:garbage", &error));
  EXPECT_EQ(error.line, "candidate:garbage");
}

}  // namespace
}  // namespace lumeric::sdp
