// The range an estimate is kept in, and what the two estimators share: bounds, the value and the
// round-trip time they react within.
#pragma once

#include <algorithm>
#include <cstdint>

namespace lumeric {

struct BitrateBounds {
  int64_t min_bps = 10'000;
  int64_t max_bps = 0;  // 0: no cap

  int64_t Clamp(int64_t bps) const {
    if (max_bps > 0) bps = std::min(bps, max_bps);
    return std::max(bps, min_bps);
  }
};

class BoundedEstimate {
 public:
  void SetBounds(const BitrateBounds& bounds) {
    bounds_ = bounds;
    estimate_bps_ = bounds_.Clamp(estimate_bps_);
  }
  void SetRtt(int64_t rtt_ms) { rtt_ms_ = rtt_ms; }
  int64_t estimate() const { return estimate_bps_; }

 protected:
  BitrateBounds bounds_;
  int64_t estimate_bps_ = 300'000;
  int64_t rtt_ms_ = 100;
};

}  // namespace lumeric
