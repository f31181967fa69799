/*
 * Matches feedback to the packets it reports on. OnPacketSent records each send under its full
 * sequence number and trims old entries; OnFeedback widens the 16-bit numbers and the wrapping
 * reference time, sums the arrival deltas and looks up each packet. The state kept with each entry
 * makes a repeated report yield no second result, while a packet first reported lost can still
 * turn up as recovered.
 */
#include "lumeric/cc/transport_feedback_adapter.h"

namespace lumeric {
namespace {

// Feedback comes within a round trip or two; a minute leaves room for stalls, and the 16-bit
// numbers repeat only after 65536 packets, so older entries could not be told apart anyway.
constexpr int64_t kHistoryUs = 60'000'000;
constexpr size_t kMaxHistory = 1 << 15;
// The reference time is 24 bits of 64 ms.
constexpr int64_t kReferenceRangeUs = (int64_t{1} << 24) * 64'000;

}  // namespace

void TransportFeedbackAdapter::OnPacketSent(int64_t sequence_number, int64_t send_time_us,
                                            size_t size) {
  history_[sequence_number] = Sent{send_time_us, size, State::kUnreported};
  if (sequence_number > newest_sent_) newest_sent_ = sequence_number;
  while (!history_.empty() && (history_.size() > kMaxHistory ||
                               history_.begin()->second.send_time_us < send_time_us - kHistoryUs)) {
    history_.erase(history_.begin());
  }
}

int64_t TransportFeedbackAdapter::Unwrap(uint16_t sequence_number) const {
  // Distance modulo 65536 back from the newest: with newest 65538, number 65535 is 3 behind and
  // unwraps to 65535.
  const uint16_t behind = static_cast<uint16_t>(static_cast<uint16_t>(newest_sent_) - sequence_number);
  return newest_sent_ - behind;
}

int64_t TransportFeedbackAdapter::UnwrapReferenceTime(int64_t raw_us) {
  if (!have_reference_) {
    have_reference_ = true;
    last_reference_raw_us_ = raw_us;
    last_reference_us_ = raw_us;
    return raw_us;
  }
  // A jump of over half the range is taken as a wrap: from 64 ms below the top to 0 counts as 64
  // ms forward. Smaller backward steps stay negative.
  int64_t step = raw_us - last_reference_raw_us_;
  if (step > kReferenceRangeUs / 2) step -= kReferenceRangeUs;
  if (step < -kReferenceRangeUs / 2) step += kReferenceRangeUs;
  last_reference_raw_us_ = raw_us;
  last_reference_us_ += step;
  return last_reference_us_;
}

std::vector<PacketResult> TransportFeedbackAdapter::OnFeedback(const TransportFeedback& feedback) {
  std::vector<PacketResult> results;
  if (newest_sent_ < 0) return results;
  int64_t arrival_us = UnwrapReferenceTime(feedback.reference_time_us);
  for (const auto& p : feedback.packets) {
    // Each delta builds on the previous received packet, so it must be added even when the lookup
    // below finds nothing.
    if (p.received) arrival_us += p.arrival_delta_us;
    auto it = history_.find(Unwrap(p.sequence_number));
    if (it == history_.end()) continue;
    Sent& sent = it->second;
    PacketResult r{.sequence_number = it->first, .send_time_us = sent.send_time_us, .size = sent.size};
    if (p.received) {
      if (sent.state == State::kReceived) continue;
      r.recovered = sent.state == State::kLost;
      r.received = true;
      r.arrival_time_us = arrival_us;
      sent.state = State::kReceived;
    } else {
      if (sent.state != State::kUnreported) continue;
      sent.state = State::kLost;
    }
    results.push_back(r);
  }
  return results;
}

}  // namespace lumeric
