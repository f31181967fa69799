// What a stream hands to the congestion controller to send, and what it learns of a packet that left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumeric {

enum class PacketType { kVideo, kRetransmission, kPadding, kAudio };

struct PacketToSend {
  // A complete RTP packet, not yet protected. When `transport_sequence_ext_id` is not -1 the packet
  // already holds that extension (two bytes, one-byte header form); the controller writes the number
  // into it just before the packet leaves. The same for `abs_send_time_ext_id` (three bytes).
  std::vector<uint8_t> bytes;
  PacketType type = PacketType::kVideo;
  uint32_t ssrc = 0;
  uint16_t sequence_number = 0;
  int transport_sequence_ext_id = -1;
  int abs_send_time_ext_id = -1;
};

struct SentPacketInfo {
  uint32_t ssrc = 0;
  uint16_t sequence_number = 0;
  int64_t transport_sequence_number = -1;  // -1 when the packet carried none
  int64_t send_time_us = 0;
  size_t size = 0;
  PacketType type = PacketType::kVideo;
};

}  // namespace lumeric
