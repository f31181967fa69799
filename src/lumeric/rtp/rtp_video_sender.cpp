/*
 * Turns encoded video frames into RTP packets and keeps what is needed to repeat and report on
 * them. PacketizeFrame splits a frame with the codec's packetizer, numbers the packets, puts them
 * in the history and returns them for sending. OnNack fetches from that history and wraps the
 * packets for the retransmission stream. OnPacketSent counts what went out, and BuildSenderReport
 * joins those counts to the time of the last frame. These methods share their state under one
 * mutex; the private helpers they call take no lock themselves.
 */
#include "lumeric/rtp/rtp_video_sender.h"

#include <algorithm>

#include "lumeric/api/video/temporal_layers.h"
#include "lumeric/rtp/av1_packetizer.h"
#include "lumeric/rtp/h264_packetizer.h"
#include "lumeric/rtp/rtcp.h"
#include "lumeric/rtp/rtp_packet.h"
#include "lumeric/rtp/vpx_packetizer.h"

namespace lumeric {
namespace {

// Placeholder values for the two extension slots that are filled after packetization.
constexpr uint8_t kZeros[3] = {0, 0, 0};
// Seconds from 1900 (NTP) to 1970 (Unix).
constexpr uint64_t kNtpUnixOffsetSeconds = 2208988800ULL;

}  // namespace

// Expects a time at or after 1970. The remainder is below 10^6, so shifting it by 32 fits in 64
// bits; half a second gives a fraction of 0x80000000.
uint64_t NtpTimeFromUnixMicros(int64_t wall_time_us) {
  const uint64_t seconds = static_cast<uint64_t>(wall_time_us / 1000000) + kNtpUnixOffsetSeconds;
  const uint64_t fraction = (static_cast<uint64_t>(wall_time_us % 1000000) << 32) / 1000000;
  return seconds << 32 | fraction;
}

RtpVideoSender::RtpVideoSender(RtpVideoSenderConfig config)
    : config_(std::move(config)),
      sequence_number_(config_.first_sequence_number),
      rtx_sequence_number_(config_.first_rtx_sequence_number) {}

// Computes the header size in the one-byte extension form, where each element costs one byte more
// than its value. With a one-character mid, send time and transport number that is 2 + 4 + 3 = 9,
// padded to 12, plus 4 for the block header and 12 fixed: 28. A longer dependency descriptor is
// budgeted for separately in PacketizeFrame.
size_t RtpVideoSender::HeaderSize() const {
  size_t ext = 0;
  const auto& ids = config_.extensions;
  if (ids.mid && !config_.mid.empty()) ext += 1 + config_.mid.size();
  if (ids.rid && !config_.rid.empty()) ext += 1 + config_.rid.size();
  if (ids.abs_send_time) ext += 4;
  if (ids.transport_sequence_number) ext += 3;
  if (ids.dependency_descriptor && config_.codec == VideoCodecType::kAV1) ext += 4;  // without a structure
  if (ext) ext = 4 + (ext + 3) / 4 * 4;
  return 12 + ext;
}

// An extension id of 0 in the configuration means unused and is handed on as -1.
PacketToSend RtpVideoSender::MakePacket(std::vector<uint8_t> bytes, PacketType type, uint32_t ssrc,
                                        uint16_t sequence_number) const {
  PacketToSend p;
  p.bytes = std::move(bytes);
  p.type = type;
  p.ssrc = ssrc;
  p.sequence_number = sequence_number;
  p.transport_sequence_ext_id = config_.extensions.transport_sequence_number ? config_.extensions.transport_sequence_number : -1;
  p.abs_send_time_ext_id = config_.extensions.abs_send_time ? config_.extensions.abs_send_time : -1;
  return p;
}

// Returns nothing when the packet size leaves too little room, the codec is not handled or the
// packetizer yields no payload. Sequence numbers are taken only after those checks, so a frame
// that fails leaves no gap in the stream.
std::vector<PacketToSend> RtpVideoSender::PacketizeFrame(std::span<const uint8_t> frame, uint32_t rtp_timestamp,
                                                         bool key_frame, const CodecSpecificInfo* info,
                                                         int64_t now_ms, std::optional<int64_t> sampled_us) {
  std::lock_guard lock(mutex_);
  const size_t header = HeaderSize();
  // Checked before the subtraction below, which is unsigned and would otherwise wrap to a huge
  // payload size.
  if (config_.max_packet_size <= header + 2 + 8) return {};
  size_t max_payload = config_.max_packet_size - header - 2;  // room for RTX's original sequence number
  const int layers = info ? info->temporal.num_layers : 1;
  std::optional<VpxTemporalInfo> temporal;
  const int spatial = info && config_.codec == VideoCodecType::kVP9 ? info->vp9.num_spatial_layers : 1;
  if (layers > 1 || spatial > 1) {
    // The index advances on base-layer frames only, so frames of higher temporal layers carry the
    // index of the base frame before them.
    if (TemporalPatternAt(layers, info->temporal.index_in_pattern).temporal_idx == 0) ++tl0_pic_idx_;
    temporal = VpxTemporalInfo{layers, info->temporal.index_in_pattern, tl0_pic_idx_};
  }
  // AV1's dependency descriptor: the frame's template, and the structure when it is new or a key frame.
  DependencyDescriptorFields dd;
  std::vector<uint8_t> first_dd;
  if (config_.codec == VideoCodecType::kAV1 && config_.extensions.dependency_descriptor) {
    // The structure depends only on the number of layers, so it is kept until that changes. A
    // change also forces it to be sent, even on a frame that is not a key frame.
    const bool new_structure = !structure_ || structure_->first != layers;
    if (new_structure) structure_.emplace(layers, TemporalLayersStructure(layers));
    dd.frame_number = frame_number_;
    dd.template_index = TemplateIndexForFrame(layers, info ? info->temporal.index_in_pattern : 0, key_frame);
    dd.attach_structure = key_frame || new_structure;
    // Written once here to learn its size. The first packet's descriptor may carry the structure
    // and so sets the payload limit for the whole frame, although later packets carry a shorter
    // one.
    first_dd = WriteDependencyDescriptor(structure_->second, dd);
    if (first_dd.empty() || max_payload <= first_dd.size() + 8 + 8) return {};
    max_payload -= first_dd.size() + 8;  // its bytes, the padding and a two-byte form of the extensions
  }
  std::vector<std::vector<uint8_t>> payloads;
  switch (config_.codec) {
    case VideoCodecType::kH264:
      payloads = PacketizeH264(frame, max_payload);
      break;
    case VideoCodecType::kVP8:
      payloads = PacketizeVp8(frame, max_payload, picture_id_, info && info->vp8.non_reference, temporal);
      break;
    case VideoCodecType::kVP9: {
      Vp9PictureInfo picture;
      picture.picture_id = picture_id_;
      picture.key = key_frame;
      picture.width = info ? info->vp9.width : 0;
      picture.height = info ? info->vp9.height : 0;
      picture.temporal = temporal;
      picture.num_spatial_layers = spatial;
      picture.inter_layer_predicted = info && info->vp9.inter_layer_predicted;
      payloads = PacketizeVp9(frame, max_payload, picture);
      break;
    }
    case VideoCodecType::kAV1:
      payloads = PacketizeAv1(frame, max_payload, key_frame);
      break;
    default:
      return {};
  }
  if (payloads.empty()) return {};
  // The picture ID has 15 bits: 0x7FFF is followed by 0.
  picture_id_ = static_cast<uint16_t>((picture_id_ + 1) & 0x7FFF);
  if (!first_dd.empty()) ++frame_number_;
  // Pairs the RTP timestamp with a local time in µs, from which BuildSenderReport extrapolates.
  // The capture time is preferred; without it the time of packetization stands in.
  last_frame_ = {rtp_timestamp, sampled_us.value_or(now_ms * 1000)};

  const auto& ids = config_.extensions;
  std::vector<PacketToSend> out;
  out.reserve(payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    RtpHeader h;
    // The marker bit tells the receiver that the frame is complete.
    h.marker = i + 1 == payloads.size();
    h.payload_type = static_cast<uint8_t>(config_.payload_type);
    h.sequence_number = sequence_number_++;
    h.timestamp = rtp_timestamp;
    h.ssrc = config_.ssrc;
    RtpPacketBuilder b(h);
    // The slots the congestion controller fills come first, at fixed places.
    if (ids.transport_sequence_number) b.AddExtension(ids.transport_sequence_number, std::span(kZeros, 2));
    if (ids.abs_send_time) b.AddExtension(ids.abs_send_time, std::span(kZeros, 3));
    if (ids.mid && !config_.mid.empty()) b.AddExtension(ids.mid, config_.mid);
    if (ids.rid && !config_.rid.empty()) b.AddExtension(ids.rid, config_.rid);
    if (!first_dd.empty()) {
      // All packets of a frame share its number and template. Only the first carries the
      // structure, and a frame of one packet is flagged as both start and end.
      DependencyDescriptorFields packet = dd;
      packet.start_of_frame = i == 0;
      packet.end_of_frame = i + 1 == payloads.size();
      packet.attach_structure = dd.attach_structure && i == 0;
      b.AddExtension(ids.dependency_descriptor, WriteDependencyDescriptor(structure_->second, packet));
    }
    std::vector<uint8_t> bytes = b.Build(payloads[i]);
    // Has to come before the move below, which empties `bytes`. The stored packet still has zeros
    // in the transport number and send time slots.
    history_.Put(h.sequence_number, bytes, now_ms);
    out.push_back(MakePacket(std::move(bytes), PacketType::kVideo, config_.ssrc, h.sequence_number));
  }
  return out;
}

// Keeps the marker, timestamp and extensions of the original but takes the retransmission stream's
// SSRC, payload type and numbering. The original sequence number goes in front of the payload, so
// 0x1234 adds the bytes 12 34; these are the two bytes PacketizeFrame reserves. Gives none if the
// stored bytes do not parse.
std::optional<std::vector<uint8_t>> RtpVideoSender::BuildRtx(std::span<const uint8_t> original,
                                                             uint16_t rtx_sequence_number) const {
  std::optional<ParsedRtpPacket> p = ParseRtpPacket(original);
  if (!p) return std::nullopt;
  RtpHeader h = p->header;
  h.ssrc = config_.rtx_ssrc;
  h.payload_type = static_cast<uint8_t>(config_.rtx_payload_type);
  h.sequence_number = rtx_sequence_number;
  RtpPacketBuilder b(h);
  const auto& ids = config_.extensions;
  for (const RtpExtensionValue& e : p->extensions) {
    if (ids.rid && e.id == ids.rid) {
      // The retransmission stream names the stream it repairs.
      if (ids.repaired_rid) b.AddExtension(ids.repaired_rid, e.value);
    } else {
      b.AddExtension(e.id, e.value);
    }
  }
  std::vector<uint8_t> payload = {static_cast<uint8_t>(p->header.sequence_number >> 8),
                                  static_cast<uint8_t>(p->header.sequence_number)};
  payload.insert(payload.end(), p->payload.begin(), p->payload.end());
  return b.Build(payload);
}

// Answers a NACK with retransmission packets in the order requested. Numbers for which the history
// gives nothing are skipped, so the result can be shorter than the request or empty.
std::vector<PacketToSend> RtpVideoSender::OnNack(const std::vector<uint16_t>& sequence_numbers, int64_t now_ms,
                                                 int64_t rtt_ms) {
  std::lock_guard lock(mutex_);
  // Counts every number asked for, including those that are not resent and those that arrive while
  // retransmission is not configured.
  counters_.nacked_sequence_numbers += static_cast<uint32_t>(sequence_numbers.size());
  std::vector<PacketToSend> out;
  if (!config_.rtx_ssrc || !config_.rtx_payload_type) return out;
  for (uint16_t seq : sequence_numbers) {
    auto stored = history_.GetForRetransmission(seq, now_ms, rtt_ms);
    if (!stored) continue;
    auto rtx = BuildRtx(*stored, rtx_sequence_number_);
    if (!rtx) continue;
    out.push_back(MakePacket(std::move(*rtx), PacketType::kRetransmission, config_.rtx_ssrc, rtx_sequence_number_));
    // Advances only when a packet was made, so skipped requests leave no gaps that the receiver
    // would take for loss on this stream.
    ++rtx_sequence_number_;
    ++counters_.retransmitted_packets;
  }
  return out;
}

void RtpVideoSender::OnPacketSent(const SentPacketInfo& info) {
  std::lock_guard lock(mutex_);
  // The sender report describes the video SSRC alone, so retransmissions and other streams stay
  // out of these counts.
  if (info.ssrc != config_.ssrc) return;
  ++sent_packets_;
  const size_t header = HeaderSize();
  // HeaderSize is subtracted to leave the payload: 1200 bytes with a 28-byte header count as 1172.
  // A packet no larger than the header counts as 0 and does not wrap.
  sent_payload_octets_ += static_cast<uint32_t>(info.size > header ? info.size - header : 0);
  ++counters_.packets;
  counters_.payload_bytes += info.size > header ? info.size - header : 0;
}

// Both arguments must denote the same moment: `wall_time_us` on the Unix clock, `now_us` on the
// clock of the times given to PacketizeFrame. There is no report until a frame has been packetized
// and one of its stream's packets sent.
std::optional<std::vector<uint8_t>> RtpVideoSender::BuildSenderReport(int64_t wall_time_us, int64_t now_us) {
  std::lock_guard lock(mutex_);
  if (!last_frame_ || sent_packets_ == 0) return std::nullopt;
  SenderInfo info;
  info.ssrc = config_.ssrc;
  info.ntp_time = NtpTimeFromUnixMicros(wall_time_us);
  // The RTP time that corresponds to now, on the 90 kHz clock.
  const int64_t elapsed_us = now_us - last_frame_->second;
  // 20,000 µs after the frame adds 1800 ticks. If the frame's time lies ahead of now, the negative
  // result wraps in the cast and the unsigned addition subtracts it.
  info.rtp_timestamp = last_frame_->first + static_cast<uint32_t>(elapsed_us * 90 / 1000);
  info.packet_count = sent_packets_;
  info.octet_count = sent_payload_octets_;
  // The qualification is needed because the member function of the same name hides the free one.
  return ::lumeric::BuildSenderReport(info, config_.cname);
}

// Gives the share of a full-size packet spent on headers and the SRTP tag: a 28-byte header in
// 1200 bytes gives 38 / 1200, about 0.03. The result is capped at one half, and a packet size of 0
// is treated as 1 to avoid dividing by zero.
double RtpVideoSender::OverheadFraction() const {
  constexpr size_t kSrtpTag = 10;
  const size_t overhead = HeaderSize() + kSrtpTag;
  return std::min(0.5, double(overhead) / double(std::max<size_t>(config_.max_packet_size, 1)));
}

// Returns a copy taken under the lock, so the fields belong to one moment.
RtpVideoSender::Counters RtpVideoSender::counters() const {
  std::lock_guard lock(mutex_);
  return counters_;
}

}  // namespace lumeric
