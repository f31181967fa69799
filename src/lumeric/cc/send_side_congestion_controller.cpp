#include "lumeric/cc/send_side_congestion_controller.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>
#include <unordered_map>

#include "lumeric/base/environment.h"
#include "lumeric/base/logging.h"
#include "lumeric/base/thread.h"
#include "lumeric/cc/congestion_controller_factory.h"
#include "lumeric/cc/delay_based_bwe.h"
#include "lumeric/cc/loss_based_bwe.h"
#include "lumeric/cc/pacer.h"
#include "lumeric/cc/transport_feedback_adapter.h"
#include "lumeric/rtp/rtp_packet.h"

namespace lumeric {
namespace {

constexpr int64_t kDefaultStartBps = 300'000;
// The estimate never goes below this, whatever the lower bound given.
constexpr int64_t kFloorBps = 10'000;
constexpr double kPacingFactor = 2.5;
// Losses counted from feedback are judged over at least this many packets and this long: a
// handful of packets would turn a few percent of random loss into false alarms.
constexpr int kLossSamplePackets = 20;
constexpr int64_t kLossSampleUs = 500'000;
// A change of the target smaller than this share is not worth telling the senders.
constexpr double kMeaningfulChange = 0.03;
// For this long after the first receiver estimate, while no loss was reported, the estimate takes
// the receiver's at once rather than growing to it: the start value is only a guess.
constexpr int64_t kReceiverEstimateStartPhaseUs = 2'000'000;
constexpr double kStartPhaseLoss = 0.02;
// More SSRCs than any sender has: past this the remembered sequences are forgotten.
constexpr size_t kMaxTrackedSsrcs = 64;

// Finds the value of a one-byte-header extension in an RTP packet; null when absent.
uint8_t* FindOneByteExtension(std::vector<uint8_t>& packet, int id, size_t length) {
  if (packet.size() < 12 || (packet[0] & 0x10) == 0) return nullptr;
  size_t pos = 12 + 4 * static_cast<size_t>(packet[0] & 0x0f);
  if (pos + 4 > packet.size()) return nullptr;
  if (packet[pos] != 0xBE || packet[pos + 1] != 0xDE) return nullptr;
  const size_t words = (static_cast<size_t>(packet[pos + 2]) << 8) | packet[pos + 3];
  const size_t end = pos + 4 + 4 * words;
  if (end > packet.size()) return nullptr;
  pos += 4;
  while (pos < end) {
    const uint8_t b = packet[pos];
    if (b == 0) {
      ++pos;
      continue;
    }
    const int ext_id = b >> 4;
    const size_t len = static_cast<size_t>(b & 0x0f) + 1;
    if (ext_id == 15 || pos + 1 + len > end) return nullptr;
    if (ext_id == id) return len == length ? &packet[pos + 1] : nullptr;
    pos += 1 + len;
  }
  return nullptr;
}

class GccController final : public SendSideCongestionController {
 public:
  GccController(TaskQueueBase* network_thread, Clock* clock, SendFunction send)
      : clock_(clock),
        send_(std::move(send)),
        pacer_(network_thread, clock, [this](PacketToSend p) { SendNow(std::move(p)); }) {
    SetBounds(kFloorBps, 0);
    Seed(kDefaultStartBps);
  }
  ~GccController() override { Stop(); }

  void SetBitrates(int64_t start_bps, int64_t min_bps, int64_t max_bps) override {
    if (stopped_) return;
    SetBounds(min_bps, max_bps);
    // The start value seeds the estimate until the network has told us something; after that a
    // call (new limits at run time, which may bring a start value clipped to them) keeps what was
    // learnt and only moves the bounds.
    if (start_bps > 0 && !learnt_) Seed(start_bps);
    UpdateTarget(/*force=*/true);
  }

  void SetTargetObserver(TargetObserver observer) override { observer_ = std::move(observer); }

  void EnqueuePackets(std::vector<PacketToSend> packets) override {
    if (stopped_) return;
    pacer_.Enqueue(std::move(packets));
  }

