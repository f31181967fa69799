// The loss-based bound on the estimate: above 10 % loss it shrinks by half the loss fraction (once
// per round trip and 300 ms), below 2 % it may grow by 8 % a second up to the delay-based estimate,
// and in between it holds.
#pragma once

#include <cstdint>
#include <optional>

#include "lumeric/cc/bitrate_bounds.h"

namespace lumeric {

class LossBasedBwe : public BoundedEstimate {
 public:
  void SetEstimate(int64_t bps, int64_t now_us);
  // `fraction` 0..1 of the packets since the last report; `ceiling` is the delay-based estimate,
  // which growth does not pass.
  int64_t OnLossReport(double fraction, int64_t ceiling_bps, int64_t now_us);

 private:
  std::optional<int64_t> last_report_us_;
  std::optional<int64_t> last_decrease_us_;
};

}  // namespace lumeric
