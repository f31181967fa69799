// Descriptions, candidates and RTP records: parsing, copies, and the conversions between the room
// logic's records, the bridge forms and lumeric's structures (what is carried, cut and fixed).
#include <gtest/gtest.h>

#include "webrtc/glue/rtp_convert.h"
#include "webrtc/native/jsep.h"
#include "webrtc/native/rtp_parameters.h"

namespace velmora::webrtc {
namespace {

// An offer with a single application section, mid 0. Lines end in CRLF, and the parse test
// searches the text for a=mid:0, so keep both when editing it.
const char kOffer[] =
    "v=0\r\n"
    "o=- 1 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:abcd\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuv\r\n"
    "a=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n";

TEST(SessionDescription, ParsesCopiesAndNeverShowsTheSdp) {
  auto parsed = SessionDescription::parse(kOffer, SdpType::Offer);
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  const SessionDescription& d = parsed.value();
  EXPECT_EQ(d.sdp_type(), SdpType::Offer);
  EXPECT_NE(d.to_string().find("a=mid:0"), std::string::npos);
  SessionDescription copy = d.clone();
  EXPECT_EQ(copy.to_string(), d.to_string());
  EXPECT_EQ(d.debug_string(), "SessionDescription { sdp_type: Offer }");

  // For a rollback the text need not be an SDP: nonsense that would fail as an answer is accepted
  // here, and the type is still reported.
  auto rollback = SessionDescription::parse("not an sdp at all", SdpType::Rollback);
  ASSERT_TRUE(rollback.ok());
  EXPECT_EQ(rollback.value().sdp_type(), SdpType::Rollback);

  auto bad = SessionDescription::parse("v=0\r\nnonsense\r\n", SdpType::Answer);
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().description.empty());
  EXPECT_EQ(bad.error().to_string().rfind("Failed to parse sdp: ", 0), 0u);
  // The text ends at its first NUL, as a C string would.
  std::string with_nul = std::string(kOffer) + std::string("\0garbage", 8);
  // The explicit length 8 keeps the NUL and the seven letters after it in the string. Built from
  // the literal alone, the tail would be empty and this check would test nothing.
  EXPECT_TRUE(SessionDescription::parse(with_nul, SdpType::Offer).ok());
}

TEST(IceCandidate, ParsesUpToTheFirstNulAndSharesItsHolder) {
  const std::string line = "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host";
  auto parsed = IceCandidate::parse("0", 0, line + std::string("\0 junk", 6));
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  IceCandidate c = parsed.value();
  EXPECT_EQ(c.candidate(), line);
  EXPECT_EQ(c.sdp_mid(), "0");
  EXPECT_EQ(c.sdp_mline_index(), 0);
  EXPECT_EQ(c.debug_string(), "IceCandidate { candidate: \"" + line + "\" }");
  IceCandidate clone = c;
  EXPECT_EQ(clone.holder(), c.holder());
  auto bad = IceCandidate::parse("0", 0, "candidate:nonsense");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().description.empty());
}

// Builds the input of the round-trip test. It sets fields that survive the record and four that do
// not (bitrate_priority, min_bitrate_bps, num_temporal_layers, adaptive_ptime), each of those with
// a value that differs from what comes back, so that the loss is visible.
lumeric::RtpParameters native_parameters() {
  lumeric::RtpParameters n;
  n.transaction_id = "t1";
  n.mid = "1";
  lumeric::RtpCodecParameters h264;
  h264.name = "H264";
  h264.kind = lumeric::MediaType::VIDEO;
  h264.payload_type = 102;
  h264.clock_rate = 90000;
  h264.rtcp_feedback = {{lumeric::RtcpFeedbackType::NACK, lumeric::RtcpFeedbackMessageType::PLI},
                        {lumeric::RtcpFeedbackType::TRANSPORT_CC, std::nullopt}};
  h264.parameters = {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}};
  n.codecs.push_back(h264);
  lumeric::RtpCodecParameters odd;
  odd.name = "x";
  // The casts reach kinds other than audio and video: 2 is read as the prefix data, while 7 gives
  // an empty prefix, so the MIME type becomes /x.
  odd.kind = static_cast<lumeric::MediaType>(2);
  n.codecs.push_back(odd);
  odd.kind = static_cast<lumeric::MediaType>(7);
  n.codecs.push_back(odd);
  n.header_extensions.push_back({"urn:ietf:params:rtp-hdrext:sdes:mid", 4, false});
  lumeric::RtpEncodingParameters e;
  e.ssrc = 1234;
  e.bitrate_priority = 2.0;
  e.network_priority = lumeric::Priority::kHigh;
  e.max_bitrate_bps = 3'000'000;
  e.min_bitrate_bps = 100'000;
  e.max_framerate = 20;
  e.num_temporal_layers = 2;
  e.scale_resolution_down_by = 2.0;
  e.scalability_mode = "L1T3";
  // Starts as false so that the test can switch it on in the record and see the edit arrive in the
  // structure written back.
  e.active = false;
  e.rid = "q";
  e.adaptive_ptime = true;
  n.encodings.push_back(e);
  n.rtcp.ssrc = 99;
  n.rtcp.cname = "cname";
  n.rtcp.reduced_size = true;
  n.degradation_preference = lumeric::DegradationPreference::MAINTAIN_RESOLUTION;
  return n;
}

