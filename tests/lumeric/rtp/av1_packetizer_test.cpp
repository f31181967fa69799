/*
 * Builds AV1 streams OBU by OBU, packetizes them and joins the packets again as a receiver would,
 * so the checks look at whole OBUs rather than at one packet layout. Obu writes the input with
 * size fields, and DepacketizeObus returns elements without them. The second test feeds streams or
 * limits that must give no packets at all.
 */
#include "lumeric/rtp/av1_packetizer.h"

#include <gtest/gtest.h>

namespace lumeric {
namespace {

using Bytes = std::vector<uint8_t>;

// An OBU with its size field: type, payload of n bytes.
void Obu(Bytes& s, int type, size_t n) {
  s.push_back(static_cast<uint8_t>(type << 3 | 0x02));
  WriteLeb128(n, s);
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<uint8_t>(i + type));
}

// What a receiver reassembles: the OBU elements (header + payload, without size fields).
std::vector<Bytes> DepacketizeObus(const std::vector<Bytes>& packets) {
  std::vector<Bytes> elements;
  bool open = false;
  for (const Bytes& p : packets) {
    const bool z = p[0] & 0x80;
    // Z says the packet starts with the rest of an element, so it must match Y (0x40) of the
    // packet before; the first packet must have it clear.
    EXPECT_EQ(z, open);
    size_t pos = 1;
    bool first = true;
    while (pos < p.size()) {
      auto leb = ReadLeb128(std::span(p).subspan(pos));
      EXPECT_TRUE(leb);
      pos += leb->second;
      Bytes piece(p.begin() + static_cast<long>(pos), p.begin() + static_cast<long>(pos + leb->first));
      pos += leb->first;
      if (first && z) elements.back().insert(elements.back().end(), piece.begin(), piece.end());
      else elements.push_back(piece);
      first = false;
    }
    open = p[0] & 0x40;
  }
  EXPECT_FALSE(open);
  return elements;
}

TEST(Av1Packetizer, DropsTemporalDelimitersStripsSizesAndFragments) {
  Bytes frame;
  Obu(frame, kAv1ObuTemporalDelimiter, 0);
  Obu(frame, kAv1ObuSequenceHeader, 12);
  Obu(frame, 6, 3000);  // frame OBU
  // From 4 bytes, where nearly every packet is a fragment, to 4000, which has room for both
  // remaining OBUs at once.
  for (size_t max : {4u, 50u, 1200u, 4000u}) {
    const std::vector<Bytes> packets = PacketizeAv1(frame, max, true);
    ASSERT_FALSE(packets.empty());
    for (const Bytes& p : packets) EXPECT_LE(p.size(), max);
    EXPECT_TRUE(packets[0][0] & 0x08) << max;  // new coded video sequence
    const std::vector<Bytes> e = DepacketizeObus(packets);
    ASSERT_EQ(e.size(), 2u) << max;
    EXPECT_EQ(e[0][0], kAv1ObuSequenceHeader << 3);  // size flag cleared
    EXPECT_EQ(e[0].size(), 13u);
    EXPECT_EQ(e[1].size(), 3001u);
    // Index 3000 is payload byte 2999, after the one header byte.
    EXPECT_EQ(e[1][3000], static_cast<uint8_t>(2999 + 6));
  }
  Bytes delta;
  Obu(delta, 6, 10);
  EXPECT_FALSE(PacketizeAv1(delta, 1200, false)[0][0] & 0x08);
}

TEST(Av1Packetizer, RefusesMalformedStreams) {
  EXPECT_TRUE(PacketizeAv1(Bytes{0x32, 10, 1, 2}, 1200, false).empty());        // size past the end
  EXPECT_TRUE(PacketizeAv1(Bytes{0xB2, 0}, 1200, false).empty());               // forbidden bit
  // All eight 0xFF bytes carry the continuation bit, so the size needs a ninth byte, one more than
  // AV1 allows.
  EXPECT_TRUE(PacketizeAv1(Bytes{0x32, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 1200, false).empty());
  EXPECT_TRUE(PacketizeAv1(Bytes{0x12, 0}, 1200, false).empty());               // only a temporal delimiter
  Bytes ok;
  Obu(ok, 6, 5);
  EXPECT_TRUE(PacketizeAv1(ok, 3, false).empty());
}

}  // namespace
}  // namespace lumeric
