/*
 * Checks the text-level rewriting and parsing of session descriptions against tables of small
 * inputs. The rewrites turn inactive RTP sections into receive-only ones, add stereo to Opus and
 * set a start bitrate for video codecs; the rest derive that bitrate, recognise codecs, read the
 * message size limit and trim white space. Results are compared as whole strings, so line
 * separators count as much as the attributes. The cases are independent of each other, except that
 * the bitrate test counts log lines over its whole table.
 */
#include <gtest/gtest.h>

#include <string>

#include "rtc_engine/sdp_munging.h"
#include "runtime/log_capture.h"

namespace velmora::rtc_engine {
namespace {

// The name is streamed when an expectation fails, which tells the rows of a table apart.
struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(SdpMunging, Recvonly) {
  // Only sections whose m= line names an RTP profile are changed, and lines before the first m=
  // line belong to no section. Once the text contains CRLF, that alone separates lines: in the
  // lone LF case everything up to the final CRLF is one line, so its a=inactive is not matched.
  const Case cases[] = {
      {"rtp section inactive becomes recvonly", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=inactive\r\n",
       "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=recvonly\r\n"},
      {"trimmed match replaces the whole line", "m=video 9 UDP/TLS/RTP/SAVPF 96\n  a=inactive \n",
       "m=video 9 UDP/TLS/RTP/SAVPF 96\na=recvonly\n"},
      {"data section and session part untouched",
       "a=inactive\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=inactive\r\n",
       "a=inactive\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=inactive\r\n"},
      {"missing final separator is appended", "v=0\nm=audio 9 RTP/AVP 0", "v=0\nm=audio 9 RTP/AVP 0\n"},
      {"lone LF inside CRLF text does not split", "m=audio 9 RTP/AVP 0\na=x\na=inactive\r\n",
       "m=audio 9 RTP/AVP 0\na=x\na=inactive\r\n"},
      {"other attributes kept", "m=audio 9 RTP/AVP 0\r\na=sendrecv\r\n", "m=audio 9 RTP/AVP 0\r\na=sendrecv\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(munge_recvonly(c.in), c.out) << c.name;
}

TEST(SdpMunging, Stereo) {
  // The payload type comes from the Opus rtpmap line and must match the fmtp number in full, so
  // 111 does not touch 1111. Text without Opus comes back unchanged, even lacking a final
  // separator, whereas text with Opus gains one.
  const Case cases[] = {
      {"opus fmtp gets stereo",
       "m=audio 9 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n",
       "m=audio 9 RTP/AVP 111\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1;stereo=1\r\n"},
      {"sprop-stereo counts as present", "a=rtpmap:111 opus/48000/2\na=fmtp:111 sprop-stereo=1\n",
       "a=rtpmap:111 opus/48000/2\na=fmtp:111 sprop-stereo=1\n"},
      {"1111 is not 111", "a=rtpmap:111 opus/48000/2\na=fmtp:1111 x=1\n", "a=rtpmap:111 opus/48000/2\na=fmtp:1111 x=1\n"},
      {"no opus: input returned exactly", "a=rtpmap:0 PCMU/8000\na=fmtp:0 x=1", "a=rtpmap:0 PCMU/8000\na=fmtp:0 x=1"},
      {"opus without final separator gets one", "a=rtpmap:111 opus/48000/2\na=fmtp:111 a=1",
       "a=rtpmap:111 opus/48000/2\na=fmtp:111 a=1;stereo=1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(munge_stereo(c.in), c.out) << c.name;
}

TEST(SdpMunging, StartBitrate) {
  // The fmtp line is looked up by payload type across the whole text, not within one section. If
  // there is none, a new line is put right after each matching rtpmap, so a type listed twice gets
  // two. An existing bitrate is replaced in place, keeping the parameters around it.
  const Case cases[] = {
      {"vp8 without fmtp gets a new line", "m=video 9 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n",
       "m=video 9 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\na=fmtp:96 x-google-start-bitrate=1000\r\n"},
      {"existing value replaced in the middle",
       "a=rtpmap:102 H264/90000\na=fmtp:102 level-asymmetry-allowed=1;x-google-start-bitrate=500;packetization-mode=1\n",
       "a=rtpmap:102 H264/90000\na=fmtp:102 level-asymmetry-allowed=1;x-google-start-bitrate=1000;packetization-mode=1\n"},
      {"parameter appended", "a=rtpmap:102 H264/90000\na=fmtp:102 packetization-mode=1\n",
       "a=rtpmap:102 H264/90000\na=fmtp:102 packetization-mode=1;x-google-start-bitrate=1000\n"},
      {"fmtp in another section counts", "m=video 1\na=rtpmap:96 VP8/90000\nm=video 2\na=fmtp:96 a=1\n",
       "m=video 1\na=rtpmap:96 VP8/90000\nm=video 2\na=fmtp:96 a=1;x-google-start-bitrate=1000\n"},
      {"repeated pt without fmtp gets a line per rtpmap", "m=video 1\na=rtpmap:96 VP8/90000\nm=video 2\na=rtpmap:96 VP8/90000\n",
       "m=video 1\na=rtpmap:96 VP8/90000\na=fmtp:96 x-google-start-bitrate=1000\nm=video 2\na=rtpmap:96 VP8/90000\n"
       "a=fmtp:96 x-google-start-bitrate=1000\n"},
      {"rtx and lower case are no video codecs", "a=rtpmap:97 rtx/90000\na=rtpmap:98 h264/90000",
       "a=rtpmap:97 rtx/90000\na=rtpmap:98 h264/90000"},
  };
  log::ScopedCapture capture;
  for (const auto& c : cases) EXPECT_EQ(munge_start_bitrate(c.in, 1000), c.out) << c.name;
  // The capture spans the table: the first case creates one such line and the repeated payload
  // type creates two, making 3. The other VP8 case finds an fmtp line and creates none.
  EXPECT_EQ(capture.sink()
                .matching("velmora::rtc_engine::peer_transport",
                          "Creating fmtp line for VP8/90000 (pt=96): a=fmtp:96 x-google-start-bitrate=1000")
                .size(),
            3u);
}

TEST(SdpMunging, StartBitrateKbpsAndVideoCodecs) {
  // The result is 90 percent of the rate in kbps, at most 1000, and nothing below 300,000 bps. For
  // 305,000 that is 274.5, expected as 275, so the fraction is not cut off. The largest 64-bit
  // input must reach the cap without wrapping around.
  const std::pair<uint64_t, std::optional<uint32_t>> cases[] = {
      {0, std::nullopt},       {299'999, std::nullopt}, {300'000, 270},    {305'000, 275},
      {500'000, 450},          {1'110'000, 999},        {1'111'000, 1000}, {3'000'000, 1000},
      {UINT64_MAX, 1000},
  };
  for (auto [bps, want] : cases) EXPECT_EQ(start_bitrate_kbps(bps), want) << bps;
  // Matching is case-sensitive and takes the clock rate into account: a suffix after 90000 is
  // accepted, but VP8/9000 is not.
  for (const char* yes : {"VP8/90000", "VP9/90000", "AV1/90000", "H264/90000", "H265/90000", "VP8/90000/2"})
    EXPECT_TRUE(is_video_codec(yes)) << yes;
  for (const char* no : {"rtx/90000", "h264/90000", "VP8/9000", "opus/48000/2", ""}) EXPECT_FALSE(is_video_codec(no)) << no;
}

TEST(SdpMunging, MaxMessageSize) {
  // The first max-message-size line decides, even when its value is unusable: -1 followed by 5
  // gives nothing, not 5. Surrounding spaces and a leading plus are accepted. The largest 64-bit
  // value parses, and one more gives no value instead of wrapping.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"a=max-message-size:262144\r\n", 262144},
      {"v=0\na=max-message-size:16384\r\n", 16384},
      {"  a=max-message-size: +42 \n", 42},
      {"a=max-message-size:-1\na=max-message-size:5\n", std::nullopt},
      {"a=max-message-size:abc", std::nullopt},
      {"a=max-message-size:", std::nullopt},
      {"a=max-message-size:18446744073709551616", std::nullopt},
      {"a=max-message-size:18446744073709551615", UINT64_MAX},
      {"a=max-message-size:7\na=max-message-size:9", 7},
      {"v=0\n", std::nullopt},
  };
  for (auto [sdp, want] : cases) EXPECT_EQ(parse_max_message_size(sdp), want) << sdp;
}

TEST(SdpMunging, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode("\xc2\xa0\t a=inactive\xe3\x80\x80\r"), "a=inactive");
  EXPECT_EQ(trim_unicode("\xe2\x80\x83"), "");
  // A multi-byte character that is not white space must survive at the end, so trimming has to
  // work on whole characters and not on single bytes.
  EXPECT_EQ(trim_unicode("x\xc3\xa9"), "x\xc3\xa9");
  // The literal is split after the escape because a hex escape takes in every hex digit that
  // follows, and the "a" of "a=inactive" is one. The row also shows that munge_recvonly ignores
  // Unicode white space when matching and drops it from the replaced line.
  EXPECT_EQ(munge_recvonly("m=audio RTP/\n\xc2\xa0" "a=inactive\n"), "m=audio RTP/\na=recvonly\n");
}

}  // namespace
}  // namespace velmora::rtc_engine
