#include "lumeric/rtp/nack_tracker.h"

#include <algorithm>

namespace lumeric {

std::vector<int64_t> NackTracker::OnPacket(int64_t seq, bool retransmitted, int64_t now_ms) {
  if (!newest_) {
    newest_ = seq;
    return {};
  }
  if (seq <= *newest_) {
    auto it = missing_.find(seq);
    if (it != missing_.end()) {
      // A sample of the round trip, timed from the first request: the answer is most often to
      // that one (the sender refuses the repeats that follow it within a round trip), and timed
      // from a later one it would read short. An answer to a later request, the first having been
      // lost, reads long, and a copy the sender resent of its own accord may read short; the median
      // leaves both out. Implausibly long ones are kept out too.
      if (retransmitted && it->second.tries > 0) {
        const int64_t sample = now_ms - it->second.first_sent_ms;
        if (sample > 0 && sample < 5 * rtt_ms_ + 100) AddRttSample(sample);
      }
      missing_.erase(it);
    }
    return {};
  }
  for (int64_t s = *newest_ + 1; s < seq; ++s) missing_.emplace(s, Missing{});
  newest_ = seq;
  while (!missing_.empty() && missing_.begin()->first < seq - config_.max_age_packets) missing_.erase(missing_.begin());
  if (missing_.size() > config_.max_missing) {
    missing_.clear();
    key_frame_needed_ = true;
    return {};
  }
  return Due(now_ms);
}

std::vector<int64_t> NackTracker::Process(int64_t now_ms) { return Due(now_ms); }

std::vector<int64_t> NackTracker::Due(int64_t now_ms) {
  std::vector<int64_t> out;
  // Two intervals are a little over the round trip, which a sender waits before it resends again.
  const int64_t resend_ms = rtt_ms_ + rtt_ms_ / 10 + 5;
  const int64_t interval = std::max(config_.min_interval_ms, (resend_ms + 1) / 2);
  for (auto it = missing_.begin(); it != missing_.end();) {
    Missing& m = it->second;
    if (m.tries > 0 && now_ms - m.last_sent_ms < interval) {
      ++it;
      continue;
    }
    if (m.tries >= config_.max_tries) {
      key_frame_needed_ = true;
      it = missing_.erase(it);
      continue;
    }
    if (m.tries++ == 0) m.first_sent_ms = now_ms;
    m.last_sent_ms = now_ms;
    out.push_back(it->first);
    ++it;
  }
  requests_sent_ += out.size();
  return out;
}

void NackTracker::set_rtt_ms(int64_t rtt) {
  rtt_ms_ = rtt;
  rtt_samples_.assign(1, rtt);
}

// The median of the recent samples: a sender also resends packets of its own accord (padding made of
// packets sent before), and a copy of a missing packet that it sent before our request came reads
// shorter than the round trip. Averaged in, those pull the round trip short, the requests are then
// repeated sooner than the sender resends, and it refuses them; a median leaves them out while they
// are fewer than the answers, and still follows a real change within a few samples.
void NackTracker::AddRttSample(int64_t sample) {
  rtt_samples_.push_back(sample);
  if (rtt_samples_.size() > kRttSamples) rtt_samples_.pop_front();
  std::vector<int64_t> sorted(rtt_samples_.begin(), rtt_samples_.end());
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(sorted.size() / 2), sorted.end());
  rtt_ms_ = sorted[sorted.size() / 2];
}

void NackTracker::ClearBefore(int64_t seq) {
  missing_.erase(missing_.begin(), missing_.lower_bound(seq));
}

bool NackTracker::TakeKeyFrameNeeded() {
  const bool needed = key_frame_needed_;
  key_frame_needed_ = false;
  return needed;
}

}  // namespace lumeric
