// The delay-based estimate: the trendline's verdict on each feedback drives an AIMD rate controller
// (increase multiplicatively far from the last known capacity and additively near it, decrease to
// 0.85 of what actually arrived on overuse, hold on underuse).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "lumeric/cc/transport_feedback_adapter.h"
#include "lumeric/cc/trendline_estimator.h"

#include "lumeric/cc/bitrate_bounds.h"

namespace lumeric {

// What the link carries, from the acknowledged packets alone: the bytes that arrived in windows of
// arrival time (the first 500 ms, then 150 ms each) are a sample, and the samples are smoothed with
// an uncertainty that grows with a sample's distance from the estimate. A window that an arrival
// gap longer than itself interrupts is no sample, so a sender that sends nothing for a while leaves
// the estimate where it was.
class AckedBitrateEstimator {
 public:
  // Packets in the order of their arrival times.
  void OnPacket(int64_t arrival_time_us, size_t size);
  std::optional<int64_t> bitrate_bps() const;

 private:
  std::optional<double> Sample(int64_t arrival_time_us, size_t size, int64_t window_us);

  std::optional<int64_t> previous_arrival_us_;
  int64_t window_elapsed_us_ = 0;
  size_t window_bytes_ = 0;
  std::optional<double> estimate_kbps_;
  double variance_ = 50;
};

class AimdRateControl : public BoundedEstimate {
 public:
  void SetEstimate(int64_t bps, int64_t now_us);
  int64_t Update(BandwidthUsage usage, std::optional<int64_t> acked_bps, int64_t now_us);

 private:
  enum class State { kHold, kIncrease, kDecrease };
  int64_t AdditiveIncrease(int64_t dt_us) const;
  void OnCapacitySample(int64_t acked_bps);
  // Three standard deviations of the capacity samples.
  double CapacitySpreadKbps() const;

  State state_ = State::kHold;
  std::optional<int64_t> last_update_us_;
  std::optional<int64_t> last_decrease_us_;
  // The link's capacity as seen at the decreases: a mean and a variance relative to it, in kbit/s.
  std::optional<double> capacity_kbps_;
  double capacity_variance_ = 0.4;
};

class DelayBasedBwe {
 public:
  void SetBounds(const BitrateBounds& bounds) { rate_.SetBounds(bounds); }
  void SetEstimate(int64_t bps, int64_t now_us) { rate_.SetEstimate(bps, now_us); }
  void SetRtt(int64_t rtt_ms) { rate_.SetRtt(rtt_ms); }
  // `results` in sequence order, as the feedback adapter gives them.
  int64_t OnFeedback(const std::vector<PacketResult>& results, int64_t now_us);
  int64_t estimate() const { return rate_.estimate(); }
  BandwidthUsage usage() const { return trendline_.state(); }
  std::optional<int64_t> acked_bitrate_bps() const { return acked_.bitrate_bps(); }

 private:
  InterArrival inter_arrival_;
  TrendlineEstimator trendline_;
  AckedBitrateEstimator acked_;
  AimdRateControl rate_;
};

}  // namespace lumeric