  void OnTransportFeedback(const TransportFeedback& feedback) override {
    if (stopped_) return;
    const auto results = feedback_adapter_.OnFeedback(feedback);
    if (results.empty()) return;
    learnt_ = true;
    transport_feedback_seen_ = true;
    const int64_t now = clock_->TimeInMicroseconds();
    for (const auto& r : results) {
      if (r.recovered) {
        lost_ = std::max(0, lost_ - 1);
      } else {
        ++counted_;
        if (!r.received) ++lost_;
      }
    }
    delay_based_.OnFeedback(results, now);
    if (!loss_sample_start_us_) loss_sample_start_us_ = now;
    if (counted_ >= kLossSamplePackets && now - *loss_sample_start_us_ >= kLossSampleUs) {
      OnLossFraction(static_cast<double>(lost_) / counted_, now);
      lost_ = counted_ = 0;
      loss_sample_start_us_ = now;
    }
    UpdateTarget(false);
  }

  void OnReportBlocks(const std::vector<ReportBlock>& blocks, int64_t rtt_ms) override {
    if (stopped_) return;
    if (rtt_ms > 0) {
      rate_.rtt_ms = rtt_ms;
      delay_based_.SetRtt(rtt_ms);
      loss_based_.SetRtt(rtt_ms);
    }
    if (blocks.empty()) return;
    learnt_ = true;
    OnLossFraction(MediaLossFraction(blocks), clock_->TimeInMicroseconds());
    UpdateTarget(false);
  }

  void OnReceiverEstimate(int64_t bps) override {
    if (stopped_) return;
    learnt_ = true;
    const int64_t now = clock_->TimeInMicroseconds();
    receiver_estimate_bps_ = std::max(bps, kFloorBps);
    if (!first_receiver_estimate_us_) first_receiver_estimate_us_ = now;
    if (!transport_feedback_seen_ && !loss_seen_ && now - *first_receiver_estimate_us_ <= kReceiverEstimateStartPhaseUs &&
        *receiver_estimate_bps_ > loss_based_.estimate()) {
      loss_based_.SetEstimate(*receiver_estimate_bps_, now);
    }
    UpdateTarget(false);
  }

  TargetRate current_target() const override { return rate_; }

  void Stop() override {
    stopped_ = true;
    observer_ = nullptr;
    pacer_.Stop();
  }

 private:
  void SetBounds(int64_t min_bps, int64_t max_bps) {
    bounds_.max_bps = std::max<int64_t>(max_bps, 0);
    bounds_.min_bps = std::max(min_bps, kFloorBps);
    if (bounds_.max_bps > 0) bounds_.min_bps = std::min(bounds_.min_bps, bounds_.max_bps);
    delay_based_.SetBounds(bounds_);
    loss_based_.SetBounds(bounds_);
  }

  void Seed(int64_t bps) {
    const int64_t now = clock_->TimeInMicroseconds();
    delay_based_.SetEstimate(bps, now);
    loss_based_.SetEstimate(bps, now);
  }

  // The loss over all the media the blocks speak of: each block's fraction counts with the packets
  // its SSRC was expected to bring since that SSRC's previous block, so a stream that carries few
  // packets (a thin layer) cannot speak for the path with one lost packet. Blocks without such a
  // span (the first of an SSRC, a sequence that went back) count with equal weight, and only when no
  // block has a span.
  double MediaLossFraction(const std::vector<ReportBlock>& blocks) {
    uint64_t expected = 0, lost_256 = 0, plain_sum = 0, plain_count = 0;
    if (last_highest_sequence_.size() > kMaxTrackedSsrcs) last_highest_sequence_.clear();
    for (const auto& b : blocks) {
      auto [it, first] = last_highest_sequence_.try_emplace(b.source_ssrc, b.extended_highest_sequence);
      const uint32_t span = first ? 0 : b.extended_highest_sequence - it->second;
      it->second = b.extended_highest_sequence;
      if (span > 0 && span < (1u << 31)) {
        expected += span;
        lost_256 += uint64_t{b.fraction_lost} * span;
      } else {
        plain_sum += b.fraction_lost;
        ++plain_count;
      }
    }
    if (expected > 0) return static_cast<double>(lost_256) / (256.0 * static_cast<double>(expected));
    return plain_count > 0 ? static_cast<double>(plain_sum) / (256.0 * static_cast<double>(plain_count)) : 0.0;
  }

  void OnLossFraction(double fraction, int64_t now_us) {
    rate_.fraction_lost = fraction;
    if (fraction >= kStartPhaseLoss) loss_seen_ = true;
    loss_based_.OnLossReport(fraction, DelayBound(), now_us);
  }

