#include "lumeric/cc/send_side_congestion_controller.h"

#include <algorithm>
#include <chrono>

#include "lumeric/base/thread.h"
#include "lumeric/rtp/rtp_packet.h"

namespace lumeric {
namespace {

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

// Sends at once, in the order given; the target is the start bitrate within the bounds.
class ImmediateController final : public SendSideCongestionController {
 public:
  explicit ImmediateController(SendFunction send) : send_(std::move(send)) {}

  void SetBitrates(int64_t start_bps, int64_t min_bps, int64_t max_bps) override {
    int64_t target = std::max(start_bps, min_bps);
    if (max_bps > 0) target = std::min(target, max_bps);
    rate_.target_bps = target;
    if (observer_) observer_(rate_);
  }
  void SetTargetObserver(TargetObserver observer) override { observer_ = std::move(observer); }
  void EnqueuePackets(std::vector<PacketToSend> packets) override {
    if (stopped_) return;
    for (auto& p : packets) {
      SentPacketInfo info{.ssrc = p.ssrc, .sequence_number = p.sequence_number, .type = p.type};
      info.send_time_us = NowUs();
      if (p.transport_sequence_ext_id > 0) {
        if (uint8_t* slot = FindOneByteExtension(p.bytes, p.transport_sequence_ext_id, 2)) {
          info.transport_sequence_number = next_transport_sequence_;
          slot[0] = static_cast<uint8_t>(next_transport_sequence_ >> 8);
          slot[1] = static_cast<uint8_t>(next_transport_sequence_);
          ++next_transport_sequence_;
        }
      }
      if (p.abs_send_time_ext_id > 0) {
        if (uint8_t* slot = FindOneByteExtension(p.bytes, p.abs_send_time_ext_id, 3)) {
          const auto value = AbsSendTime(info.send_time_us);
          std::copy(value.begin(), value.end(), slot);
        }
      }
      info.size = p.bytes.size();
      send_(std::move(p.bytes), info);
    }
  }
  void OnTransportFeedback(const TransportFeedback&) override {}
  void OnReportBlocks(const std::vector<ReportBlock>& blocks, int64_t rtt_ms) override {
    if (!blocks.empty()) rate_.fraction_lost = blocks.back().fraction_lost / 256.0;
    rate_.rtt_ms = rtt_ms;
  }
  TargetRate current_target() const override { return rate_; }
  void Stop() override { stopped_ = true; }

 private:
  SendFunction send_;
  TargetObserver observer_;
  TargetRate rate_{.target_bps = 300'000};
  uint16_t next_transport_sequence_ = 1;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<SendSideCongestionController> SendSideCongestionController::Create(
    TaskQueueBase* /*network_thread*/, SendFunction send) {
  return std::make_unique<ImmediateController>(std::move(send));
}

}  // namespace lumeric
