// What a receiver report says of one remote stream: packets expected and lost (in all and since the
// last report), the highest sequence number, the arrival jitter in RTP units, and the time of the
// sender's last report with the delay since it arrived.
#pragma once

#include <cstdint>
#include <optional>

#include "lumeric/rtp/rtcp.h"

namespace lumeric {

class ReceiveStatistics {
 public:
  explicit ReceiveStatistics(int clock_rate_hz) : clock_rate_hz_(clock_rate_hz) {}
  // Before the first packet: the RTP clock of the stream's codec.
  void set_clock_rate(int hz) { clock_rate_hz_ = hz; }
  // A media packet (not a retransmission on another SSRC): unwrapped sequence number, RTP
  // timestamp and arrival (µs, monotonic).
  void OnPacket(int64_t seq, uint32_t rtp_timestamp, int64_t arrival_us);
  void OnSenderReport(uint32_t ntp_middle, int64_t arrival_us);
  // The block for `ssrc`; none before the first packet. Starts the next interval.
  std::optional<ReportBlock> Report(uint32_t ssrc, int64_t now_us);

 private:
  int clock_rate_hz_;
  std::optional<int64_t> base_seq_;
  int64_t highest_seq_ = 0;
  uint64_t received_ = 0;
  int64_t expected_prior_ = 0, received_prior_ = 0;
  double jitter_ = 0;
  std::optional<int64_t> last_transit_;
  uint32_t last_sr_ = 0;
  int64_t last_sr_arrival_us_ = 0;
};

}  // namespace lumeric