TEST(RtpParameters, ReadAndWrittenBackCarriesWhatTheRecordHolds) {
  const lumeric::RtpParameters native = native_parameters();
  RtpParameters p = from_bridge(velmora_ffi::rtp_parameters_from_native(native));
  EXPECT_EQ(p.transaction_id, "t1");
  ASSERT_EQ(p.codecs.size(), 3u);
  EXPECT_EQ(p.codecs[0].mime_type, "video/H264");
  EXPECT_EQ(p.codecs[0].payload_type, 102);
  EXPECT_EQ(p.codecs[0].clock_rate, 90000u);
  EXPECT_FALSE(p.codecs[0].max_ptime);
  EXPECT_EQ(p.codecs[0].parameters.front().first, "packetization-mode");  // the native key order
  EXPECT_EQ(p.codecs[1].mime_type, "data/x");
  EXPECT_EQ(p.codecs[2].mime_type, "/x");
  ASSERT_EQ(p.encodings.size(), 1u);
  EXPECT_EQ(p.encodings[0].max_bitrate, 3'000'000u);
  EXPECT_EQ(p.encodings[0].priority, Priority::High);
  EXPECT_EQ(p.encodings[0].scalability_mode, "L1T3");
  EXPECT_EQ(p.rtcp.ssrc, 99u);
  EXPECT_EQ(p.degradation_preference, DegradationPreference::MaintainResolution);

  p.encodings[0].active = true;
  const lumeric::RtpParameters back = velmora_ffi::rtp_parameters_to_native(to_bridge(p));
  EXPECT_EQ(back.transaction_id, "t1");
  // Only the H264 codec is compared after the return trip. The data/x and /x entries also pass
  // through the conversion, without the abort that a codec capability with a bad media type
  // causes, but their result is not checked.
  EXPECT_EQ(back.codecs[0], native.codecs[0]);
  EXPECT_EQ(back.header_extensions, native.header_extensions);
  const auto& e = back.encodings.at(0);
  // Four values do not survive the record: the 2.0 set as bitrate_priority comes back as 1.0, and
  // the next three come back unset.
  EXPECT_EQ(e.bitrate_priority, 1.0);
  EXPECT_FALSE(e.min_bitrate_bps);
  EXPECT_FALSE(e.num_temporal_layers);
  EXPECT_FALSE(e.adaptive_ptime);
  EXPECT_EQ(e.ssrc, 1234u);
  EXPECT_EQ(e.rid, "q");
  EXPECT_TRUE(e.active);
  EXPECT_EQ(e.max_bitrate_bps, 3'000'000);
  EXPECT_EQ(e.max_framerate, 20.0);
  EXPECT_EQ(e.scale_resolution_down_by, 2.0);
  EXPECT_EQ(e.scalability_mode, "L1T3");
  EXPECT_EQ(e.network_priority, lumeric::Priority::kHigh);
  EXPECT_EQ(back.rtcp, native.rtcp);
  EXPECT_EQ(back.degradation_preference, native.degradation_preference);
}

// Values too wide for the target field lose their high bits; they are not clamped or rejected. The
// cases cover both directions: record to bridge for bitrate and clock rate, bridge to record for
// payload type and channels.
TEST(RtpParameters, TruncationsOfNarrowFields) {
  RtpEncodingParameters e;
  e.max_bitrate = (uint64_t{1} << 32) + 5;  // keeps the low 32 bits
  EXPECT_EQ(to_bridge(e).max_bitrate, 5);
  e.max_bitrate = 0x80000000u;  // a limit of 2^31 becomes negative
  EXPECT_EQ(to_bridge(e).max_bitrate, INT32_MIN);
  e.scalability_mode.reset();
  EXPECT_FALSE(velmora_ffi::encoding_to_native(to_bridge(e)).scalability_mode);

  velmora_ffi::RtpCodecParameters b;
  b.payload_type = 0x1ff;  // 8 bits
  // An optional number crosses the bridge next to a has_ flag, so both are set here. Channels
  // 0x10002 is 65538 and its low 16 bits leave 2; payload type 0x1ff is 511 and its low 8 bits
  // leave 255.
  b.has_channels = true;
  b.channels = 0x10002;  // 16 bits
  b.has_clock_rate = true;
  b.clock_rate = 48000;
  const RtpCodecParameters c = from_bridge(b);
  EXPECT_EQ(c.payload_type, 0xff);
  EXPECT_EQ(c.channels, 2u);
  RtpCodecParameters wide = c;
  wide.clock_rate = (uint64_t{1} << 32) + 90000;
  EXPECT_EQ(to_bridge(wide).clock_rate, 90000);
}

