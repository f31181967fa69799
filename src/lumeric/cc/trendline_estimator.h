// The delay side of the estimate: packets are gathered into groups sent within 5 ms of each other,
// the change of one-way delay from group to group is smoothed (0.9 per 15 ms) and fitted with a line
// over the last 20 groups or the last 500 ms, whichever is shorter, and the slope, compared with a
// threshold that adapts to it, says whether the path is queueing (overuse), draining (underuse) or
// neither.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace lumeric {

enum class BandwidthUsage { kNormal, kUnderusing, kOverusing };

// Turns packets (send time, arrival time, size) into deltas between consecutive complete groups.
class InterArrival {
 public:
  struct Deltas {
    double send_delta_ms = 0;
    double arrival_delta_ms = 0;
    int64_t arrival_time_ms = 0;  // of the later group's last packet
  };
  // Packets in send order; reordered ones (sent before the current group) are ignored.
  std::optional<Deltas> OnPacket(int64_t send_time_us, int64_t arrival_time_us, size_t size);

 private:
  struct Group {
    int64_t first_send_us = 0;
    int64_t last_send_us = 0;
    int64_t first_arrival_us = 0;
    int64_t complete_us = 0;
    size_t size = 0;
  };
  bool BelongsToGroup(int64_t send_time_us, int64_t arrival_time_us) const;

  std::optional<Group> previous_;
  std::optional<Group> current_;
};

class TrendlineEstimator {
 public:
  void Update(const InterArrival::Deltas& deltas);
  BandwidthUsage state() const { return state_; }
  double modified_trend() const { return modified_trend_; }
  double threshold() const { return threshold_; }

 private:
  void Detect(double trend, double send_delta_ms, int64_t now_ms);
  void UpdateThreshold(double modified_trend, int64_t now_ms);

  int num_deltas_ = 0;
  std::optional<int64_t> first_arrival_ms_;
  double accumulated_delay_ms_ = 0;
  double smoothed_delay_ms_ = 0;
  std::deque<std::pair<double, double>> window_;  // (arrival time, smoothed delay)
  // The window has held 20 groups or its whole span: its slope is a verdict.
  bool window_full_ = false;
  double previous_trend_ = 0;

  double modified_trend_ = 0;
  double previous_modified_trend_ = 0;
  double threshold_ = 12.5;
  std::optional<int64_t> last_threshold_update_ms_;
  double time_over_using_ms_ = -1;
  int overuse_count_ = 0;
  BandwidthUsage state_ = BandwidthUsage::kNormal;
};

}  // namespace lumeric
