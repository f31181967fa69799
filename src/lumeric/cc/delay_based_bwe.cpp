#include "lumeric/cc/delay_based_bwe.h"

#include <algorithm>
#include <cmath>

namespace lumeric {
namespace {

constexpr int64_t kFirstAckedWindowUs = 500'000;
constexpr int64_t kAckedWindowUs = 150'000;
constexpr double kAckedUncertaintyScale = 10;
constexpr double kAckedVarianceGrowth = 5;
constexpr double kBeta = 0.85;
constexpr int64_t kMaxIncreaseStepUs = 1'000'000;
constexpr int64_t kCapacityHoldUs = 20'000'000;

}  // namespace

std::optional<double> AckedBitrateEstimator::Sample(int64_t arrival_time_us, size_t size, int64_t window_us) {
  // The receiver's clock has any origin, negative ones too; one that went back starts anew.
  if (previous_arrival_us_ && arrival_time_us < *previous_arrival_us_) {
    previous_arrival_us_.reset();
    window_elapsed_us_ = 0;
    window_bytes_ = 0;
  }
  if (previous_arrival_us_) {
    const int64_t gap_us = arrival_time_us - *previous_arrival_us_;
    window_elapsed_us_ += gap_us;
    // Nothing arrived for longer than a window: the sender paused, which says nothing of the link.
    if (gap_us > window_us) {
      window_bytes_ = 0;
      window_elapsed_us_ %= window_us;
    }
  }
  previous_arrival_us_ = arrival_time_us;
  std::optional<double> sample;
  if (window_elapsed_us_ >= window_us) {
    sample = static_cast<double>(window_bytes_) * 8 * 1000 / static_cast<double>(window_us);
    window_elapsed_us_ -= window_us;
    window_bytes_ = 0;
  }
  window_bytes_ += size;
  return sample;
}

void AckedBitrateEstimator::OnPacket(int64_t arrival_time_us, size_t size) {
  const int64_t window_us = estimate_kbps_ ? kAckedWindowUs : kFirstAckedWindowUs;
  const auto sample = Sample(arrival_time_us, size, window_us);
  if (!sample) return;
  if (!estimate_kbps_) {
    estimate_kbps_ = *sample;
    return;
  }
  // A sample far from the estimate is trusted less: a burst or a short pause moves it little, a
  // lasting change a little more each window.
  const double uncertainty = kAckedUncertaintyScale * std::fabs(*estimate_kbps_ - *sample) /
                             std::max(*estimate_kbps_, 1.0);
  const double sample_variance = uncertainty * uncertainty;
  const double predicted_variance = variance_ + kAckedVarianceGrowth;
  estimate_kbps_ = (sample_variance * *estimate_kbps_ + predicted_variance * *sample) /
                   (sample_variance + predicted_variance);
  variance_ = sample_variance * predicted_variance / (sample_variance + predicted_variance);
}

std::optional<int64_t> AckedBitrateEstimator::bitrate_bps() const {
  if (!estimate_kbps_) return std::nullopt;
  return static_cast<int64_t>(*estimate_kbps_ * 1000);
}

void AimdRateControl::SetEstimate(int64_t bps, int64_t now_us) {
  estimate_bps_ = bounds_.Clamp(bps);
  last_update_us_ = now_us;
}

int64_t AimdRateControl::AdditiveIncrease(int64_t dt_us) const {
  // Half a packet more per response time, with packets as big as a frame at 30 fps spreads: slow
  // enough near the capacity that the queue's first growth is seen before it gets deep.
  const double bits_per_frame = estimate_bps_ / 30.0;
  const double packets_per_frame = std::ceil(bits_per_frame / (1200.0 * 8));
  const double packet_bits = bits_per_frame / std::max(packets_per_frame, 1.0);
  const double response_ms = static_cast<double>(rtt_ms_ + 100);
  const double per_second = std::max(4000.0, 0.5 * packet_bits * 1000.0 / response_ms);
  return static_cast<int64_t>(per_second * dt_us / 1e6);
}

double AimdRateControl::CapacitySpreadKbps() const {
  return 3 * std::sqrt(capacity_variance_ * capacity_kbps_.value_or(0));
}

void AimdRateControl::OnCapacitySample(int64_t acked_bps) {
  const double sample = acked_bps / 1000.0;
  if (!capacity_kbps_) {
    capacity_kbps_ = sample;
  } else {
    *capacity_kbps_ = 0.95 * *capacity_kbps_ + 0.05 * sample;
  }
  const double norm = std::max(*capacity_kbps_, 1.0);
  const double error = *capacity_kbps_ - sample;
  capacity_variance_ = std::clamp(0.95 * capacity_variance_ + 0.05 * error * error / norm, 0.4, 2.5);
}

int64_t AimdRateControl::Update(BandwidthUsage usage, std::optional<int64_t> acked_bps,
                                int64_t now_us) {
  switch (usage) {
    case BandwidthUsage::kOverusing:
      state_ = State::kDecrease;
      break;
    case BandwidthUsage::kNormal:
      // A decrease still waiting for its turn is dropped: the queue has stopped growing.
      state_ = state_ == State::kDecrease ? State::kHold : State::kIncrease;
      break;
    case BandwidthUsage::kUnderusing:
      state_ = State::kHold;
      break;
  }
  const int64_t dt_us =
      std::clamp<int64_t>(now_us - last_update_us_.value_or(now_us), 0, kMaxIncreaseStepUs);
  int64_t next = estimate_bps_;
  if (state_ == State::kIncrease) {
    // Far above what the link carried at the last decreases: it has grown, learn it anew.
    if (acked_bps && capacity_kbps_ && *acked_bps / 1000.0 > *capacity_kbps_ + CapacitySpreadKbps()) {
      capacity_kbps_.reset();
    }
    if (capacity_kbps_) {
      next += AdditiveIncrease(dt_us);
      // Up to what the link carried when it last filled, and for a while not past it: beyond it
      // a queue builds at once. Then on, slowly, to find out whether the link has grown.
      const bool holding = last_decrease_us_ && now_us - *last_decrease_us_ < kCapacityHoldUs;
      const auto capacity_bps = static_cast<int64_t>(*capacity_kbps_ * 1000);
      if (holding) next = std::min(next, std::max(estimate_bps_, capacity_bps));
    } else {
      next += std::max<int64_t>(1000, static_cast<int64_t>(
                                          estimate_bps_ * (std::pow(1.08, dt_us / 1e6) - 1.0)));
    }
    // Never run far ahead of what is actually sent (an encoder that uses less than it may).
    if (acked_bps) next = std::min(next, std::max(estimate_bps_, *acked_bps * 3 / 2 + 10'000));
  } else if (state_ == State::kDecrease) {
    // One reduction per round trip, unless the link carries far less than we think.
    const int64_t spacing_us = std::clamp<int64_t>(rtt_ms_, 10, 200) * 1000;
    const bool due = !last_decrease_us_ || now_us - *last_decrease_us_ >= spacing_us ||
                     (acked_bps && *acked_bps < estimate_bps_ / 2);
    if (due) {
      const int64_t base = acked_bps ? *acked_bps : estimate_bps_;
      next = std::min(estimate_bps_, static_cast<int64_t>(kBeta * base));
      if (acked_bps) OnCapacitySample(*acked_bps);
      last_decrease_us_ = now_us;
      state_ = State::kHold;
    }
  }
  last_update_us_ = now_us;
  estimate_bps_ = bounds_.Clamp(next);
  return estimate_bps_;
}

int64_t DelayBasedBwe::OnFeedback(const std::vector<PacketResult>& results, int64_t now_us) {
  std::vector<std::pair<int64_t, size_t>> arrivals;
  for (const auto& r : results) {
    if (!r.received) continue;
    arrivals.emplace_back(r.arrival_time_us, r.size);
    if (auto deltas = inter_arrival_.OnPacket(r.send_time_us, r.arrival_time_us, r.size)) {
      trendline_.Update(*deltas);
    }
  }
  if (arrivals.empty()) return rate_.estimate();
  // The throughput counts in arrival order; a packet that overtook another is no jump back.
  std::stable_sort(arrivals.begin(), arrivals.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [arrival_us, size] : arrivals) acked_.OnPacket(arrival_us, size);
  return rate_.Update(trendline_.state(), acked_.bitrate_bps(), now_us);
}

}  // namespace lumeric
