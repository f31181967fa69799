// The RTP side of a video stream: packets of each codec with the extensions in place and within the
// size limit, RTX answers to NACKs, and sender reports.
#include <gtest/gtest.h>

#include "extension_ids.h"
#include "lumeric/api/video/temporal_layers.h"
#include "lumeric/rtp/dependency_descriptor.h"
#include "lumeric/rtp/rtcp.h"
#include "lumeric/rtp/rtp_packet.h"
#include "lumeric/rtp/rtp_video_sender.h"

namespace lumeric {
namespace {

using testing::kIds;

// Gives media and RTX different SSRCs, payload types and first sequence numbers, so a mix-up of
// the two streams shows in the checks below. An empty `rid` stands for a single encoding without
// simulcast.
RtpVideoSenderConfig Config(VideoCodecType codec, std::string rid = "h") {
  RtpVideoSenderConfig c;
  c.ssrc = 1111;
  c.rtx_ssrc = 2222;
  c.payload_type = 102;
  c.rtx_payload_type = 103;
  c.codec = codec;
  c.mid = "0";
  c.rid = std::move(rid);
  c.cname = "cname-1";
  c.extensions = kIds;
  c.first_sequence_number = 65530;  // wraps within a frame
  c.first_rtx_sequence_number = 7;
  return c;
}

// A frame each packetizer accepts: Annex B NAL units for H.264, one OBU for AV1, opaque bytes otherwise.
std::vector<uint8_t> Frame(VideoCodecType codec, size_t size) {
  std::vector<uint8_t> f;
  if (codec == VideoCodecType::kH264) f = {0, 0, 0, 1, 0x65};
  if (codec == VideoCodecType::kAV1) {
    f = {0x32};  // a frame OBU with a size field
    // Writes the OBU's size as LEB128, seven bits a byte, low bits first, the top bit set while
    // more follow: 5000 becomes 0x88 0x27.
    for (size_t v = size;; ) {
      const uint8_t b = v & 0x7F;
      v >>= 7;
      f.push_back(static_cast<uint8_t>(b | (v ? 0x80 : 0)));
      if (!v) break;
    }
    // The size field counts just the bytes after it, so the total grows by the header: for 5000
    // that is 3 + 5000 bytes. Without this the OBU would claim more than the frame holds.
    size += f.size();
  }
  // Neighbouring bytes differ by 7, so two zeros never meet in the filler and no false Annex B
  // start code splits the H.264 NAL unit.
  for (size_t i = 0; f.size() < size; ++i) f.push_back(static_cast<uint8_t>(i * 7 + 1));
  return f;
}

// A missing extension becomes readable text, so the comparison fails with a message instead of
// dereferencing null.
std::string Text(const RtpExtensionValue* e) { return e ? std::string(e->value.begin(), e->value.end()) : "<none>"; }

// Each codec gets a fresh sender, so its sequence numbers start again at 65530 and the packet
// index alone predicts them.
TEST(RtpVideoSenderTest, FramesOfEveryCodecBecomePacketsWithTheExtensions) {
  for (VideoCodecType codec : {VideoCodecType::kH264, VideoCodecType::kVP8, VideoCodecType::kVP9, VideoCodecType::kAV1}) {
    SCOPED_TRACE(CodecTypeToPayloadString(codec));
    RtpVideoSender sender(Config(codec));
    CodecSpecificInfo info;
    info.vp9.width = 640;
    info.vp9.height = 360;
    const auto packets = sender.PacketizeFrame(Frame(codec, 5000), 90000, true, &info, 1000);
    // Four packets of 1200 bytes hold 4800 at most, so 5000 bytes need at least five even before
    // headers.
    ASSERT_GE(packets.size(), 5u);
    for (size_t i = 0; i < packets.size(); ++i) {
      const auto& p = packets[i];
      EXPECT_LE(p.bytes.size(), 1200u);
      EXPECT_EQ(p.type, PacketType::kVideo);
      EXPECT_EQ(p.transport_sequence_ext_id, kIds.transport_sequence_number);
      EXPECT_EQ(p.abs_send_time_ext_id, kIds.abs_send_time);
      auto parsed = ParseRtpPacket(p.bytes);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->header.ssrc, 1111u);
      EXPECT_EQ(parsed->header.payload_type, 102);
      EXPECT_EQ(parsed->header.timestamp, 90000u);
      // The cast makes the expected number wrap as the 16-bit field does: a packet with index 6
      // would be number 0.
      EXPECT_EQ(parsed->header.sequence_number, static_cast<uint16_t>(65530 + i));
      EXPECT_EQ(p.sequence_number, parsed->header.sequence_number);
      // The marker bit ends the frame, so it belongs on the last packet alone.
      EXPECT_EQ(parsed->header.marker, i + 1 == packets.size());
      EXPECT_EQ(Text(parsed->Find(kIds.mid)), "0");
      EXPECT_EQ(Text(parsed->Find(kIds.rid)), "h");
      // Presence and length are checked here, not the values.
      ASSERT_TRUE(parsed->Find(kIds.transport_sequence_number));
      EXPECT_EQ(parsed->Find(kIds.transport_sequence_number)->value.size(), 2u);
      ASSERT_TRUE(parsed->Find(kIds.abs_send_time));
      EXPECT_EQ(parsed->Find(kIds.abs_send_time)->value.size(), 3u);
    }
  }
}

TEST(RtpVideoSenderTest, NoRidIsSentForASingleEncodingAndUnknownCodecsSendNothing) {
  RtpVideoSender single(Config(VideoCodecType::kVP8, ""));
  auto packets = single.PacketizeFrame(Frame(VideoCodecType::kVP8, 100), 1, true, nullptr, 0);
  // An assert, as the next line indexes the first packet.
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_FALSE(ParseRtpPacket(packets[0].bytes)->Find(kIds.rid));

  // A codec without a packetizer yields an empty list, not a packet of raw bytes.
  RtpVideoSender generic(Config(VideoCodecType::kGeneric));
  EXPECT_TRUE(generic.PacketizeFrame(Frame(VideoCodecType::kGeneric, 100), 1, true, nullptr, 0).empty());
}

// AV1 with the dependency descriptor negotiated: every packet names its frame and where it starts and
// ends; the first packet of a key frame carries the structure, and later frames use its templates.
TEST(RtpVideoSenderTest, Av1PacketsCarryTheDependencyDescriptor) {
  RtpVideoSenderConfig config = Config(VideoCodecType::kAV1);
  config.extensions.dependency_descriptor = 12;
  RtpVideoSender sender(config);
  // Plays the receiver's memory: the structure from the key frame is kept to read the descriptors
  // of all later packets.
  std::optional<FrameDependencyStructure> structure;
  // Positions in the three-layer temporal pattern, one per frame. The last one starts the pattern
  // over, so position 0 is tested both as a key frame and as a delta frame.
  const std::vector<int> places = {0, 1, 2, 3, 0};
  for (size_t f = 0; f < places.size(); ++f) {
    SCOPED_TRACE(f);
    CodecSpecificInfo info;
    info.temporal.num_layers = 3;
    info.temporal.index_in_pattern = places[f];
    const auto packets = sender.PacketizeFrame(Frame(VideoCodecType::kAV1, f == 0 ? 3000 : 500),
                                               static_cast<uint32_t>(f * 3000), f == 0, &info, 1000);
    ASSERT_FALSE(packets.empty());
    ASSERT_GE(packets.size(), f == 0 ? 3u : 1u);
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_LE(packets[i].bytes.size(), 1200u);
      auto parsed = ParseRtpPacket(packets[i].bytes);
      ASSERT_TRUE(parsed && parsed->Find(12));
      // The very first packet is parsed with no known structure, so it has to bring its own.
      auto dd = ParseDependencyDescriptor(parsed->Find(12)->value, structure ? &*structure : nullptr);
      ASSERT_TRUE(dd);
      EXPECT_EQ(dd->attached_structure.has_value(), f == 0 && i == 0);
      if (dd->attached_structure) structure = dd->attached_structure;
      EXPECT_EQ(dd->start_of_frame, i == 0);
      EXPECT_EQ(dd->end_of_frame, i + 1 == packets.size());
      // Frame numbers count frames from 0, not packets: all packets of one frame share a number.
      EXPECT_EQ(dd->frame_number, f);
      // A key frame sits in layer 0 and refers to nothing; any other frame takes its layer and its
      // one reference distance from the pattern.
      EXPECT_EQ(dd->frame.temporal_id, f == 0 ? 0 : TemporalPatternAt(3, places[f]).temporal_idx);
      EXPECT_EQ(dd->frame.frame_diffs,
                f == 0 ? std::vector<int>{} : std::vector<int>{TemporalPatternAt(3, places[f]).reference_distance});
    }
  }
  // Not negotiated: no descriptor.
  RtpVideoSender plain(Config(VideoCodecType::kAV1));
  auto packets = plain.PacketizeFrame(Frame(VideoCodecType::kAV1, 100), 1, true, nullptr, 0);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_FALSE(ParseRtpPacket(packets[0].bytes)->Find(12));
}

