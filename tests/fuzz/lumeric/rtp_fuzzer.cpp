// Feeds datagrams, as the receive side gets them after SRTP, to the RTP and RTCP readers and the video
// receive path: each RTP packet is read, its payload depacketized for every codec and, for the codec the
// first byte picks, read with its dependency descriptor into a packet buffer whose whole frames go
// through the reference finder. Nothing may crash; a packet that was read writes out again to a packet
// that reads back the same.
//
// Input: a byte (codec, in its low two bits), then datagrams, each after its length (two bytes, big-endian).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "lumeric/api/video/temporal_layers.h"
#include "lumeric/rtp/av1_packetizer.h"
#include "lumeric/rtp/dependency_descriptor.h"
#include "lumeric/rtp/frame_reference_finder.h"
#include "lumeric/rtp/h264_packetizer.h"
#include "lumeric/rtp/packet_buffer.h"
#include "lumeric/rtp/rtcp.h"
#include "lumeric/rtp/rtcp_feedback.h"
#include "lumeric/rtp/rtp_packet.h"
#include "lumeric/rtp/video_depacketizer.h"
#include "lumeric/rtp/vpx_packetizer.h"
#include "seeds.h"

namespace {

using namespace lumeric;
using Bytes = std::vector<uint8_t>;

constexpr VideoCodecType kCodecs[] = {VideoCodecType::kVP8, VideoCodecType::kVP9, VideoCodecType::kH264,
                                      VideoCodecType::kAV1};
constexpr int kDescriptorId = 1;  // the extension id the seeds give the dependency descriptor

// RTCP shares the port: its packet types 192-223 sit where RTP has the marker and payload types 64-95.
bool IsRtcp(std::span<const uint8_t> d) { return d.size() >= 2 && d[1] >= 192 && d[1] <= 223; }

void CheckRoundTrip(const ParsedRtpPacket& p) {
  RtpPacketBuilder builder(p.header);
  // The reader gives ids 0-14 (one-byte form) or 1-255 and values of at most 255 bytes; the builder takes
  // all but id 0, which no sender may use (a one-byte element of id 0 is read and never asked for).
  for (const RtpExtensionValue& e : p.extensions)
    if (!builder.AddExtension(e.id, e.value) && e.id != 0) std::abort();
  const Bytes again = builder.Build(p.payload);
  auto back = ParseRtpPacket(again);
  if (!back || back->payload != p.payload || back->header.sequence_number != p.header.sequence_number ||
      back->header.timestamp != p.header.timestamp || back->header.ssrc != p.header.ssrc ||
      back->header.marker != p.header.marker || back->header.payload_type != p.header.payload_type) {
    std::abort();
  }
}

struct Receiver {
  explicit Receiver(VideoCodecType c) : codec(c), buffer(c, 256) {}

  void OnRtp(const ParsedRtpPacket& rtp, int64_t arrival_us) {
    if (rtp.payload.empty()) return Take(buffer.InsertPadding(sequence.Unwrap(rtp.header.sequence_number)));
    std::optional<DepacketizedPayload> payload = Depacketize(codec, rtp.payload);
    if (!payload) return;
    if (const RtpExtensionValue* e = rtp.Find(kDescriptorId)) {
      auto dd = ParseDependencyDescriptor(e->value, structure ? &*structure : nullptr);
      if (dd) {
        if (dd->attached_structure) structure = std::move(dd->attached_structure);
        payload->frame_start = dd->start_of_frame && dd->frame.spatial_id == 0;
        const int64_t number = frame_numbers.Unwrap(dd->frame_number);
        payload->descriptor_frame = number;
        for (int d : dd->frame.frame_diffs) payload->descriptor_references.push_back(number - d);
      }
    }
    PacketBuffer::Packet p;
    p.seq = sequence.Unwrap(rtp.header.sequence_number);
    p.timestamp = rtp.header.timestamp;
    p.marker = rtp.header.marker;
    p.payload_type = rtp.header.payload_type;
    p.arrival_us = arrival_us;
    p.payload = std::move(*payload);
    Take(buffer.Insert(std::move(p)));
  }

  void Take(PacketBuffer::Result r) {
    for (AssembledFrame& f : r.frames) references.Find(f);
  }

