/*
 * Turns each reported loss fraction into a new estimate held within the inherited bounds: the time
 * since the previous report sets how far low loss may raise it, and the time since the last cut
 * decides whether high loss may lower it.
 */
#include "lumeric/cc/loss_based_bwe.h"

#include <algorithm>
#include <cmath>

namespace lumeric {
namespace {

constexpr double kHighLoss = 0.10;
constexpr double kLowLoss = 0.02;
constexpr int64_t kDecreaseSpacingUs = 300'000;

}  // namespace

void LossBasedBwe::SetEstimate(int64_t bps, int64_t now_us) {
  estimate_bps_ = bounds_.Clamp(bps);
  last_report_us_ = now_us;
  last_decrease_us_.reset();
}

int64_t LossBasedBwe::OnLossReport(double fraction, int64_t ceiling_bps, int64_t now_us) {
  const int64_t dt_us = std::clamp<int64_t>(now_us - last_report_us_.value_or(now_us), 0, 1'000'000);
  last_report_us_ = now_us;
  if (fraction > kHighLoss) {
    const int64_t spacing = kDecreaseSpacingUs + rtt_ms_ * 1000;
    if (!last_decrease_us_ || now_us - *last_decrease_us_ >= spacing) {
      // With a loss of 0.2, 1,000,000 becomes 900,000.
      estimate_bps_ = bounds_.Clamp(static_cast<int64_t>(estimate_bps_ * (1.0 - 0.5 * fraction)));
      last_decrease_us_ = now_us;
    }
  } else if (fraction < kLowLoss && dt_us > 0) {
    // Growth is by time: a report in the same instant as the last one adds nothing.
    const auto grown = static_cast<int64_t>(estimate_bps_ * std::pow(1.08, dt_us / 1e6)) + 1000;
    // A ceiling below the current estimate stops growth but does not pull the estimate down.
    estimate_bps_ = bounds_.Clamp(std::min(grown, std::max(estimate_bps_, ceiling_bps)));
  }
  return estimate_bps_;
}

}  // namespace lumeric
