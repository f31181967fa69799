#include "lumeric/rtp/vpx_packetizer.h"

#include <gtest/gtest.h>

namespace lumeric {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Frame(size_t n) {
  Bytes f(n);
  for (size_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>(i);
  return f;
}

Vp9PictureInfo Picture(uint16_t id, bool key, int width, int height, std::optional<VpxTemporalInfo> temporal = {}) {
  Vp9PictureInfo p;
  p.picture_id = id;
  p.key = key;
  p.width = width;
  p.height = height;
  p.temporal = temporal;
  return p;
}

// Joins the payloads back, skipping descriptors of `first` and `rest` bytes.
Bytes Join(const std::vector<Bytes>& payloads, size_t first, size_t rest) {
  Bytes out;
  for (size_t i = 0; i < payloads.size(); ++i)
    out.insert(out.end(), payloads[i].begin() + static_cast<long>(i == 0 ? first : rest), payloads[i].end());
  return out;
}

TEST(Vp8Packetizer, DescriptorMarksTheStartAndCarriesThePictureId) {
  const Bytes frame = Frame(2500);
  const std::vector<Bytes> p = PacketizeVp8(frame, 1200, 0x1234, false);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ((Bytes{p[0].begin(), p[0].begin() + 4}), (Bytes{0x90, 0x80, 0x92, 0x34}));
  EXPECT_EQ((Bytes{p[1].begin(), p[1].begin() + 4}), (Bytes{0x80, 0x80, 0x92, 0x34}));
  for (const Bytes& b : p) EXPECT_LE(b.size(), 1200u);
  EXPECT_EQ(Join(p, 4, 4), frame);
  EXPECT_EQ(PacketizeVp8(frame, 100, 1, true)[0][0], 0xB0);  // non-reference
  EXPECT_TRUE(PacketizeVp8(frame, 4, 1, false).empty());
  EXPECT_TRUE(PacketizeVp8({}, 1200, 1, false).empty());
}

TEST(Vp9Packetizer, KeyFramesCarryTheScalabilityStructureOnce) {
  const Bytes frame = Frame(3000);
  const std::vector<Bytes> key = PacketizeVp9(frame, 1200, Picture(0x0102, true, 1024, 576));
  ASSERT_EQ(key.size(), 3u);
  EXPECT_EQ(key[0][0], 0x8A);  // I, B, V
  EXPECT_EQ((Bytes{key[0].begin() + 1, key[0].begin() + 11}),
            (Bytes{0x81, 0x02, 0x18, 0x04, 0x00, 0x02, 0x40, 0x01, 0x14, 0x01}));
  EXPECT_EQ(key[1][0], 0x80);
  EXPECT_EQ(key[2][0], 0x84);  // E
  EXPECT_EQ(Join(key, 11, 3), frame);

  const std::vector<Bytes> delta = PacketizeVp9(Frame(100), 1200, Picture(7, false, 1024, 576));
  ASSERT_EQ(delta.size(), 1u);
  EXPECT_EQ(delta[0][0], 0xCC);  // I, P, B, E
  EXPECT_EQ(Join(delta, 3, 3), Frame(100));
}

TEST(Vp8Packetizer, TemporalLayersCarryTheLayerSyncAndBaseIndex) {
  struct Case {
    int index_in_pattern;
    uint8_t tid_y;  // TID in the top two bits, Y below them
  } cases[] = {{0, 0x00}, {1, 0xA0}, {2, 0x60}, {3, 0x80}};
  for (const Case& c : cases) {
    const std::vector<Bytes> p = PacketizeVp8(Frame(1500), 1000, 0x1234, false, VpxTemporalInfo{3, c.index_in_pattern, 9});
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ((Bytes{p[0].begin(), p[0].begin() + 6}), (Bytes{0x90, 0xE0, 0x92, 0x34, 9, c.tid_y})) << c.index_in_pattern;
    EXPECT_EQ((Bytes{p[1].begin(), p[1].begin() + 6}), (Bytes{0x80, 0xE0, 0x92, 0x34, 9, c.tid_y}));
    EXPECT_EQ(Join(p, 6, 6), Frame(1500));
  }
}

TEST(Vp9Packetizer, TemporalLayersDescribeTheGroupOfPicturesOnKeyFrames) {
  const std::vector<Bytes> key = PacketizeVp9(Frame(2000), 1200, Picture(5, true, 640, 360, VpxTemporalInfo{3, 0, 1}));
  ASSERT_EQ(key.size(), 2u);
  EXPECT_EQ(key[0][0], 0xAA);  // I, L, B, V
  // Picture id, L (TID 0) and TL0PICIDX, then the structure: N_S 0 with Y and G, 640x360, four pictures
  // (layer, U, R = 1, distance): 0 back 4; 2 U back 1; 1 U back 2; 2 back 1.
  EXPECT_EQ((Bytes{key[0].begin() + 1, key[0].begin() + 19}),
            (Bytes{0x80, 0x05, 0x00, 0x01, 0x18, 0x02, 0x80, 0x01, 0x68, 4, 0x04, 4, 0x54, 1, 0x34, 2, 0x44, 1}));
  EXPECT_EQ(key[1][0], 0xA4);  // I, L, E
  EXPECT_EQ((Bytes{key[1].begin() + 3, key[1].begin() + 5}), (Bytes{0x00, 0x01}));
  EXPECT_EQ(Join(key, 19, 5), Frame(2000));

  // The layer-1 picture in the middle of the pattern: predicted, a switching point, TL0PICIDX kept.
  const std::vector<Bytes> delta = PacketizeVp9(Frame(100), 1200, Picture(7, false, 640, 360, VpxTemporalInfo{3, 2, 1}));
  ASSERT_EQ(delta.size(), 1u);
  EXPECT_EQ((Bytes{delta[0].begin(), delta[0].begin() + 5}), (Bytes{0xEC, 0x80, 0x07, 0x30, 0x01}));
}

// A superframe of frames of the given sizes with a two-byte size index.
Bytes Superframe(const std::vector<size_t>& sizes) {
  Bytes out;
  for (size_t n : sizes) {
    const Bytes f = Frame(n);
    out.insert(out.end(), f.begin(), f.end());
  }
  const uint8_t marker = static_cast<uint8_t>(0xC0 | 1 << 3 | (sizes.size() - 1));
  out.push_back(marker);
  for (size_t n : sizes) out.insert(out.end(), {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)});
  out.push_back(marker);
  return out;
}

TEST(Vp9Packetizer, SuperframesSplitByTheirIndex) {
  EXPECT_EQ(SplitVp9Superframe(Superframe({300, 1000})).size(), 2u);
  EXPECT_EQ(SplitVp9Superframe(Superframe({300, 1000}))[1].size(), 1000u);
  EXPECT_EQ(SplitVp9Superframe(Frame(50)).size(), 1u) << "no index: one frame";
  Bytes bad = Superframe({300, 1000});
  bad[bad.size() - 2] = 0x7F;  // the second frame runs past the data
  EXPECT_TRUE(SplitVp9Superframe(bad).empty());
  EXPECT_TRUE(SplitVp9Superframe({}).empty());
}

TEST(Vp9Packetizer, SpatialLayersArePacketizedEachWithItsSpatialId) {
  Vp9PictureInfo key = Picture(9, true, 640, 360, VpxTemporalInfo{1, 0, 3});
  key.num_spatial_layers = 2;
  key.inter_layer_predicted = true;
  const std::vector<Bytes> p = PacketizeVp9(Superframe({300, 1500}), 1200, key);
  ASSERT_EQ(p.size(), 3u);  // the base layer in one packet, the upper in two
  EXPECT_EQ(p[0][0], 0xAE);  // I, L, B, E, V
  // SID 0 and TL0PICIDX, then N_S 1 with Y and G, 320x180 and 640x360, one picture.
  EXPECT_EQ((Bytes{p[0].begin() + 3, p[0].begin() + 19}),
            (Bytes{0x00, 3, 0x38, 0x01, 0x40, 0x00, 0xB4, 0x02, 0x80, 0x01, 0x68, 1, 0x14, 1, 0, 1}));
  EXPECT_EQ((Bytes{p[1].begin(), p[1].begin() + 5}), (Bytes{0xA8, 0x80, 0x09, 0x03, 3}));  // B, SID 1, D
  EXPECT_EQ(p[2][0], 0xA4);                                                               // E
  EXPECT_EQ(Join({p[1], p[2]}, 5, 5), Frame(1500));

  Vp9PictureInfo delta = key;
  delta.key = false;
  delta.inter_layer_predicted = false;  // _KEY: upper layers predict from themselves only
  const std::vector<Bytes> d = PacketizeVp9(Superframe({50, 80}), 1200, delta);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ((Bytes{d[0].begin(), d[0].begin() + 5}), (Bytes{0xEC, 0x80, 0x09, 0x00, 3}));
  EXPECT_EQ((Bytes{d[1].begin(), d[1].begin() + 5}), (Bytes{0xEC, 0x80, 0x09, 0x02, 3}));
  EXPECT_TRUE(PacketizeVp9(Superframe({10, 10, 10}), 1200, delta).empty()) << "more frames than layers";
}

}  // namespace
}  // namespace lumeric
