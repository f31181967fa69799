// RTCP as the send side needs it: it writes sender reports with an SDES CNAME, and reads what the
// receiver sends back (receiver reports, NACK, PLI, FIR, REMB and transport-wide feedback) from a compound
// packet. A malformed packet ends the reading of the compound; what was read before it stands.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumeric {

struct ReportBlock {
  uint32_t source_ssrc = 0;
  uint8_t fraction_lost = 0;          // of 256
  int32_t cumulative_lost = 0;        // 24 bits, signed
  uint32_t extended_highest_sequence = 0;
  uint32_t jitter = 0;
  uint32_t last_sr = 0;               // middle 32 bits of the NTP time of the last sender report
  uint32_t delay_since_last_sr = 0;   // in 1/65536 s
};

struct TransportFeedback {
  struct Packet {
    uint16_t sequence_number = 0;
    bool received = false;
    int64_t arrival_delta_us = 0;  // from the previous received packet (the reference time for the first)
  };
  uint32_t media_ssrc = 0;
  uint16_t base_sequence = 0;
  int64_t reference_time_us = 0;  // 64 ms units on the wire
  uint8_t feedback_count = 0;
  std::vector<Packet> packets;
};

struct RtcpReceived {
  std::vector<ReportBlock> report_blocks;  // of receiver and sender reports
  struct Nack {
    uint32_t media_ssrc = 0;
    std::vector<uint16_t> sequence_numbers;
  };
  std::vector<Nack> nacks;
  std::vector<uint32_t> pli_ssrcs;
  struct Fir {
    uint32_t ssrc = 0;
    uint8_t sequence = 0;
  };
  std::vector<Fir> firs;
  std::vector<TransportFeedback> transport_feedback;
  // Receiver estimated maximum bitrate (REMB): what the receiver says the path carries, in bit/s,
  // for the streams it names.
  struct Remb {
    uint64_t bitrate_bps = 0;
    std::vector<uint32_t> ssrcs;
  };
  std::vector<Remb> rembs;
};

RtcpReceived ParseRtcp(std::span<const uint8_t> compound);

struct SenderInfo {
  uint32_t ssrc = 0;
  uint64_t ntp_time = 0;  // 32.32 fixed point seconds since 1900
  uint32_t rtp_timestamp = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
};
// A sender report without report blocks, then an SDES chunk with the CNAME (at most 255 bytes).
std::vector<uint8_t> BuildSenderReport(const SenderInfo& info, const std::string& cname);

}  // namespace lumeric
