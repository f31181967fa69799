// A call in simulated time: a task queue that is also the clock, a path with a bottleneck, delay and
// random loss, a receiver that sends transport-wide feedback every 50 ms, and a video source that
// produces what the controller's target allows, 30 frames a second unless told otherwise, each frame
// handed to the controller at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "lumeric/base/environment.h"
#include "lumeric/base/thread.h"
#include "lumeric/cc/send_side_congestion_controller.h"

namespace lumeric::testing {

using namespace std::chrono_literals;

class SimulatedTime : public TaskQueueBase, public Clock {
 public:
  void PostTask(std::function<void()> task) override { PostDelayedTask(std::move(task), {}); }
  void PostDelayedTask(std::function<void()> task, std::chrono::microseconds delay) override;
  int64_t TimeInMicroseconds() const override { return now_us_; }
  int64_t WallTimeInMicroseconds() const override { return now_us_ + 1'700'000'000'000'000; }
  // Runs the tasks that fall due, in time order, and ends at now + `duration`.
  void RunFor(std::chrono::microseconds duration);
  size_t pending() const { return tasks_.size(); }

 private:
  int64_t now_us_ = 10'000'000;
  uint64_t sequence_ = 0;
  std::map<std::pair<int64_t, uint64_t>, std::function<void()>> tasks_;
};

struct PathConfig {
  int64_t capacity_bps = 0;  // 0: no bottleneck
  std::chrono::microseconds one_way_delay = 20ms;
  double loss = 0;
  // A packet that would wait longer than this at the bottleneck is dropped (a tail-drop queue).
  std::chrono::microseconds queue_limit = 500ms;
  std::chrono::microseconds feedback_interval = 50ms;
};

// Carries what the controller sends and feeds transport-wide feedback back into it.
class SimulatedPath {
 public:
  SimulatedPath(SimulatedTime& time, PathConfig config);
  void Attach(SendSideCongestionController* controller) { controller_ = controller; }
  // The controller's send function.
  bool Send(const std::vector<uint8_t>& packet, const SentPacketInfo& info);
  // The longest time a packet delivered in the last `window` waited at the bottleneck.
  int64_t max_queueing_us(std::chrono::microseconds window) const;
  int64_t sent_bytes() const { return sent_bytes_; }

 private:
  void Deliver(int64_t sequence, int64_t queueing_us);
  void SendFeedback();

  SimulatedTime& time_;
  PathConfig config_;
  SendSideCongestionController* controller_ = nullptr;
  std::mt19937 random_{7};
  int64_t busy_until_us_ = 0;
  int64_t sent_bytes_ = 0;
  std::map<int64_t, int64_t> arrivals_;             // sequence -> arrival time, not yet reported
  std::vector<std::pair<int64_t, int64_t>> delays_;  // (arrival time, queueing)
  int64_t next_report_ = -1;
  uint8_t feedback_count_ = 0;
};

// Packets of 1200 bytes at most, carrying the transport sequence extension.
std::vector<PacketToSend> MakePackets(size_t count, PacketType type, size_t size = 1200,
                                      uint32_t ssrc = 1111);

class SimulatedVideoSource {
 public:
  SimulatedVideoSource(SimulatedTime& time, SendSideCongestionController& controller,
                       int frames_per_second = 30);
  void SetRate(int64_t bps) { rate_bps_ = bps; }

 private:
  void Frame();
  SimulatedTime& time_;
  SendSideCongestionController& controller_;
  int frames_per_second_;
  int64_t rate_bps_ = 0;
};

// Time, path, controller and source together; the target is sampled every 100 ms.
class SimulatedCall {
 public:
  explicit SimulatedCall(PathConfig config, int frames_per_second = 30);
  ~SimulatedCall();
  SendSideCongestionController& controller() { return *controller_; }
  SimulatedPath& path() { return path_; }
  void RunFor(std::chrono::microseconds duration) { time_.RunFor(duration); }
  struct Range {
    int64_t low = 0, high = 0, mean = 0;
  };
  // The target sampled since `from` (time since the call began).
  Range TargetRange(std::chrono::microseconds from) const;
  int64_t target() const { return controller_->current_target().target_bps; }
  // Every target the observer was told.
  const std::vector<int64_t>& notified() const { return notified_; }

 private:
  void Sample();
  SimulatedTime time_;
  int64_t start_us_;
  SimulatedPath path_;
  std::unique_ptr<SendSideCongestionController> controller_;
  std::unique_ptr<SimulatedVideoSource> source_;
  std::vector<std::pair<int64_t, int64_t>> samples_;  // (time since start, target)
  std::vector<int64_t> notified_;
};

}  // namespace lumeric::testing
