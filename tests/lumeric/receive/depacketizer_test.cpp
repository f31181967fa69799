#include "lumeric/rtp/av1_packetizer.h"
#include "lumeric/rtp/h264_packetizer.h"
#include "lumeric/rtp/video_depacketizer.h"
#include "lumeric/rtp/vpx_packetizer.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumeric {
namespace {

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

// Depacketizes every payload (all must parse) and joins them.
std::vector<uint8_t> RoundTrip(VideoCodecType codec, const std::vector<std::vector<uint8_t>>& packets,
                               std::vector<DepacketizedPayload>* parsed = nullptr) {
  std::vector<DepacketizedPayload> parts;
  for (const auto& p : packets) {
    auto d = Depacketize(codec, p);
    EXPECT_TRUE(d.has_value());
    if (!d) return {};
    parts.push_back(std::move(*d));
  }
  std::vector<const DepacketizedPayload*> ptrs;
  for (const auto& p : parts) ptrs.push_back(&p);
  auto frame = AssembleFrame(codec, ptrs);
  EXPECT_TRUE(frame.has_value());
  if (parsed) *parsed = std::move(parts);
  return frame.value_or(std::vector<uint8_t>{});
}

void AppendNal(std::vector<uint8_t>& stream, uint8_t header, std::vector<uint8_t> body) {
  stream.insert(stream.end(), {0, 0, 0, 1, header});
  stream.insert(stream.end(), body.begin(), body.end());
}

// A key frame of SPS, PPS and a large IDR slice goes out as a STAP-A and FU-A fragments and comes back
// the same Annex B stream; only its first packet (with the SPS) surely starts the frame. A delta slice
// is no key and does not tell where its frame starts.
TEST(H264Depacketizer, RoundTripsStapAAndFuA) {
  std::vector<uint8_t> key;
  AppendNal(key, 0x67, {0x42, 0xe0, 0x1f, 0x8c, 0x8d});
  AppendNal(key, 0x68, {0xce, 0x3c, 0x80});
  std::vector<uint8_t> idr = Bytes(3000, 3);
  idr[0] = 0x88;  // first_mb_in_slice 0
  AppendNal(key, 0x65, idr);
  const auto packets = PacketizeH264(key, 1200);
  ASSERT_GE(packets.size(), 4u);
  EXPECT_EQ(packets[0][0] & 0x1F, 24);
  EXPECT_EQ(packets[1][0] & 0x1F, 28);
  std::vector<DepacketizedPayload> parts;
  EXPECT_EQ(RoundTrip(VideoCodecType::kH264, packets, &parts), key);
  EXPECT_TRUE(parts[0].frame_start);
  EXPECT_TRUE(parts[0].key_frame);
  for (size_t i = 1; i < parts.size(); ++i) EXPECT_FALSE(parts[i].frame_start) << i;
  EXPECT_TRUE(parts[1].key_frame) << "the first fragment of the IDR";

  std::vector<uint8_t> delta;
  AppendNal(delta, 0x41, {0x9a, 0x01, 0x02});
  auto d = DepacketizeH264(PacketizeH264(delta, 1200)[0]);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->frame_start);
  EXPECT_FALSE(d->key_frame);
  d = DepacketizeH264(std::vector<uint8_t>{0x09, 0xf0});  // an access unit delimiter
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->frame_start);
}

TEST(H264Depacketizer, RefusesMalformedAndUnsupportedPayloads) {
  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {0x80 | 0x41, 1},         // forbidden bit
      {24, 0x00, 0x05, 0x41},   // STAP-A unit longer than the payload
      {24, 0x00, 0x00},         // empty unit
      {24},                     // no unit at all
      {28, 0x85},               // FU-A without data
      {25, 0, 0, 0},            // STAP-B
      {29, 0x85, 1},            // FU-B
  };
  for (const auto& p : bad) EXPECT_FALSE(DepacketizeH264(p)) << (p.empty() ? -1 : p[0]);
}

// A VP8 key frame with temporal layers: picture id, TL0PICIDX, layer and size come back.
TEST(Vp8Depacketizer, RoundTripsWithPictureIdAndLayers) {
  std::vector<uint8_t> frame = Bytes(2500, 9);
  frame[0] = 0x10;  // key frame (P bit clear), shown
  frame[3] = 0x9d, frame[4] = 0x01, frame[5] = 0x2a;
  frame[6] = 0x00, frame[7] = 0x04;  // 1024
  frame[8] = 0x40, frame[9] = 0x02;  // 576
  const auto packets = PacketizeVp8(frame, 1000, 0x1234, false, VpxTemporalInfo{3, 2, 77});
  ASSERT_EQ(packets.size(), 3u);
  std::vector<DepacketizedPayload> parts;
  EXPECT_EQ(RoundTrip(VideoCodecType::kVP8, packets, &parts), frame);
  EXPECT_TRUE(parts[0].frame_start);
  EXPECT_TRUE(parts[0].key_frame);
  EXPECT_EQ(parts[0].width, 1024);
  EXPECT_EQ(parts[0].height, 576);
  EXPECT_FALSE(parts[1].frame_start);
  for (const auto& p : parts) {
    EXPECT_EQ(p.picture_id, 0x1234);
    EXPECT_EQ(p.tl0_pic_idx, 77);
    EXPECT_EQ(p.temporal_idx, 1);  // the third frame of the L1T3 pattern
  }
  frame[0] = 0x11;  // a delta frame
  auto d = DepacketizeVp8(PacketizeVp8(frame, 3000, 5, false)[0]);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->key_frame);
  EXPECT_EQ(d->picture_id, 5);
  EXPECT_FALSE(DepacketizeVp8(std::vector<uint8_t>{0x90, 0x80, 0x81}));  // descriptor runs past the end
  EXPECT_FALSE(DepacketizeVp8(std::vector<uint8_t>{0x10}));  // no frame byte
}

