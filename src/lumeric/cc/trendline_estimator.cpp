/*
 * Turns packet send and arrival times into a verdict on whether delay along the path is growing,
 * shrinking or steady. OnPacket closes a group once a packet no longer fits it and yields a delta;
 * Update adds the deltas up, smooths them into a window and fits a line through it. Detect scales
 * the slope and compares it with a threshold, which UpdateThreshold then moves for the next delta.
 * Deltas must come in arrival order, as each step measures time from the one before.
 */
#include "lumeric/cc/trendline_estimator.h"

#include <algorithm>
#include <cmath>

namespace lumeric {
namespace {

constexpr int64_t kGroupSpanUs = 5'000;
constexpr int64_t kBurstUs = 5'000;
constexpr size_t kWindow = 20;
constexpr double kWindowSpanMs = 500;
constexpr size_t kMinWindow = 3;
constexpr double kSmoothing = 0.9;
constexpr double kSmoothingStepMs = 15;
constexpr double kThresholdGain = 4.0;
constexpr int kMaxDeltasForTrend = 60;
constexpr double kUp = 0.0087;
constexpr double kDown = 0.039;
constexpr double kOveruseTimeMs = 10;

// Least-squares slope of y over x; none when every x is the same.
std::optional<double> Slope(const std::deque<std::pair<double, double>>& points) {
  double sx = 0, sy = 0;
  for (const auto& [x, y] : points) {
    sx += x;
    sy += y;
  }
  const double mx = sx / points.size(), my = sy / points.size();
  double num = 0, den = 0;
  for (const auto& [x, y] : points) {
    num += (x - mx) * (y - my);
    den += (x - mx) * (x - mx);
  }
  if (den == 0) return std::nullopt;
  return num / den;
}

}  // namespace

// Needs a current group. As an example of a burst, a packet sent 8 ms after the group's last one
// but arriving 1 ms after its completion joins: 1 is under 5, and 1 - 8 is negative.
bool InterArrival::BelongsToGroup(int64_t send_time_us, int64_t arrival_time_us) const {
  if (send_time_us - current_->first_send_us <= kGroupSpanUs) return true;
  // A burst: packets that queued behind each other somewhere and arrived back to back.
  const int64_t arrival_delta = arrival_time_us - current_->complete_us;
  const int64_t send_delta = send_time_us - current_->last_send_us;
  return arrival_delta < kBurstUs && arrival_delta - send_delta < 0;
}

// A delta appears only when a packet opens a new group, and the first one when the third group
// opens, since it compares the two groups already closed.
std::optional<InterArrival::Deltas> InterArrival::OnPacket(int64_t send_time_us,
                                                           int64_t arrival_time_us, size_t size) {
  if (!current_) {
    current_ = Group{send_time_us, send_time_us, arrival_time_us, arrival_time_us, size};
    return std::nullopt;
  }
  if (send_time_us < current_->first_send_us) return std::nullopt;
  if (BelongsToGroup(send_time_us, arrival_time_us)) {
    current_->last_send_us = std::max(current_->last_send_us, send_time_us);
    current_->complete_us = std::max(current_->complete_us, arrival_time_us);
    current_->size += size;
    return std::nullopt;
  }
  std::optional<Deltas> deltas;
  if (previous_) {
    Deltas d{.send_delta_ms = (current_->last_send_us - previous_->last_send_us) / 1000.0,
             .arrival_delta_ms = (current_->complete_us - previous_->complete_us) / 1000.0,
             .arrival_time_ms = current_->complete_us / 1000};
    // A jump of the receiver's clock or a long stall says nothing about queueing: skip it.
    if (d.arrival_delta_ms - d.send_delta_ms <= 3000 && d.arrival_delta_ms >= 0) deltas = d;
  }
  // The groups move on even when the delta was skipped, so the next one is measured from after the
  // jump.
  previous_ = current_;
  current_ = Group{send_time_us, send_time_us, arrival_time_us, arrival_time_us, size};
  return deltas;
}

void TrendlineEstimator::Update(const InterArrival::Deltas& d) {
  num_deltas_ = std::min(num_deltas_ + 1, 1000);
  if (!first_arrival_ms_) first_arrival_ms_ = d.arrival_time_ms;
  // Summing the differences gives the change in one-way delay since the start; a fixed offset
  // between the two clocks cancels out.
  accumulated_delay_ms_ += d.arrival_delta_ms - d.send_delta_ms;
  const double x = static_cast<double>(d.arrival_time_ms - *first_arrival_ms_);
  // The smoothing and the look-back go by time: groups far apart (a frame sent whole is one group)
  // must not stretch them, or a queue is seen seconds after it began.
  double smoothing = kSmoothing;
  if (!window_.empty()) {
    // A gap of 33 ms gives 0.9 to the power 2.2, about 0.79, so the new value weighs 0.21 instead
    // of 0.1; gaps under 15 ms keep 0.9.
    smoothing = std::pow(kSmoothing, std::max(1.0, (x - window_.back().first) / kSmoothingStepMs));
  }
  smoothed_delay_ms_ = smoothing * smoothed_delay_ms_ + (1 - smoothing) * accumulated_delay_ms_;
  window_.emplace_back(x, smoothed_delay_ms_);
  if (window_.size() > kWindow) {
    window_.pop_front();
    window_full_ = true;
  }
  while (window_.size() > kMinWindow && window_.front().first < x - kWindowSpanMs) {
    window_.pop_front();
    window_full_ = true;
  }
  double trend = previous_trend_;
  if (window_full_ && window_.size() >= kMinWindow) trend = Slope(window_).value_or(previous_trend_);
  Detect(trend, d.send_delta_ms, d.arrival_time_ms);
  previous_trend_ = trend;
}

void TrendlineEstimator::Detect(double trend, double send_delta_ms, int64_t now_ms) {
  if (num_deltas_ < 2) {
    state_ = BandwidthUsage::kNormal;
    return;
  }
  // With 60 deltas or more, a slope of 0.06 becomes 60 * 0.06 * 4 = 14.4, above the starting
  // threshold of 12.5.
  modified_trend_ = std::min(num_deltas_, kMaxDeltasForTrend) * trend * kThresholdGain;
  if (modified_trend_ > threshold_) {
    // With send deltas of 20 ms the first crossing counts 10 ms and the second brings 30, so
    // overuse is declared at the second, provided the trend has not fallen. Until then state_
    // keeps its earlier value.
    time_over_using_ms_ = time_over_using_ms_ < 0 ? send_delta_ms / 2 : time_over_using_ms_ + send_delta_ms;
    ++overuse_count_;
    if (time_over_using_ms_ > kOveruseTimeMs && overuse_count_ > 1 &&
        modified_trend_ >= previous_modified_trend_) {
      time_over_using_ms_ = 0;
      overuse_count_ = 0;
      state_ = BandwidthUsage::kOverusing;
    }
  } else if (modified_trend_ < -threshold_) {
    time_over_using_ms_ = -1;
    overuse_count_ = 0;
    state_ = BandwidthUsage::kUnderusing;
  } else {
    time_over_using_ms_ = -1;
    overuse_count_ = 0;
    state_ = BandwidthUsage::kNormal;
  }
  previous_modified_trend_ = modified_trend_;
  UpdateThreshold(modified_trend_, now_ms);
}

void TrendlineEstimator::UpdateThreshold(double modified_trend, int64_t now_ms) {
  if (!last_threshold_update_ms_) last_threshold_update_ms_ = now_ms;
  const double magnitude = std::fabs(modified_trend);
  // A spike far above the threshold (a stall, a route change) must not drag it up.
  if (magnitude > threshold_ + 15) {
    last_threshold_update_ms_ = now_ms;
    return;
  }
  const double k = magnitude < threshold_ ? kDown : kUp;
  const double dt = static_cast<double>(std::min<int64_t>(now_ms - *last_threshold_update_ms_, 100));
  // From 12.5 with a magnitude of 20, 50 ms later the threshold is 12.5 + 0.0087 * 7.5 * 50, about
  // 15.8. Going down, 100 ms would move it 3.9 times the distance, and the clamp stops it at 6.
  threshold_ = std::clamp(threshold_ + k * (magnitude - threshold_) * dt, 6.0, 600.0);
  last_threshold_update_ms_ = now_ms;
}

}  // namespace lumeric