TEST(RtpCapabilities, FormatLinesAndCodecPreferences) {
  lumeric::RtpCapabilities native;
  lumeric::RtpCodecCapability h264;
  h264.name = "H264";
  h264.kind = lumeric::MediaType::VIDEO;
  h264.clock_rate = 90000;
  h264.parameters = {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}, {"level-asymmetry-allowed", "1"}};
  native.codecs.push_back(h264);
  lumeric::RtpCodecCapability vp8;
  vp8.name = "VP8";
  vp8.kind = lumeric::MediaType::VIDEO;
  native.codecs.push_back(vp8);
  native.header_extensions.push_back({"urn:x", 3, false, lumeric::RtpTransceiverDirection::kSendOnly});
  native.fec = {lumeric::FecMechanism::RED};

  const RtpCapabilities caps = from_bridge(velmora_ffi::rtp_capabilities_from_native(native));
  ASSERT_EQ(caps.codecs.size(), 2u);
  EXPECT_EQ(caps.codecs[0].mime_type, "video/H264");
  EXPECT_EQ(caps.codecs[0].sdp_fmtp_line, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  // A codec without parameters gets no format line at all, which is distinct from an empty one.
  EXPECT_EQ(caps.codecs[1].sdp_fmtp_line, std::nullopt);
  EXPECT_EQ(caps.header_extensions.at(0).direction, RtpTransceiverDirection::SendOnly);

  // Written back as preferences, and read again from lumeric, the lines come back the same way.
  struct Case {
    std::string line, read_back;
  };
  // Each line is split at semicolons into keyed values, then joined again in key order. In a=1;b
  // the piece b has no equals sign, so it is held under the empty key and printed without one. The
  // trailing semicolon of a=1; adds an empty piece, which prints as nothing before the separator
  // and gives ;a=1. In k=v=w everything from the first equals sign on is lost.
  const Case cases[] = {
      {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
       "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
      {"a=1;b", "b;a=1"},  // the empty key sorts first
      {"x=1;x=2", "x=1"},  // the first value of a key stays
      {"a=1;", ";a=1"},
      {"k=v=w", "k"},
  };
  for (const auto& c : cases) {
    // The MIME type is split at the slash: video becomes the kind and H264 the name. The payload
    // type stays unset, as the capability passed in has none.
    auto n = velmora_ffi::codec_capabilities_to_native({to_bridge(RtpCodecCapability{"video/H264", 90000, {}, c.line})});
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].name, "H264");
    EXPECT_EQ(n[0].kind, lumeric::MediaType::VIDEO);
    EXPECT_EQ(n[0].clock_rate, 90000);
    EXPECT_FALSE(n[0].preferred_payload_type);
    lumeric::RtpCapabilities again;
    again.codecs = n;
    EXPECT_EQ(from_bridge(velmora_ffi::rtp_capabilities_from_native(again)).codecs[0].sdp_fmtp_line, c.read_back) << c.line;
  }
  auto none = velmora_ffi::codec_capabilities_to_native({to_bridge(RtpCodecCapability{"audio/opus", 48000, 2, {}})});
  EXPECT_EQ(none[0].kind, lumeric::MediaType::AUDIO);
  EXPECT_EQ(none[0].num_channels, 2);
  EXPECT_TRUE(none[0].parameters.empty());
}

TEST(RtpTransceiverInit, DirectionStreamsAndEncodings) {
  RtpTransceiverInit init;
  init.direction = RtpTransceiverDirection::SendOnly;
  init.stream_ids = {"s1"};
  RtpEncodingParameters q;
  q.rid = "q";
  q.max_bitrate = 3'000'000;
  q.max_framerate = 20;
  init.send_encodings.push_back(q);
  // The encoding sets no bitrate priority or minimum bitrate. The native side gets 1.0 for the
  // first and nothing for the second, just as when parameters are written back.
  const lumeric::RtpTransceiverInit n = velmora_ffi::transceiver_init_to_native(to_bridge(init));
  EXPECT_EQ(n.direction, lumeric::RtpTransceiverDirection::kSendOnly);
  EXPECT_EQ(n.stream_ids, std::vector<std::string>{"s1"});
  ASSERT_EQ(n.send_encodings.size(), 1u);
  EXPECT_EQ(n.send_encodings[0].rid, "q");
  EXPECT_EQ(n.send_encodings[0].max_bitrate_bps, 3'000'000);
  EXPECT_EQ(n.send_encodings[0].bitrate_priority, 1.0);
  EXPECT_FALSE(n.send_encodings[0].min_bitrate_bps);
}

// EXPECT_DEATH runs each statement in a child process and matches the message on its standard
// error, so an abort does not end the test run. A known media type is not enough without a slash:
// video alone is refused like application/x.
TEST(RtpRecordsDeathTest, BrokenInvariantsOfOurOwnValues) {
  EXPECT_DEATH(to_bridge(RtpCodecCapability{"application/x", {}, {}, {}}), "invalid media type");
  EXPECT_DEATH(to_bridge(RtpCodecCapability{"video", {}, {}, {}}), "invalid media type");
  EXPECT_DEATH(to_priority(4), "unknown Priority");
  EXPECT_DEATH(to_direction(5), "unknown RtpTransceiverDirection");
  // 4 is still a valid direction, so the 5 above is the first value past it.
  EXPECT_EQ(to_direction(4), RtpTransceiverDirection::Stopped);
}

}  // namespace
}  // namespace velmora::webrtc
