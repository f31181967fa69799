#include "lumeric/rtp/rtcp.h"

#include <gtest/gtest.h>

#include <limits>

namespace lumeric {
namespace {

using Bytes = std::vector<uint8_t>;

// A compound as a receiver sends it: RR with one block, NACK, PLI, FIR and transport-wide feedback.
Bytes ReceiverCompound() {
  return {
      // RR, one block: ssrc 0x11, lost 10/256, cumulative -2, highest 0x10005, jitter 9, LSR 0x1234, DLSR 0x20000
      0x81, 201, 0, 7, 0, 0, 0, 0x99, 0, 0, 0, 0x11, 10, 0xFF, 0xFF, 0xFE, 0, 1, 0, 5, 0, 0, 0, 9, 0, 0, 0x12, 0x34,
      0, 2, 0, 0,
      // NACK of 100, then 102 and 116 (bits 1 and 15 of the mask)
      0x81, 205, 0, 3, 0, 0, 0, 0x99, 0, 0, 0, 0x11, 0, 100, 0x80, 0x02,
      // PLI
      0x81, 206, 0, 2, 0, 0, 0, 0x99, 0, 0, 0, 0x11,
      // FIR for 0x11, sequence 3
      0x84, 206, 0, 4, 0, 0, 0, 0x99, 0, 0, 0, 0, 0, 0, 0, 0x11, 3, 0, 0, 0,
      // Transport-wide feedback: base 1000, 4 packets, reference 2 (128 ms), count 7;
      // a two-bit vector chunk: small, not received, large, small; deltas 4 (1 ms), -8 (-2 ms), 0.
      0x8F, 205, 0, 6, 0, 0, 0, 0x99, 0, 0, 0, 0x11, 0x03, 0xE8, 0, 4, 0, 0, 2, 7, 0xD2, 0x40, 4, 0xFF, 0xF8, 0,
      0, 0,
  };
}

TEST(Rtcp, ReadsEveryFeedbackOfACompound) {
  const RtcpReceived r = ParseRtcp(ReceiverCompound());
  ASSERT_EQ(r.report_blocks.size(), 1u);
  const ReportBlock& b = r.report_blocks[0];
  EXPECT_EQ(b.source_ssrc, 0x11u);
  EXPECT_EQ(b.fraction_lost, 10);
  EXPECT_EQ(b.cumulative_lost, -2);
  EXPECT_EQ(b.extended_highest_sequence, 0x10005u);
  EXPECT_EQ(b.jitter, 9u);
  EXPECT_EQ(b.last_sr, 0x1234u);
  EXPECT_EQ(b.delay_since_last_sr, 0x20000u);
  ASSERT_EQ(r.nacks.size(), 1u);
  EXPECT_EQ(r.nacks[0].media_ssrc, 0x11u);
  EXPECT_EQ(r.nacks[0].sequence_numbers, (std::vector<uint16_t>{100, 102, 116}));
  EXPECT_EQ(r.pli_ssrcs, std::vector<uint32_t>{0x11});
  ASSERT_EQ(r.firs.size(), 1u);
  EXPECT_EQ(r.firs[0].ssrc, 0x11u);
  EXPECT_EQ(r.firs[0].sequence, 3);
  ASSERT_EQ(r.transport_feedback.size(), 1u);
  const TransportFeedback& fb = r.transport_feedback[0];
  EXPECT_EQ(fb.base_sequence, 1000);
  EXPECT_EQ(fb.reference_time_us, 128'000);
  EXPECT_EQ(fb.feedback_count, 7);
  ASSERT_EQ(fb.packets.size(), 4u);
  EXPECT_TRUE(fb.packets[0].received);
  EXPECT_EQ(fb.packets[0].arrival_delta_us, 1000);
  EXPECT_FALSE(fb.packets[1].received);
  EXPECT_EQ(fb.packets[2].arrival_delta_us, -2000);
  EXPECT_EQ(fb.packets[3].sequence_number, 1003);
  EXPECT_EQ(fb.packets[3].arrival_delta_us, 0);
}

TEST(Rtcp, RunLengthAndOneBitChunks) {
  const Bytes fb = {0x8F, 205, 0, 8, 0, 0, 0, 1, 0, 0, 0, 2, 0xFF, 0xFF, 0, 17, 0xFF, 0xFF, 0xFF, 0,
                    // run of 3 small deltas, then a one-bit vector of 14: 1 0 1 0 ...
                    0x20, 0x03, 0xAA, 0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0};
  const RtcpReceived r = ParseRtcp(fb);
  ASSERT_EQ(r.transport_feedback.size(), 1u);
  const TransportFeedback& f = r.transport_feedback[0];
  EXPECT_EQ(f.reference_time_us, -64'000);
  ASSERT_EQ(f.packets.size(), 17u);
  EXPECT_EQ(f.packets[0].sequence_number, 65535);
  EXPECT_EQ(f.packets[1].sequence_number, 0);  // wraps
  int received = 0;
  for (const auto& p : f.packets) received += p.received;
  EXPECT_EQ(received, 3 + 7);
  EXPECT_EQ(f.packets[2].arrival_delta_us, 750);
}

// REMB: 1,500,000 bit/s (mantissa 187500, exponent 3) for two SSRCs, after an application-layer
// feedback of another kind (loss notification), which is not taken for one; a REMB that names more
// SSRCs than it holds ends the reading.
TEST(Rtcp, ReadsReceiverEstimatedMaximumBitrate) {
  const Bytes lntf = {0x8F, 206, 0, 5, 0, 0, 0, 0x99, 0, 0, 0, 0x11, 'L', 'N', 'T', 'F', 0, 1, 0, 2, 0, 0, 0, 0};
  const Bytes remb = {0x8F, 206, 0, 6, 0, 0, 0, 0x99, 0, 0, 0, 0, 'R', 'E', 'M', 'B',
                      2, 0x0E, 0xDC, 0x6C, 0, 0, 0, 0x11, 0, 0, 0, 0x22};
  Bytes c = lntf;
  c.insert(c.end(), remb.begin(), remb.end());
  RtcpReceived r = ParseRtcp(c);
  ASSERT_EQ(r.rembs.size(), 1u);
  EXPECT_EQ(r.rembs[0].bitrate_bps, 1'500'000u);
  EXPECT_EQ(r.rembs[0].ssrcs, (std::vector<uint32_t>{0x11, 0x22}));
  EXPECT_TRUE(r.pli_ssrcs.empty());

  // The largest exponent saturates instead of overflowing.
  Bytes huge = remb;
  huge[17] = 0xFF;
  EXPECT_EQ(ParseRtcp(huge).rembs.at(0).bitrate_bps, std::numeric_limits<uint64_t>::max());

  Bytes short_list = remb;
  short_list[16] = 3;
  const Bytes after = ReceiverCompound();
  short_list.insert(short_list.end(), after.begin(), after.end());
  r = ParseRtcp(short_list);
  EXPECT_TRUE(r.rembs.empty());
  EXPECT_TRUE(r.report_blocks.empty());
}

TEST(Rtcp, MalformedPacketEndsTheReadingButKeepsWhatCameBefore) {
  Bytes c = ReceiverCompound();
  c.resize(c.size() - 4);  // transport feedback now claims more than there is
  const RtcpReceived r = ParseRtcp(c);
  EXPECT_EQ(r.firs.size(), 1u);
  EXPECT_TRUE(r.transport_feedback.empty());
  for (size_t cut = 0; cut < c.size(); ++cut) ParseRtcp(std::span(c.data(), cut));  // never reads past
  EXPECT_TRUE(ParseRtcp(Bytes{0x40, 201, 0, 1, 0, 0, 0, 0}).report_blocks.empty());  // version 1
}

TEST(Rtcp, SenderReportWithCname) {
  const Bytes sr = BuildSenderReport({0xA1B2C3D4, 0x0102030405060708, 90000, 12, 3400}, "abc");
  ASSERT_EQ(sr.size(), 28u + 16u);
  EXPECT_EQ((Bytes{sr.begin(), sr.begin() + 4}), (Bytes{0x80, 200, 0, 6}));
  EXPECT_EQ(sr[8], 0x01);
  EXPECT_EQ(sr[15], 0x08);
  EXPECT_EQ((Bytes{sr.begin() + 28, sr.end()}),
            (Bytes{0x81, 202, 0, 3, 0xA1, 0xB2, 0xC3, 0xD4, 1, 3, 'a', 'b', 'c', 0, 0, 0}));
  // A CNAME that fills the word exactly still gets its terminating zero word.
  EXPECT_EQ(BuildSenderReport({}, "abcdef").size() % 4, 0u);
  EXPECT_EQ(BuildSenderReport({}, "abcdef").size(), 28u + 20u);
}

}  // namespace
}  // namespace lumeric