  // The delay side's bound: the delay-based estimate, or the receiver's estimate when only the
  // receiver measures delay (REMB without transport-wide feedback). A receiver that measures no
  // delay at all (receiver reports only) sets no bound: the delay-based estimate then never moves
  // from its start value, which is a guess, and must not hold the loss-based one down for good.
  int64_t DelayBound() const {
    if (transport_feedback_seen_) return delay_based_.estimate();
    if (receiver_estimate_bps_) return *receiver_estimate_bps_;
    return bounds_.max_bps > 0 ? bounds_.max_bps : std::numeric_limits<int64_t>::max();
  }

  void UpdateTarget(bool force) {
    int64_t estimate = std::min(DelayBound(), loss_based_.estimate());
    if (receiver_estimate_bps_) estimate = std::min(estimate, *receiver_estimate_bps_);
    const int64_t target = bounds_.Clamp(estimate);
    rate_.target_bps = target;
    pacer_.SetPacingRate(static_cast<int64_t>(target * kPacingFactor));
    const bool meaningful =
        reported_bps_ <= 0 || std::llabs(target - reported_bps_) >= reported_bps_ * kMeaningfulChange ||
        ((target == bounds_.min_bps || target == bounds_.max_bps) && target != reported_bps_);
    if (!force && !meaningful) return;
    LUM_LOG(LS_VERBOSE) << "send-side estimate: target " << target << " bit/s (delay-based "
                        << delay_based_.estimate() << ", acked " << delay_based_.acked_bitrate_bps().value_or(-1)
                        << ", usage " << static_cast<int>(delay_based_.usage())
                        << ", loss-based " << loss_based_.estimate()
                        << ", receiver " << receiver_estimate_bps_.value_or(-1)
                        << ", loss " << rate_.fraction_lost << ", rtt " << rate_.rtt_ms << " ms)";
    reported_bps_ = target;
    if (observer_) observer_(rate_);
  }

  void SendNow(PacketToSend p) {
    SentPacketInfo info{.ssrc = p.ssrc, .sequence_number = p.sequence_number, .type = p.type};
    info.send_time_us = clock_->TimeInMicroseconds();
    if (p.transport_sequence_ext_id > 0) {
      if (uint8_t* slot = FindOneByteExtension(p.bytes, p.transport_sequence_ext_id, 2)) {
        info.transport_sequence_number = next_transport_sequence_++;
        slot[0] = static_cast<uint8_t>(info.transport_sequence_number >> 8);
        slot[1] = static_cast<uint8_t>(info.transport_sequence_number);
      }
    }
    if (p.abs_send_time_ext_id > 0) {
      if (uint8_t* slot = FindOneByteExtension(p.bytes, p.abs_send_time_ext_id, 3)) {
        const auto value = AbsSendTime(info.send_time_us);
        std::copy(value.begin(), value.end(), slot);
      }
    }
    info.size = p.bytes.size();
    // A packet the transport refused never reaches the receiver; feedback reports its number as
    // missing, and without a record here that gap counts as nothing.
    if (send_(std::move(p.bytes), info) && info.transport_sequence_number >= 0) {
      feedback_adapter_.OnPacketSent(info.transport_sequence_number, info.send_time_us, info.size);
    }
  }

  Clock* clock_;
  SendFunction send_;
  TargetObserver observer_;
  TransportFeedbackAdapter feedback_adapter_;
  DelayBasedBwe delay_based_;
  LossBasedBwe loss_based_;
  Pacer pacer_;
  TargetRate rate_;
  BitrateBounds bounds_;
  int64_t reported_bps_ = 0;
  int64_t next_transport_sequence_ = 1;
  int lost_ = 0;
  int counted_ = 0;
  std::optional<int64_t> loss_sample_start_us_;
  bool learnt_ = false;
  // The extended highest sequence number of each media SSRC's last report block.
  std::unordered_map<uint32_t, uint32_t> last_highest_sequence_;
  bool transport_feedback_seen_ = false;
  bool loss_seen_ = false;  // a report of 2 % or more
  std::optional<int64_t> receiver_estimate_bps_;
  std::optional<int64_t> first_receiver_estimate_us_;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<SendSideCongestionController> CreateSendSideCongestionController(
    TaskQueueBase* network_thread, Clock* clock, SendSideCongestionController::SendFunction send) {
  return std::make_unique<GccController>(network_thread, clock, std::move(send));
}

std::unique_ptr<SendSideCongestionController> SendSideCongestionController::Create(
    TaskQueueBase* network_thread, SendFunction send) {
  return CreateSendSideCongestionController(network_thread, Clock::GetRealTimeClock(), std::move(send));
}

}  // namespace lumeric
