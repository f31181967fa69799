/*
 * Packetizes Annex B streams and rebuilds the NAL units from the payloads, so any mix of single,
 * aggregated and fragmented units is checked by comparing with the input. Nal and AnnexB build the
 * stream, and DepacketizeNalus undoes the three payload forms. The last test checks the splitting
 * into units on its own.
 */
#include "lumeric/rtp/h264_packetizer.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumeric {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Nal(uint8_t header, size_t size) {
  Bytes b(size);
  b[0] = header;
  // A zero comes up only once in 256 bytes (first at i = 73, where 512 is cut to 0), so two never
  // stand side by side. The size must be at least 1 for the header.
  for (size_t i = 1; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);  // never a start code
  return b;
}

Bytes AnnexB(const std::vector<Bytes>& nalus) {
  Bytes s;
  bool four = true;
  for (const Bytes& n : nalus) {
    if (four) s.push_back(0);
    four = !four;  // alternate 4- and 3-byte start codes
    s.insert(s.end(), {0, 0, 1});
    s.insert(s.end(), n.begin(), n.end());
  }
  return s;
}

// What a receiver reassembles from the payloads.
std::vector<Bytes> DepacketizeNalus(const std::vector<Bytes>& payloads) {
  std::vector<Bytes> nalus;
  for (const Bytes& p : payloads) {
    const uint8_t type = p[0] & 0x1F;
    if (type == 24) {
      for (size_t i = 1; i + 2 <= p.size();) {
        // In a STAP-A (type 24) each unit follows its 16-bit big-endian length.
        const size_t len = size_t{p[i]} << 8 | p[i + 1];
        nalus.emplace_back(p.begin() + static_cast<long>(i + 2), p.begin() + static_cast<long>(i + 2 + len));
        i += 2 + len;
      }
    } else if (type == 28) {
      // The start fragment restores the NAL header from the upper three bits of the indicator and
      // the type in the FU header: 0x7C and 0x85 give 0x65. Later fragments append to that unit,
      // so they must come after it.
      if (p[1] & 0x80) nalus.push_back({static_cast<uint8_t>((p[0] & 0xE0) | (p[1] & 0x1F))});
      nalus.back().insert(nalus.back().end(), p.begin() + 2, p.end());
    } else {
      nalus.push_back(p);
    }
  }
  return nalus;
}

TEST(H264Packetizer, SmallUnitsShareAStapALargeOnesAreFragmented) {
  // SPS, PPS and a large IDR slice, then a small slice that fits alone.
  const std::vector<Bytes> nalus = {Nal(0x67, 12), Nal(0x68, 4), Nal(0x65, 3000), Nal(0x41, 900)};
  const std::vector<Bytes> payloads = PacketizeH264(AnnexB(nalus), 1200);
  // The IDR has 2999 bytes after its header, and a fragment holds 1198 beside its two header
  // bytes: 1198 + 1198 + 603.
  ASSERT_EQ(payloads.size(), 1u + 3u + 1u);
  EXPECT_EQ(payloads[0][0], 0x78);  // STAP-A with NRI 3
  EXPECT_EQ(payloads[0].size(), 1u + 2 + 12 + 2 + 4);
  EXPECT_EQ(payloads[1][0], 0x7C);  // FU-A, NRI of the IDR
  EXPECT_EQ(payloads[1][1], 0x85);  // start, type 5
  EXPECT_EQ(payloads[2][1], 0x05);
  EXPECT_EQ(payloads[3][1], 0x45);  // end
  EXPECT_EQ(payloads[4][0], 0x41);  // single NAL unit
  for (const Bytes& p : payloads) EXPECT_LE(p.size(), 1200u);
  EXPECT_EQ(DepacketizeNalus(payloads), nalus);
}

TEST(H264Packetizer, ReassemblesAcrossPayloadSizes) {
  const std::vector<Bytes> nalus = {Nal(0x67, 10), Nal(0x68, 5), Nal(0x65, 777), Nal(0x06, 30), Nal(0x41, 2)};
  // A limit of 3 leaves one byte per fragment after the two FU-A header bytes; 2 leaves none and
  // is refused below.
  for (size_t max : {3u, 16u, 100u, 800u, 2000u}) {
    const std::vector<Bytes> payloads = PacketizeH264(AnnexB(nalus), max);
    for (const Bytes& p : payloads) EXPECT_LE(p.size(), max);
    EXPECT_EQ(DepacketizeNalus(payloads), nalus) << max;
  }
  EXPECT_TRUE(PacketizeH264(AnnexB(nalus), 2).empty());
  EXPECT_TRUE(PacketizeH264(Bytes{0, 0, 1, 0, 0, 1}, 1200).empty());
}

TEST(H264Packetizer, SplitsAnnexBWithoutStartCodesOrTrailingZeros) {
  // The 9 before the first start code belongs to no unit and is dropped.
  const Bytes s = {9, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 0};
  const std::vector<std::span<const uint8_t>> n = SplitAnnexB(s);
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(Bytes(n[0].begin(), n[0].end()), (Bytes{0x67, 1, 2}));
  EXPECT_EQ(Bytes(n[1].begin(), n[1].end()), (Bytes{0x68, 3}));
  EXPECT_EQ(Bytes(n[2].begin(), n[2].end()), (Bytes{0x65, 0}));  // the last unit keeps its bytes
}

}  // namespace
}  // namespace lumeric
