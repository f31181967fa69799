#include "lumeric/rtp/rtp_packet.h"

#include <gtest/gtest.h>

namespace lumeric {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(RtpPacket, OneByteExtensionsRoundTrip) {
  RtpPacketBuilder b({true, 96, 65535, 0x11223344, 0xAABBCCDD});
  ASSERT_TRUE(b.AddExtension(1, std::string_view("0")));  // mid
  ASSERT_TRUE(b.AddExtension(2, AbsSendTime(1'500'000)));
  ASSERT_TRUE(b.AddExtension(3, TransportSequenceNumber(0x1234)));
  ASSERT_TRUE(b.AddExtension(4, std::string_view("q")));  // rid
  const Bytes payload = {1, 2, 3};
  const Bytes packet = b.Build(payload);
  EXPECT_EQ(packet[0], 0x90);
  EXPECT_EQ(packet[12], 0xBE);
  EXPECT_EQ(packet[13], 0xDE);
  EXPECT_EQ((packet.size() - 12 - 4 - payload.size()) % 4, 0u);
  std::optional<ParsedRtpPacket> p = ParseRtpPacket(packet);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->header.marker);
  EXPECT_EQ(p->header.payload_type, 96);
  EXPECT_EQ(p->header.sequence_number, 65535);
  EXPECT_EQ(p->header.timestamp, 0x11223344u);
  EXPECT_EQ(p->header.ssrc, 0xAABBCCDDu);
  EXPECT_EQ(p->payload, payload);
  ASSERT_EQ(p->extensions.size(), 4u);
  EXPECT_EQ(p->Find(1)->value, Bytes{'0'});
  EXPECT_EQ(p->Find(2)->value, (Bytes{0x06, 0x00, 0x00}));  // 1.5 s in 6.18 fixed point
  EXPECT_EQ(p->Find(3)->value, (Bytes{0x12, 0x34}));
  EXPECT_EQ(p->Find(4)->value, Bytes{'q'});
}

TEST(RtpPacket, LongValuesOrLargeIdsUseTheTwoByteForm) {
  RtpPacketBuilder b({false, 97, 1, 2, 3});
  ASSERT_TRUE(b.AddExtension(1, std::string_view("a-mid-of-more-than-16-bytes")));
  ASSERT_TRUE(b.AddExtension(20, TransportSequenceNumber(7)));
  EXPECT_FALSE(b.AddExtension(0, TransportSequenceNumber(7)));
  const Bytes packet = b.Build({});
  EXPECT_EQ(packet[12], 0x10);
  std::optional<ParsedRtpPacket> p = ParseRtpPacket(packet);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::string(p->Find(1)->value.begin(), p->Find(1)->value.end()), "a-mid-of-more-than-16-bytes");
  EXPECT_EQ(p->Find(20)->value, (Bytes{0, 7}));
  EXPECT_TRUE(p->payload.empty());
}

TEST(RtpPacket, AbsSendTimeWrapsAt64Seconds) {
  EXPECT_EQ(AbsSendTime(0), (Bytes{0, 0, 0}));
  EXPECT_EQ(AbsSendTime(64'000'000), (Bytes{0, 0, 0}));
  EXPECT_EQ(AbsSendTime(64'000'000 + 250'000), (Bytes{0x01, 0x00, 0x00}));
}

TEST(RtpPacket, RefusesTruncatedOrForeignPackets) {
  RtpPacketBuilder b({false, 96, 1, 2, 3});
  b.AddExtension(3, TransportSequenceNumber(9));
  const Bytes good = b.Build(Bytes{5});
  for (size_t cut = 0; cut < 17; ++cut)
    EXPECT_FALSE(ParseRtpPacket(std::span(good.data(), cut))) << cut;
  Bytes v1 = good;
  v1[0] = 0x50;
  EXPECT_FALSE(ParseRtpPacket(v1));
  Bytes padded = good;
  padded[0] |= 0x20;
  padded.insert(padded.end(), {0, 0, 3});
  ASSERT_TRUE(ParseRtpPacket(padded));
  EXPECT_EQ(ParseRtpPacket(padded)->payload, Bytes{5});
  padded.back() = 200;
  EXPECT_FALSE(ParseRtpPacket(padded));
}

// The padding count is weighed against what follows the contributing sources, and only once they fit.
TEST(RtpPacket, RefusesPaddingOrSourcesPastTheEnd) {
  const Bytes cases[] = {
      // Ten sources announced in a 12-byte packet, and padding of 78 bytes.
      {0xaa, 0xaa, 0xaa, 0xaa, 0xa8, 0x0a, 0x9a, 0x0a, 0x4c, 0x4c, 0x4c, 0x4e},
      // One source that fits, and padding of one byte more than is left after it.
      {0xa1, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 9, 9, 4},
      // An extension header that the padding would overlap.
      {0xb0, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xbe, 0xde, 0, 0, 0, 0, 4},
  };
  for (const Bytes& packet : cases) EXPECT_FALSE(ParseRtpPacket(packet)) << packet.size();
  // Padding that takes all that follows one source leaves an empty payload.
  const Bytes whole = {0xa1, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 9, 9, 3};
  ASSERT_TRUE(ParseRtpPacket(whole));
  EXPECT_TRUE(ParseRtpPacket(whole)->payload.empty());
}

}  // namespace
}  // namespace lumeric
