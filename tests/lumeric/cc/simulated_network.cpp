/*
 * Runs a sender's congestion control over a simulated link in simulated time. A video source turns
 * the current target rate into packets, the controller paces them into the path, and the path
 * drops, queues or delays them and returns transport-wide feedback, from which the controller sets
 * its next target. Whatever happens later is a task in one time-ordered queue, so nothing moves
 * until RunFor is called. The path, source and call re-post their own tasks with bare pointers, so
 * they must outlive any further run of the clock.
 */
#include "simulated_network.h"

#include <algorithm>

#include "lumeric/cc/congestion_controller_factory.h"
#include "lumeric/rtp/rtp_packet.h"

namespace lumeric::testing {

constexpr int kTransportSequenceId = 3;

void SimulatedTime::PostDelayedTask(std::function<void()> task, std::chrono::microseconds delay) {
  // The running number makes tasks due at the same microsecond run in the order they were posted;
  // a negative delay counts as zero, so the clock cannot go back.
  tasks_.emplace(std::make_pair(now_us_ + std::max<int64_t>(delay.count(), 0), sequence_++),
                 std::move(task));
}

void SimulatedTime::RunFor(std::chrono::microseconds duration) {
  const int64_t end = now_us_ + duration.count();
  while (!tasks_.empty() && tasks_.begin()->first.first <= end) {
    // Taken out before it runs, because the task may post others; those due by `end` still run in
    // this loop.
    auto node = tasks_.extract(tasks_.begin());
    now_us_ = node.key().first;
    SetCurrent(this);
    node.mapped()();
    SetCurrent(nullptr);
  }
  now_us_ = end;
}

SimulatedPath::SimulatedPath(SimulatedTime& time, PathConfig config) : time_(time), config_(config) {
  time_.PostDelayedTask([this] { SendFeedback(); }, config_.feedback_interval);
}

// A dropped packet also returns true: the sender learns of the loss only from the gap in the
// feedback.
bool SimulatedPath::Send(const std::vector<uint8_t>& packet, const SentPacketInfo& info) {
  sent_bytes_ += static_cast<int64_t>(packet.size());
  if (std::uniform_real_distribution<double>(0, 1)(random_) < config_.loss) return true;
  const int64_t now = time_.TimeInMicroseconds();
  int64_t leaves = now;
  if (config_.capacity_bps > 0) {
    const int64_t start = std::max(now, busy_until_us_);
    // The queue's bound is a waiting time, not a number of bytes.
    if (start - now > config_.queue_limit.count()) return true;
    // 1200 bytes at 1 Mbit/s keep the link busy for 9600 us.
    busy_until_us_ = start + static_cast<int64_t>(packet.size()) * 8 * 1'000'000 / config_.capacity_bps;
    leaves = busy_until_us_;
  }
  const int64_t sequence = info.transport_sequence_number;
  const int64_t queueing = leaves - now;
  time_.PostDelayedTask([this, sequence, queueing] { Deliver(sequence, queueing); },
                        std::chrono::microseconds(leaves - now) + config_.one_way_delay);
  return true;
}

// The receiver's clock has an origin of its own, here one that makes the feedback's (signed)
// reference times negative.
constexpr int64_t kReceiverClockOffsetUs = -400'000'000'000;

// Division truncates towards zero, so negative values need a step down: -130 with unit 64 gives q
// = -2, but -128 is above -130, so the result is -192.
int64_t FloorTo(int64_t value, int64_t unit) {
  const int64_t q = value / unit;
  return (q * unit > value ? q - 1 : q) * unit;
}

void SimulatedPath::Deliver(int64_t sequence, int64_t queueing_us) {
  const int64_t now = time_.TimeInMicroseconds();
  delays_.emplace_back(now, queueing_us);
  if (sequence < 0) return;
  if (next_report_ < 0) next_report_ = sequence;
  // A number that an earlier feedback already covered is not reported again.
  if (sequence >= next_report_) arrivals_[sequence] = now + kReceiverClockOffsetUs;
}

void SimulatedPath::SendFeedback() {
  // Posted before the early return, or one idle interval would end the feedback for good.
  time_.PostDelayedTask([this] { SendFeedback(); }, config_.feedback_interval);
  if (arrivals_.empty() || !controller_) return;
  TransportFeedback fb;
  fb.base_sequence = static_cast<uint16_t>(next_report_);
  fb.feedback_count = feedback_count_++;
  const int64_t first_arrival = arrivals_.begin()->second;
  fb.reference_time_us = FloorTo(first_arrival, 64'000);
  int64_t previous = fb.reference_time_us;
  const int64_t last = arrivals_.rbegin()->first;
  // Numbers without an arrival are listed too; losses after the last arrival wait until a later
  // packet gets through.
  for (int64_t s = next_report_; s <= last; ++s) {
    TransportFeedback::Packet p{.sequence_number = static_cast<uint16_t>(s)};
    if (auto it = arrivals_.find(s); it != arrivals_.end()) {
      const int64_t quantized = FloorTo(it->second + 125, 250);
      p.received = true;
      // Measured from the previous rounded arrival, so rounding errors do not add up.
      p.arrival_delta_us = quantized - previous;
      previous = quantized;
    }
    fb.packets.push_back(p);
  }
  arrivals_.clear();
  next_report_ = last + 1;
  time_.PostDelayedTask([this, fb] { controller_->OnTransportFeedback(fb); }, config_.one_way_delay);
}

// Selects by delivery time; the values include the packet's own transmission time, so they are
// above zero even on an idle link with a capacity.
int64_t SimulatedPath::max_queueing_us(std::chrono::microseconds window) const {
  const int64_t from = time_.TimeInMicroseconds() - window.count();
  int64_t worst = 0;
  for (const auto& [at, queueing] : delays_) {
    if (at >= from) worst = std::max(worst, queueing);
  }
  return worst;
}

std::vector<PacketToSend> MakePackets(size_t count, PacketType type, size_t size, uint32_t ssrc) {
  // Shared by all calls and SSRCs, and wraps after 65535.
  static uint16_t sequence = 0;
  std::vector<PacketToSend> packets;
  for (size_t i = 0; i < count; ++i) {
    RtpPacketBuilder builder(RtpHeader{.payload_type = 96, .sequence_number = ++sequence, .ssrc = ssrc});
    builder.AddExtension(kTransportSequenceId, TransportSequenceNumber(0));
    std::vector<uint8_t> bytes = builder.Build({});
    // `size` is the whole packet, header included, and never cuts into the header.
    bytes.resize(std::max(size, bytes.size()));
    packets.push_back(PacketToSend{.bytes = std::move(bytes),
                                   .type = type,
                                   .ssrc = ssrc,
                                   .sequence_number = sequence,
                                   .transport_sequence_ext_id = kTransportSequenceId});
  }
  return packets;
}

SimulatedVideoSource::SimulatedVideoSource(SimulatedTime& time, SendSideCongestionController& controller,
                                           int frames_per_second)
    : time_(time), controller_(controller), frames_per_second_(frames_per_second) {
  time_.PostTask([this] { Frame(); });
}

void SimulatedVideoSource::Frame() {
  time_.PostDelayedTask([this] { Frame(); }, std::chrono::microseconds(1'000'000 / frames_per_second_));
  const size_t frame_bytes = static_cast<size_t>(rate_bps_ / 8 / frames_per_second_);
  // Rounds up: 1 Mbit/s at 30 fps gives 4166 bytes, hence 4 packets of 1041.
  const size_t count = (frame_bytes + 1199) / 1200;
  if (count == 0) return;
  controller_.EnqueuePackets(MakePackets(count, PacketType::kVideo, frame_bytes / count));
}

SimulatedCall::SimulatedCall(PathConfig config, int frames_per_second)
    : start_us_(time_.TimeInMicroseconds()), path_(time_, config) {
  controller_ = CreateSendSideCongestionController(
      &time_, &time_, [this](std::vector<uint8_t> packet, const SentPacketInfo& info) {
        return path_.Send(packet, info);
      });
  path_.Attach(controller_.get());
  source_ = std::make_unique<SimulatedVideoSource>(time_, *controller_, frames_per_second);
  // Set only once source_ exists, since the observer uses it.
  controller_->SetTargetObserver([this](const TargetRate& rate) {
    notified_.push_back(rate.target_bps);
    source_->SetRate(rate.target_bps);
  });
  time_.PostDelayedTask([this] { Sample(); }, 100ms);
}

// Ends sends and reports before the members that the callbacks use are destroyed.
SimulatedCall::~SimulatedCall() { controller_->Stop(); }

void SimulatedCall::Sample() {
  samples_.emplace_back(time_.TimeInMicroseconds() - start_us_, target());
  time_.PostDelayedTask([this] { Sample(); }, 100ms);
}

// `from` counts from the start of the call; with no sample that late, low stays INT64_MAX and mean
// is 0.
SimulatedCall::Range SimulatedCall::TargetRange(std::chrono::microseconds from) const {
  Range r{.low = INT64_MAX};
  int64_t sum = 0, count = 0;
  for (const auto& [at, target] : samples_) {
    if (at < from.count()) continue;
    r.low = std::min(r.low, target);
    r.high = std::max(r.high, target);
    sum += target;
    ++count;
  }
  r.mean = count > 0 ? sum / count : 0;
  return r;
}

}  // namespace lumeric::testing