  VideoCodecType codec;
  PacketBuffer buffer;
  FrameReferenceFinder references;
  SequenceUnwrapper sequence;
  SequenceUnwrapper frame_numbers;
  std::optional<FrameDependencyStructure> structure;
};

void Append(Bytes& input, const Bytes& datagram) {
  input.push_back(static_cast<uint8_t>(datagram.size() >> 8));
  input.push_back(static_cast<uint8_t>(datagram.size()));
  input.insert(input.end(), datagram.begin(), datagram.end());
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

// The payloads of a key frame and a delta frame of each codec, as the packetizers cut them.
std::vector<std::vector<Bytes>> Frames(size_t codec) {
  switch (codec) {
    case 0:
      return {PacketizeVp8(Pattern(2500, 1), 1000, 0x1234, false, VpxTemporalInfo{3, 0, 9}),
              PacketizeVp8(Pattern(300, 2), 1000, 0x1235, true, VpxTemporalInfo{3, 1, 9})};
    case 1: {
      Vp9PictureInfo key{5, true, 640, 360, VpxTemporalInfo{3, 0, 1}, 1, false};
      Vp9PictureInfo delta{6, false, 640, 360, VpxTemporalInfo{3, 1, 1}, 1, false};
      return {PacketizeVp9(Pattern(2000, 3), 1000, key), PacketizeVp9(Pattern(300, 4), 1000, delta)};
    }
    case 2: {
      Bytes key = {0, 0, 0, 1, 0x67, 0x42, 0xc0, 0x1f, 0xda, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80, 0, 0, 0, 1, 0x65};
      const Bytes idr = Pattern(2500, 5);
      key.insert(key.end(), idr.begin(), idr.end());
      Bytes delta = {0, 0, 0, 1, 0x41};
      const Bytes slice = Pattern(200, 6);
      delta.insert(delta.end(), slice.begin(), slice.end());
      return {PacketizeH264(key, 1000), PacketizeH264(delta, 1000)};
    }
    default: {
      Bytes key = {0x12, 0x00, 0x0a, 0x0a, 0x00, 0x00, 0x00, 0x24, 0xc4, 0xff, 0xdf, 0x00, 0x68, 0x02, 0x32};
      WriteLeb128(2000, key);
      const Bytes frame = Pattern(2000, 7);
      key.insert(key.end(), frame.begin(), frame.end());
      Bytes delta = {0x12, 0x00, 0x32};
      WriteLeb128(300, delta);
      const Bytes more = Pattern(300, 8);
      delta.insert(delta.end(), more.begin(), more.end());
      return {PacketizeAv1(key, 1000, true), PacketizeAv1(delta, 1000, false)};
    }
  }
}

}  // namespace

// For each codec: the RTP packets of a key frame and a delta frame (with dependency descriptors of three
// temporal layers), then a compound of what a receiver sends back; and each RTCP message alone.
std::vector<velmora_fuzz::Seed> velmora_fuzz::seeds() {
  const FrameDependencyStructure structure = TemporalLayersStructure(3);
  std::vector<Seed> out;
  uint16_t sequence = 65530;  // wraps within the seeds
  for (size_t codec = 0; codec < 4; ++codec) {
    Seed input{static_cast<uint8_t>(codec)};
    const auto frames = Frames(codec);
    for (size_t f = 0; f < frames.size(); ++f) {
      for (size_t i = 0; i < frames[f].size(); ++i) {
        RtpPacketBuilder b({i + 1 == frames[f].size(), 96, sequence++, static_cast<uint32_t>(3000 * f), 0x1234});
        DependencyDescriptorFields fields{i == 0, i + 1 == frames[f].size(), static_cast<uint16_t>(f),
                                          TemplateIndexForFrame(3, static_cast<int>(f), f == 0), f == 0 && i == 0};
        b.AddExtension(kDescriptorId, WriteDependencyDescriptor(structure, fields));
        b.AddExtension(3, TransportSequenceNumber(sequence));
        Append(input, b.Build(frames[f][i]));
      }
    }
    out.push_back(input);
  }
  Bytes compound = BuildSenderReport({0x1234, 0x0102030405060708ULL, 3000, 10, 10000}, "cname");
  const Bytes rr = BuildReceiverReport(1, {{0x1234, 12, -3, 70000, 100, 0x05060708, 655}});
  compound.insert(compound.end(), rr.begin(), rr.end());
  TransportFeedbackInput feedback{1, 0x1234, 100, 0, {1000, std::nullopt, 1250, 900, 5000000}};
  size_t covered = 0;
  for (const Bytes& message : {rr, BuildNack(1, 0x1234, {5, 6, 7, 30, 1000}), BuildPli(1, 0x1234),
                               BuildFir(1, 0x1234, 3), BuildTransportFeedback(feedback, &covered)}) {
    Seed alone{0};
    Append(alone, message);
    out.push_back(alone);
    compound.insert(compound.end(), message.begin(), message.end());
  }
  Seed all{0};
  Append(all, compound);
  out.push_back(all);
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Receiver receiver(kCodecs[data[0] & 3]);
  int64_t arrival_us = 0;
  for (size_t pos = 1; pos + 2 <= size;) {
    size_t len = size_t{data[pos]} << 8 | data[pos + 1];
    pos += 2;
    if (len > size - pos) len = size - pos;
    const std::span<const uint8_t> datagram(data + pos, len);
    pos += len;
    arrival_us += 1000;
    if (IsRtcp(datagram)) {
      (void)ParseRtcp(datagram);
      (void)ReadSenderReports(datagram);
      continue;
    }
    std::optional<ParsedRtpPacket> rtp = ParseRtpPacket(datagram);
    if (!rtp) continue;
    if (rtp->payload.size() > datagram.size()) std::abort();
    CheckRoundTrip(*rtp);
    for (VideoCodecType codec : kCodecs) (void)Depacketize(codec, rtp->payload);
    receiver.OnRtp(*rtp, arrival_us);
  }
  return 0;
}