// Times are in milliseconds: a resend at 1010 with a round trip of 100 blocks the request at 1050,
// while the one at 1200 is answered again.
TEST(RtpVideoSenderTest, NacksAreAnsweredWithRtxOncePerRoundTrip) {
  RtpVideoSender sender(Config(VideoCodecType::kVP8));
  const auto packets = sender.PacketizeFrame(Frame(VideoCodecType::kVP8, 3000), 4500, false, nullptr, 1000);
  ASSERT_GE(packets.size(), 3u);
  const uint16_t asked = packets[1].sequence_number;

  auto rtx = sender.OnNack({asked, 12345}, 1010, 100);  // the unknown one is skipped
  ASSERT_EQ(rtx.size(), 1u);
  EXPECT_EQ(rtx[0].type, PacketType::kRetransmission);
  EXPECT_EQ(rtx[0].ssrc, 2222u);
  auto r = ParseRtpPacket(rtx[0].bytes);
  auto original = ParseRtpPacket(packets[1].bytes);
  ASSERT_TRUE(r && original);
  EXPECT_EQ(r->header.ssrc, 2222u);
  EXPECT_EQ(r->header.payload_type, 103);
  EXPECT_EQ(r->header.sequence_number, 7);
  EXPECT_EQ(r->header.timestamp, 4500u);
  ASSERT_GE(r->payload.size(), 2u);
  // An RTX payload opens with the original sequence number, high byte first: 65531 is 0xFF 0xFB.
  // The original payload follows unchanged.
  EXPECT_EQ(r->payload[0] << 8 | r->payload[1], asked);
  EXPECT_EQ(std::vector<uint8_t>(r->payload.begin() + 2, r->payload.end()), original->payload);
  // The retransmission names the stream it repairs, not a stream of its own.
  EXPECT_FALSE(r->Find(kIds.rid));
  EXPECT_EQ(Text(r->Find(kIds.repaired_rid)), "h");
  EXPECT_EQ(Text(r->Find(kIds.mid)), "0");
  EXPECT_TRUE(r->Find(kIds.transport_sequence_number));

  EXPECT_TRUE(sender.OnNack({asked}, 1050, 100).empty()) << "resent again within the round trip";
  auto again = sender.OnNack({asked}, 1200, 100);
  ASSERT_EQ(again.size(), 1u);
  // The refused request used up no RTX sequence number, so 8 follows 7.
  EXPECT_EQ(again[0].sequence_number, 8);
  // Every number asked for counts, answered or not: two in the first NACK, then one in each of the
  // other two. Just two led to a resend.
  EXPECT_EQ(sender.counters().nacked_sequence_numbers, 4u);
  EXPECT_EQ(sender.counters().retransmitted_packets, 2u);

  auto no_rtx_config = Config(VideoCodecType::kVP8);
  // A zero payload type switches RTX off, even with an RTX SSRC still configured.
  no_rtx_config.rtx_payload_type = 0;
  RtpVideoSender without(no_rtx_config);
  auto sent = without.PacketizeFrame(Frame(VideoCodecType::kVP8, 100), 1, true, nullptr, 0);
  EXPECT_TRUE(without.OnNack({sent[0].sequence_number}, 10, 0).empty());
}