// A key picture of three spatial layers: the layers come back one after the other (their superframe
// index dropped), the scalability structure's largest size read, each packet with its spatial layer.
TEST(Vp9Depacketizer, RoundTripsSpatialLayersWithTheScalabilityStructure) {
  std::vector<std::vector<uint8_t>> layers = {Bytes(500, 1), Bytes(1500, 2), Bytes(2600, 3)};
  std::vector<uint8_t> superframe, joined;
  for (const auto& l : layers) superframe.insert(superframe.end(), l.begin(), l.end());
  joined = superframe;
  const uint8_t marker = 0xC0 | (1 << 3) | 2;  // two bytes a size, three frames
  superframe.push_back(marker);
  for (const auto& l : layers) superframe.insert(superframe.end(), {static_cast<uint8_t>(l.size()), static_cast<uint8_t>(l.size() >> 8)});
  superframe.push_back(marker);
  Vp9PictureInfo info;
  info.picture_id = 300;
  info.key = true;
  info.width = 1024;
  info.height = 576;
  info.num_spatial_layers = 3;
  info.inter_layer_predicted = true;
  info.temporal = VpxTemporalInfo{3, 0, 9};
  const auto packets = PacketizeVp9(superframe, 1200, info);
  std::vector<DepacketizedPayload> parts;
  EXPECT_EQ(RoundTrip(VideoCodecType::kVP9, packets, &parts), joined);
  ASSERT_GE(parts.size(), 5u);
  EXPECT_TRUE(parts[0].frame_start);
  EXPECT_TRUE(parts[0].key_frame);
  EXPECT_EQ(parts[0].width, 1024);
  EXPECT_EQ(parts[0].height, 576);
  int starts = 0;
  for (const auto& p : parts) {
    starts += p.frame_start;
    EXPECT_EQ(p.picture_id, 300);
    EXPECT_EQ(p.tl0_pic_idx, 9);
  }
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(parts.back().spatial_idx, 2);
  EXPECT_TRUE(parts.back().end_of_layer);

  info.key = false;
  info.num_spatial_layers = 1;
  info.temporal.reset();
  auto d = DepacketizeVp9(PacketizeVp9(layers[0], 1200, info)[0]);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->frame_start);
  EXPECT_FALSE(d->key_frame);
  // Flexible mode: the reference differences are read (I, P, L, F, B, E; picture 0x1234, layer
  // T1, diffs 3 and 1).
  d = DepacketizeVp9(std::vector<uint8_t>{0xFC, 0x92, 0x34, 0x20, 0x07, 0x02, 0xAA});
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->flexible);
  EXPECT_EQ(d->picture_id, 0x1234);
  EXPECT_EQ(d->reference_diffs, (std::vector<int>{3, 1}));
  EXPECT_EQ(d->bytes, std::vector<uint8_t>{0xAA});
  EXPECT_FALSE(DepacketizeVp9(std::vector<uint8_t>{0xFC, 0x92, 0x34, 0x20, 0x07, 0x03, 0x05}))
      << "a fourth reference";
  EXPECT_FALSE(DepacketizeVp9(std::vector<uint8_t>{0x8A, 0x81}));  // picture id cut short
  EXPECT_FALSE(DepacketizeVp9(std::vector<uint8_t>{0x0A, 0x10, 0x01}));  // scalability structure cut short
}

// OBUs with size fields (and a temporal delimiter, which the payload drops) cut across packets come
// back as the same OBUs; a packet that claims to continue an OBU nobody began is refused.
TEST(Av1Depacketizer, RoundTripsObusAcrossPackets) {
  std::vector<uint8_t> frame = {0x12, 0x00};  // temporal delimiter
  std::vector<uint8_t> expected;
  auto obu = [&](uint8_t header, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> o = {static_cast<uint8_t>(header | 0x02)};
    WriteLeb128(payload.size(), o);
    o.insert(o.end(), payload.begin(), payload.end());
    frame.insert(frame.end(), o.begin(), o.end());
    expected.insert(expected.end(), o.begin(), o.end());
  };
  obu(0x08, Bytes(12, 1));     // sequence header
  obu(0x30, Bytes(3100, 2));   // frame
  obu(0x30, Bytes(20, 3));     // another small one
  const auto packets = PacketizeAv1(frame, 1100, true);
  ASSERT_GE(packets.size(), 3u);
  std::vector<DepacketizedPayload> parts;
  EXPECT_EQ(RoundTrip(VideoCodecType::kAV1, packets, &parts), expected);
  EXPECT_TRUE(parts[0].frame_start);
  EXPECT_TRUE(parts[0].key_frame);
  EXPECT_FALSE(parts[1].key_frame);

  auto tail = DepacketizeAv1(packets[1]);  // starts with the rest of the frame OBU
  ASSERT_TRUE(tail);
  EXPECT_FALSE(AssembleFrame(VideoCodecType::kAV1, {&*tail}));
  std::vector<uint8_t> overlong = {0x00, 0x10, 0x30};  // an element longer than the packet
  auto bad = DepacketizeAv1(overlong);
  ASSERT_TRUE(bad);
  EXPECT_FALSE(AssembleFrame(VideoCodecType::kAV1, {&*bad}));
}

}  // namespace
}  // namespace lumeric
