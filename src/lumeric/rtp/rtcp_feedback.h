// RTCP as the receive side writes it: receiver reports, generic NACK, PLI, FIR and transport-wide
// feedback; and the sender reports it reads (for the report blocks' last-SR fields).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lumeric/rtp/rtcp.h"

namespace lumeric {

std::vector<uint8_t> BuildReceiverReport(uint32_t sender_ssrc, const std::vector<ReportBlock>& blocks);
// The sequence numbers in PID/BLP items (each item covers 17 numbers from its PID).
std::vector<uint8_t> BuildNack(uint32_t sender_ssrc, uint32_t media_ssrc, std::vector<uint16_t> sequence_numbers);
std::vector<uint8_t> BuildPli(uint32_t sender_ssrc, uint32_t media_ssrc);
std::vector<uint8_t> BuildFir(uint32_t sender_ssrc, uint32_t media_ssrc, uint8_t sequence);

// Transport-wide feedback on the packets from `base_sequence` on, `arrivals_us[i]` the arrival of
// base_sequence + i (none: lost), of which the first must have arrived. Arrival times are of any
// clock, in µs; deltas that do not fit 16 bits of 250 µs end the message early, and the packets after it
// are counted in `*covered`.
struct TransportFeedbackInput {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  uint16_t base_sequence = 0;
  uint8_t feedback_count = 0;
  std::vector<std::optional<int64_t>> arrivals_us;
};
std::vector<uint8_t> BuildTransportFeedback(const TransportFeedbackInput& input, size_t* covered);

struct SenderReportSeen {
  uint32_t ssrc = 0;
  uint32_t ntp_middle = 0;  // middle 32 bits of its NTP time: the last-SR field of a report block
};
std::vector<SenderReportSeen> ReadSenderReports(std::span<const uint8_t> compound);

}  // namespace lumeric
