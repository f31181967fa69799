// Puts packets onto the wire at the pacing rate, on the network thread: retransmissions first, then
// audio, then video (and padding last), each kind in arrival order. What the pacer has sent is a
// debt that drains at the pacing rate. Media may leave at once while the debt is under a budget of
// 40 ms at the pacing rate (at most kMaxBurstBytes), so a frame that finds the pacer idle goes out
// whole; what exceeds the budget follows on 5 ms ticks at the rate. Over any span T the bytes sent
// stay within rate * T + the budget + one packet. Padding only fills what a single tick allows.
// What waited more than 2 s is dropped: it would arrive too late to be of use.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "lumeric/cc/send_side_congestion_controller.h"

namespace lumeric {

class Clock;

class Pacer {
 public:
  using SendPacket = std::function<void(PacketToSend packet)>;
  static constexpr std::chrono::microseconds kTick{5'000};
  // A frame at 20 a second is 20 ms at the pacing rate (2.5 times the target) on average: 40 ms
  // lets one of twice the average leave at once, and keeps a burst short beside a receiver's
  // frame interval.
  static constexpr std::chrono::microseconds kBurstInterval{40'000};
  // What a socket's send buffer takes at once on every platform we run on.
  static constexpr size_t kMaxBurstBytes = 64'000;
  static constexpr int64_t kMaxQueueTimeUs = 2'000'000;
  static constexpr size_t kMaxQueuedPackets = 10'000;

  Pacer(TaskQueueBase* queue, Clock* clock, SendPacket send);
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  void SetPacingRate(int64_t bps);
  // Sends what the budget allows at once; the rest follows on the ticks.
  void Enqueue(std::vector<PacketToSend> packets);
  // Drops the queue; no send and no task runs after this.
  void Stop();
  size_t queued_packets() const;

 private:
  struct Queued {
    PacketToSend packet;
    int64_t enqueue_time_us;
  };
  std::deque<Queued>* QueueFor(PacketType type);
  std::deque<Queued>* NextQueue();
  void Process();
  void DropExpired(int64_t now_us);
  void ScheduleTick();

  TaskQueueBase* queue_;
  Clock* clock_;
  SendPacket send_;
  std::shared_ptr<bool> alive_;
  bool stopped_ = false;
  bool tick_posted_ = false;
  int64_t rate_bps_ = 750'000;
  double debt_bytes_ = 0;
  int64_t last_process_us_ = -1;
  // In priority order.
  std::deque<Queued> retransmissions_, audio_, video_, padding_;
};

}  // namespace lumeric
