#include "lumeric/media/jitter_buffer.h"

#include <algorithm>

namespace lumeric {
namespace {
constexpr size_t kMaxDecodedIds = 128;
}  // namespace

std::optional<PlayoutDelay> ParsePlayoutDelayExtension(const std::vector<uint8_t>& v) {
  if (v.size() != 3) return std::nullopt;
  const int min = (v[0] << 4 | v[1] >> 4) * 10;
  const int max = ((v[1] & 0x0F) << 8 | v[2]) * 10;
  if (min > max) return std::nullopt;
  return PlayoutDelay{min, max};
}

void JitterBuffer::Insert(AssembledFrame frame, int64_t now_ms) {
  if (last_end_ && frame.first_seq <= *last_end_) return;  // too late
  const int64_t media_ms = timestamps_.Unwrap(frame.rtp_timestamp) / 90;
  // Jitter from the arrival of each frame's first packet (a large frame's later packets are late by
  // its size, not by jitter), of frames that came in time (a retransmitted one is late by a round
  // trip).
  const int64_t arrival_ms = frame.first_arrival_us > 0 ? frame.first_arrival_us / 1000 : now_ms;
  const double sample = static_cast<double>(arrival_ms - media_ms);
  if (!offset_ms_ || sample < *offset_ms_) offset_ms_ = sample;
  if (!frame.retransmitted) {
    const double delay = sample - *offset_ms_;
    jitter_ms_ = std::max(delay, jitter_ms_ * 0.98);
  }
  *offset_ms_ += 0.01;  // let the reference drift up slowly with the clocks
  if (frames_.size() >= config_.max_frames) {
    frames_.clear();
    waiting_for_key_ = true;
  }
  auto at = std::upper_bound(frames_.begin(), frames_.end(), frame.first_seq,
                             [](int64_t seq, const AssembledFrame& f) { return seq < f.first_seq; });
  frames_.insert(at, std::move(frame));
}

int64_t JitterBuffer::target_delay_ms() const {
  const PlayoutDelay d = config_.forced ? *config_.forced : sender_delay_.value_or(PlayoutDelay{0, 10000});
  const int64_t jitter = std::min<int64_t>(static_cast<int64_t>(jitter_ms_), config_.max_delay_ms);
  return std::clamp<int64_t>(jitter, d.min_ms, d.max_ms);
}

int64_t JitterBuffer::RenderTime(const AssembledFrame& f) const {
  // The media time of a frame held is near the last unwrapped one.
  SequenceUnwrapper copy = timestamps_;
  const int64_t media_ms = copy.Unwrap(f.rtp_timestamp) / 90;
  return media_ms + static_cast<int64_t>(offset_ms_.value_or(0)) + target_delay_ms();
}

bool JitterBuffer::ReferencesDecoded(const AssembledFrame& f) const {
  if (!f.references) return false;
  for (int64_t r : *f.references)
    if (!decoded_ids_.count(r)) return false;
  return true;
}

JitterBuffer::Next JitterBuffer::Pop(int64_t now_ms) {
  Next next;
  while (!frames_.empty() && last_end_ && frames_.front().first_seq <= *last_end_) frames_.pop_front();
  if (waiting_for_key_) {
    // Frames that cannot be decoded without the key frame ask for it; nothing yet asks for nothing.
    // Those before a key frame held are dropped; without one they are kept, as the key frame they
    // follow may still be completed by retransmissions (the buffer's size bounds them).
    const auto key = std::find_if(frames_.begin(), frames_.end(), [](const AssembledFrame& f) { return f.key_frame; });
    if (key == frames_.end()) {
      next.key_frame_needed = !frames_.empty();
      return next;
    }
    frames_.erase(frames_.begin(), key);
  }
  if (frames_.empty()) return next;
  const AssembledFrame& f = frames_.front();
  bool continuous = f.key_frame || (!waiting_for_key_ && ReferencesDecoded(f));
  if (!continuous && last_end_) {
    continuous = f.first_seq == *last_end_ + 1 ||
                 (padding_between_ && padding_between_(*last_end_ + 1, f.first_seq - 1));
  }
  if (!continuous && !waiting_for_key_) {
    // A later frame whose references were all decoded goes first; what lies before it is not needed.
    auto later = std::find_if(frames_.begin(), frames_.end(), [this](const AssembledFrame& x) { return ReferencesDecoded(x); });
    if (later != frames_.end()) {
      frames_.erase(frames_.begin(), later);
      continuous = true;
    }
  }
  if (!continuous) {
    if (!gap_since_ms_) gap_since_ms_ = now_ms;
    if (now_ms - *gap_since_ms_ < max_wait_ms_) {
      next.wake_at_ms = *gap_since_ms_ + max_wait_ms_;
      return next;
    }
    // The wait is over: a key frame is needed, and one held goes at once. Without one the frames
    // stay: the missing frame may still be resent (a request or its answer lost again) before the
    // key frame asked for comes, and either ends the stall.
    next.key_frame_needed = true;
    const auto key = std::find_if(frames_.begin(), frames_.end(), [](const AssembledFrame& x) { return x.key_frame; });
    if (key == frames_.end()) {
      gap_given_up_ = true;
      return next;
    }
    frames_.erase(frames_.begin(), key);
  }
  gap_since_ms_.reset();
  gap_given_up_ = false;
  const AssembledFrame& ready = frames_.front();
  const bool at_once = (config_.forced && config_.forced->max_ms == 0) || (!config_.forced && sender_delay_ && sender_delay_->max_ms == 0);
  const int64_t render = at_once ? now_ms : RenderTime(ready);
  // Frames are handed to the decoder a little before they are due, and never held far past a later one.
  if (!at_once && render - now_ms > 1 && frames_.size() < 8) {
    next.wake_at_ms = render;
    return next;
  }
  next.render_time_ms = std::max(render, now_ms);
  next.frame = std::move(frames_.front());
  frames_.pop_front();
  last_end_ = next.frame->last_seq;
  if (next.frame->key_frame) decoded_ids_.clear();
  decoded_ids_.insert(next.frame->ids.begin(), next.frame->ids.end());
  while (decoded_ids_.size() > kMaxDecodedIds) decoded_ids_.erase(decoded_ids_.begin());
  waiting_for_key_ = false;
  return next;
}

}  // namespace lumeric
