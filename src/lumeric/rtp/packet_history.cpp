/*
 * Keeps sent packets by sequence number for resending, and wraps a packet for the RTX stream. A
 * lookup gives a copy and notes the time, so asking is itself what starts the waiting period for
 * the next resend. The wrapping is separate and keeps no state: the caller supplies the RTX
 * numbering.
 */
#include "lumeric/rtp/packet_history.h"

#include <algorithm>

#include "lumeric/rtp/rtp_packet.h"

namespace lumeric {

void PacketHistory::Put(uint16_t sequence_number, std::vector<uint8_t> packet, int64_t send_time_ms) {
  // A number used again after a wrap replaces the old packet and its resend mark, and counts as
  // the newest.
  packets_[sequence_number] = {std::move(packet), send_time_ms, std::nullopt, next_order_++};
  if (packets_.size() > capacity_) {
    // Sequence numbers wrap, so the oldest is found by the order of insertion, not by the key.
    auto oldest = std::min_element(packets_.begin(), packets_.end(),
                                   [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
    packets_.erase(oldest);
  }
}

std::optional<std::vector<uint8_t>> PacketHistory::GetForRetransmission(uint16_t sequence_number, int64_t now_ms,
                                                                         int64_t rtt_ms) {
  auto it = packets_.find(sequence_number);
  if (it == packets_.end()) return std::nullopt;
  // With a round trip of 100 ms, a packet resent at 1000 is refused until 1100. The first request
  // is never held back.
  if (it->second.resent_ms && now_ms - *it->second.resent_ms < rtt_ms) return std::nullopt;
  it->second.resent_ms = now_ms;
  return it->second.packet;
}

std::optional<std::vector<uint8_t>> BuildRtxPacket(std::span<const uint8_t> original, uint32_t rtx_ssrc,
                                                   uint8_t rtx_payload_type, uint16_t rtx_sequence_number) {
  std::optional<ParsedRtpPacket> p = ParseRtpPacket(original);
  if (!p) return std::nullopt;
  RtpHeader header = p->header;
  header.ssrc = rtx_ssrc;
  header.payload_type = rtx_payload_type;
  header.sequence_number = rtx_sequence_number;
  RtpPacketBuilder builder(header);
  for (const RtpExtensionValue& e : p->extensions) builder.AddExtension(e.id, e.value);
  // The original number in network byte order: 0x1234 becomes the bytes 12 34 ahead of the old
  // payload.
  std::vector<uint8_t> payload = {static_cast<uint8_t>(p->header.sequence_number >> 8),
                                  static_cast<uint8_t>(p->header.sequence_number)};
  payload.insert(payload.end(), p->payload.begin(), p->payload.end());
  return builder.Build(payload);
}

}  // namespace lumeric
