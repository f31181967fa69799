/*
 * Counts the packets of a stream as they arrive and turns the counts into a report block on
 * request. Losses are not tracked one by one: they are the difference between the range of
 * sequence numbers seen and the packets received. Each report moves the interval's starting point,
 * so two callers would split the loss between them.
 */
#include "lumeric/rtp/receive_statistics.h"

#include <algorithm>
#include <cmath>

namespace lumeric {

void ReceiveStatistics::OnPacket(int64_t seq, uint32_t rtp_timestamp, int64_t arrival_us) {
  ++received_;
  if (!base_seq_) base_seq_ = seq;
  highest_seq_ = std::max(highest_seq_, seq);
  const int64_t transit = arrival_us * clock_rate_hz_ / 1'000'000 - static_cast<int64_t>(rtp_timestamp);
  // A running mean of the change in transit time, each packet moving it by a sixteenth. The
  // clocks' unknown offset cancels out in the difference.
  if (last_transit_) jitter_ += (std::abs(static_cast<double>(transit - *last_transit_)) - jitter_) / 16;
  last_transit_ = transit;
}

void ReceiveStatistics::OnSenderReport(uint32_t ntp_middle, int64_t arrival_us) {
  last_sr_ = ntp_middle;
  last_sr_arrival_us_ = arrival_us;
}

std::optional<ReportBlock> ReceiveStatistics::Report(uint32_t ssrc, int64_t now_us) {
  if (!base_seq_) return std::nullopt;
  ReportBlock block;
  block.source_ssrc = ssrc;
  const int64_t expected = highest_seq_ - *base_seq_ + 1;
  // Goes negative when duplicates outnumber losses.
  const int64_t lost = expected - static_cast<int64_t>(received_);
  const int64_t expected_interval = expected - expected_prior_;
  const int64_t received_interval = static_cast<int64_t>(received_) - received_prior_;
  expected_prior_ = expected;
  received_prior_ = static_cast<int64_t>(received_);
  const int64_t lost_interval = expected_interval - received_interval;
  // In 256ths: 5 lost of 100 expected gives 1280 / 100 = 12. An interval with nothing new
  // expected, or with a surplus, reports 0.
  block.fraction_lost = expected_interval > 0 && lost_interval > 0
                            ? static_cast<uint8_t>(std::min<int64_t>(255, (lost_interval << 8) / expected_interval))
                            : 0;
  block.cumulative_lost = static_cast<int32_t>(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF));
  block.extended_highest_sequence = static_cast<uint32_t>(highest_seq_);
  block.jitter = static_cast<uint32_t>(jitter_);
  if (last_sr_arrival_us_) {
    block.last_sr = last_sr_;
    // In units of 1/65536 s, so half a second is 32768.
    block.delay_since_last_sr = static_cast<uint32_t>((now_us - last_sr_arrival_us_) * 65536 / 1'000'000);
  }
  return block;
}

}  // namespace lumeric
