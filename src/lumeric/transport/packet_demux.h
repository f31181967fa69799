// Which protocol a datagram on the shared ICE transport belongs to, from its first byte
// (STUN 0-3, ZRTP 16-19, DTLS 20-63, TURN channel 64-79, RTP/RTCP 128-191).
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumeric::transport {

enum class PacketKind { kUnknown, kStun, kZrtp, kDtls, kTurnChannel, kRtp, kRtcp };

inline PacketKind ClassifyPacket(const uint8_t* data, size_t size) {
  if (size == 0) return PacketKind::kUnknown;
  const uint8_t b = data[0];
  if (b <= 3) return PacketKind::kStun;
  if (b >= 16 && b <= 19) return PacketKind::kZrtp;
  if (b >= 20 && b <= 63) return PacketKind::kDtls;
  if (b >= 64 && b <= 79) return PacketKind::kTurnChannel;
  if (b >= 128 && b <= 191) {
    if (size < 2) return PacketKind::kUnknown;
    // With rtcp-mux, RTCP packet types 192-223 sit where RTP payload types 64-95 (with marker) would.
    const uint8_t pt = data[1];
    return (pt >= 192 && pt <= 223) ? PacketKind::kRtcp : PacketKind::kRtp;
  }
  return PacketKind::kUnknown;
}

}  // namespace lumeric::transport
