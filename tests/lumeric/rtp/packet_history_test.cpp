/*
 * Stores built RTP packets and asks for them again at chosen times in milliseconds, then checks
 * the RTX form of such a packet. Packet puts the sequence number in both the header and an
 * extension.
 */
#include "lumeric/rtp/packet_history.h"

#include <gtest/gtest.h>

#include "lumeric/rtp/rtp_packet.h"

namespace lumeric {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Packet(uint16_t seq) {
  RtpPacketBuilder b({true, 96, seq, 9000, 0x1111});
  b.AddExtension(3, TransportSequenceNumber(seq));
  return b.Build(Bytes{1, 2, 3});
}

TEST(PacketHistory, AnswersOncePerRoundTripAndForgetsTheOldestAcrossTheWrap) {
  PacketHistory h(3);
  for (uint16_t seq : {65534, 65535, 0, 1}) h.Put(seq, Packet(seq), 100);
  EXPECT_EQ(h.size(), 3u);
  EXPECT_FALSE(h.GetForRetransmission(65534, 200, 50));  // evicted: the oldest, not the smallest key
  ASSERT_TRUE(h.GetForRetransmission(0, 200, 50));
  // A successful request starts the waiting time for that packet, so the content is compared
  // within a single call.
  EXPECT_EQ(*h.GetForRetransmission(1, 200, 50), Packet(1));
  EXPECT_FALSE(h.GetForRetransmission(0, 230, 50));  // resent 30 ms ago, RTT 50 ms
  // Exactly one RTT after the resend at 200 is enough, and the refused request at 230 has not
  // restarted the wait.
  EXPECT_TRUE(h.GetForRetransmission(0, 250, 50));
  EXPECT_FALSE(h.GetForRetransmission(7, 250, 50));
}

TEST(PacketHistory, RtxCarriesTheOriginalSequenceNumberAndKeepsTheRest) {
  std::optional<Bytes> rtx = BuildRtxPacket(Packet(0xABCD), 0x2222, 97, 5);
  ASSERT_TRUE(rtx);
  std::optional<ParsedRtpPacket> p = ParseRtpPacket(*rtx);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->header.ssrc, 0x2222u);
  EXPECT_EQ(p->header.payload_type, 97);
  EXPECT_EQ(p->header.sequence_number, 5);
  EXPECT_EQ(p->header.timestamp, 9000u);
  EXPECT_TRUE(p->header.marker);
  // The original sequence number goes ahead of the payload in big-endian order.
  EXPECT_EQ(p->payload, (Bytes{0xAB, 0xCD, 1, 2, 3}));
  EXPECT_EQ(p->Find(3)->value, TransportSequenceNumber(0xABCD));
  EXPECT_FALSE(BuildRtxPacket(Bytes{1, 2, 3}, 1, 2, 3));
}

}  // namespace
}  // namespace lumeric
