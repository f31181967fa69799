/*
 * Spreads packets over time by a byte debt: each send adds its size, and elapsed time pays it off
 * at the pacing rate. Enqueue sorts packets by type into four queues and runs Process, which drops
 * stale entries, sends by priority while the debt permits, and posts a delayed tick if packets
 * remain. That tick runs Process again, so the cycle lasts until the queues are empty or Stop is
 * called.
 */
#include "lumeric/cc/pacer.h"

#include <algorithm>

#include "lumeric/base/environment.h"
#include "lumeric/base/logging.h"
#include "lumeric/base/thread.h"

namespace lumeric {

Pacer::Pacer(TaskQueueBase* queue, Clock* clock, SendPacket send)
    : queue_(queue), clock_(clock), send_(std::move(send)), alive_(std::make_shared<bool>(true)) {}

Pacer::~Pacer() { Stop(); }

void Pacer::Stop() {
  stopped_ = true;
  *alive_ = false;
  retransmissions_.clear();
  audio_.clear();
  video_.clear();
  padding_.clear();
}

void Pacer::SetPacingRate(int64_t bps) { rate_bps_ = std::max<int64_t>(bps, 1); }

size_t Pacer::queued_packets() const {
  return retransmissions_.size() + audio_.size() + video_.size() + padding_.size();
}

std::deque<Pacer::Queued>* Pacer::QueueFor(PacketType type) {
  switch (type) {
    case PacketType::kRetransmission:
      return &retransmissions_;
    case PacketType::kAudio:
      return &audio_;
    case PacketType::kPadding:
      return &padding_;
    case PacketType::kVideo:
      break;
  }
  return &video_;
}

std::deque<Pacer::Queued>* Pacer::NextQueue() {
  for (auto* q : {&retransmissions_, &audio_, &video_, &padding_}) {
    if (!q->empty()) return q;
  }
  return nullptr;
}

void Pacer::Enqueue(std::vector<PacketToSend> packets) {
  if (stopped_) return;
  const int64_t now = clock_->TimeInMicroseconds();
  size_t refused = 0;
  for (auto& p : packets) {
    if (queued_packets() >= kMaxQueuedPackets) {
      ++refused;
      continue;
    }
    QueueFor(p.type)->push_back(Queued{std::move(p), now});
  }
  if (refused > 0) {
    LUM_LOG(LS_WARNING) << "pacer queue full, packets dropped: " << refused;
  }
  Process();
}

void Pacer::DropExpired(int64_t now_us) {
  size_t dropped = 0;
  for (auto* q : {&retransmissions_, &audio_, &video_, &padding_}) {
    // Entries are appended in enqueue order, so the scan can end at the first front that is young
    // enough.
    while (!q->empty() && now_us - q->front().enqueue_time_us > kMaxQueueTimeUs) {
      q->pop_front();
      ++dropped;
    }
  }
  if (dropped > 0) {
    LUM_LOG(LS_WARNING) << "pacer dropped packets queued longer than 2 s: " << dropped;
  }
}

void Pacer::Process() {
  if (stopped_) return;
  const int64_t now = clock_->TimeInMicroseconds();
  if (last_process_us_ >= 0 && now > last_process_us_) {
    // At 750,000 bit/s, 5 ms pays off 468.75 bytes. The floor at zero keeps idle time from
    // building up credit for a larger burst.
    debt_bytes_ = std::max(0.0, debt_bytes_ - rate_bps_ / 8.0 * (now - last_process_us_) / 1e6);
  }
  last_process_us_ = now;
  DropExpired(now);
  // Media may leave while the debt is under the burst budget, padding while it is under one tick's
  // worth; a packet always may when nothing is owed.
  const double tick_bytes = rate_bps_ / 8.0 * kTick.count() / 1e6;
  // At 750,000 bit/s the budget is 3,750 bytes; the 64,000 cap takes hold above 12.8 Mbit/s.
  const double burst_bytes = std::max(
      tick_bytes, std::min(rate_bps_ / 8.0 * kBurstInterval.count() / 1e6, static_cast<double>(kMaxBurstBytes)));
  while (auto* q = NextQueue()) {
    // Without a queue to tick on there is no pacing: everything leaves at once.
    if (queue_ && debt_bytes_ >= (q == &padding_ ? tick_bytes : burst_bytes)) break;
    // The packet leaves the queue and its debt is charged before the callback runs, so an Enqueue
    // made from inside it sees current state.
    PacketToSend packet = std::move(q->front().packet);
    q->pop_front();
    debt_bytes_ += static_cast<double>(packet.bytes.size());
    send_(std::move(packet));
    if (stopped_) return;  // the send stopped us
  }
  if (queued_packets() > 0) ScheduleTick();
}

void Pacer::ScheduleTick() {
  if (tick_posted_) return;
  tick_posted_ = true;
  // The task may outlive the pacer, so it tests the flag through a weak pointer before it touches
  // a member.
  queue_->PostDelayedTask(
      [this, alive = std::weak_ptr<bool>(alive_)] {
        auto flag = alive.lock();
        if (!flag || !*flag) return;
        tick_posted_ = false;
        Process();
      },
      kTick);
}

}  // namespace lumeric
