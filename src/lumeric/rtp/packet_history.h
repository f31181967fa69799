// The packets sent lately on one stream, kept so that a NACK can be answered with a retransmission.
// The history is bounded by count; a packet retransmitted less than a round-trip time ago is not sent
// again (the first copy is probably still on its way).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace lumeric {

class PacketHistory {
 public:
  explicit PacketHistory(size_t capacity = 600) : capacity_(capacity) {}

  void Put(uint16_t sequence_number, std::vector<uint8_t> packet, int64_t send_time_ms);
  // The stored packet, unless it is unknown or was resent within `rtt_ms`; marks it resent now.
  std::optional<std::vector<uint8_t>> GetForRetransmission(uint16_t sequence_number, int64_t now_ms, int64_t rtt_ms);
  size_t size() const { return packets_.size(); }

 private:
  struct Stored {
    std::vector<uint8_t> packet;
    int64_t send_time_ms;
    std::optional<int64_t> resent_ms;
    uint64_t order;
  };
  size_t capacity_;
  uint64_t next_order_ = 0;
  std::map<uint16_t, Stored> packets_;
};

// The RTX form of an RTP packet: the RTX stream's SSRC, payload type and sequence number, the original
// sequence number in front of the payload, everything else (marker, timestamp, extensions) kept; the
// sender gives it a fresh transport-wide sequence number when it goes out.
std::optional<std::vector<uint8_t>> BuildRtxPacket(std::span<const uint8_t> original, uint32_t rtx_ssrc,
                                                   uint8_t rtx_payload_type, uint16_t rtx_sequence_number);

}  // namespace lumeric