TEST(RtpVideoSenderTest, SenderReportsCountWhatLeftAndCarryTheCname) {
  RtpVideoSender sender(Config(VideoCodecType::kVP8));
  EXPECT_FALSE(sender.BuildSenderReport(1'700'000'000'000'000, 5'000'000)) << "nothing sent yet";
  const auto packets = sender.PacketizeFrame(Frame(VideoCodecType::kVP8, 2500), 90000, true, nullptr, 5000);
  size_t payload = 0;
  for (const auto& p : packets) {
    sender.OnPacketSent({.ssrc = 1111, .sequence_number = p.sequence_number, .size = p.bytes.size()});
    // The report counts payload bytes without headers or extensions, although `OnPacketSent` is
    // told the full packet size.
    payload += ParseRtpPacket(p.bytes)->payload.size();
  }
  sender.OnPacketSent({.ssrc = 2222, .size = 500});  // RTX counts on its own SSRC, not here

  // 100 ms after the frame: the RTP time has moved on by 9000 ticks.
  auto sr = sender.BuildSenderReport(1'700'000'000'000'000, 5'100'000);
  ASSERT_TRUE(sr);
  const auto& b = *sr;
  // Reads a big-endian 32-bit field at a byte offset of the report.
  auto u32 = [&](size_t at) { return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3]; };
  EXPECT_EQ(b[1], 200);
  EXPECT_EQ(u32(4), 1111u);
  // NTP counts from 1900 and Unix time from 1970, 2'208'988'800 seconds apart; the sum still fits
  // into 32 bits.
  EXPECT_EQ(u32(8), 1'700'000'000u + 2'208'988'800u);  // NTP seconds
  EXPECT_EQ(u32(16), 99000u);
  EXPECT_EQ(u32(20), packets.size());
  EXPECT_EQ(u32(24), payload);
  // The name is searched for in the whole buffer, so its position is left open.
  const std::string text(b.begin(), b.end());
  EXPECT_NE(text.find("cname-1"), std::string::npos);
}

}  // namespace
}  // namespace lumeric
