// The receive side's frame buffer: whole frames wait here until they can be decoded (a key frame, a
// frame whose references (see FrameReferenceFinder) were all decoded, or the frame that follows the
// last one decoded with nothing lost between) and their playout time has come. A frame decodable by
// its references is not held back by earlier frames that are missing or incomplete: those are
// dropped (a frame of a temporal layer that never comes does not stall the stream). The playout time is the frame's expected arrival (from its RTP timestamp and the earliest
// arrival seen) plus a target delay that follows the arrival jitter, kept within the playout delay
// (the sender's extension, or a forced one from the field trial "WebRTC-ForcePlayoutDelay"; a
// maximum of 0 means every frame plays the moment it can be decoded). A gap that is not filled within
// the wait for missing frames needs a key frame; the frames after it are still held, so that the
// missing frame, resent late, fills the gap if it comes before the key frame. Times are in ms of the
// caller's clock. While a key frame is awaited, the frames after it are held, not dropped: the key
// frame may be completed by retransmissions after the frames that follow it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>

#include "lumeric/base/environment.h"
#include "lumeric/rtp/packet_buffer.h"

namespace lumeric {

// The playout-delay header extension: 12 bits of minimum and 12 of maximum, in 10 ms units.
std::optional<PlayoutDelay> ParsePlayoutDelayExtension(const std::vector<uint8_t>& value);

class JitterBuffer {
 public:
  struct Config {
    std::optional<PlayoutDelay> forced;
    size_t max_frames = 300;
    int64_t max_delay_ms = 500;  // of the jitter-derived target, whatever the playout delay allows
  };
  explicit JitterBuffer(Config config) : config_(config), timestamps_(32) {}

  void Insert(AssembledFrame frame, int64_t now_ms);
  // The sender's wish; a forced delay wins over it.
  void SetPlayoutDelay(PlayoutDelay delay) { sender_delay_ = delay; }
  // How long a gap may wait for its missing frame (the caller ties it to the round trip).
  void set_max_wait_ms(int64_t ms) { max_wait_ms_ = ms; }
  // Whether only padding lies between two sequence numbers (inclusive); none: nothing does.
  void set_padding_between(std::function<bool(int64_t, int64_t)> fn) { padding_between_ = std::move(fn); }

  struct Next {
    std::optional<AssembledFrame> frame;
    int64_t render_time_ms = 0;
    bool key_frame_needed = false;     // a gap was given up, or nothing decodable is left
    std::optional<int64_t> wake_at_ms;  // when to ask again (none: when a frame arrives)
  };
  Next Pop(int64_t now_ms);
  // The decoder failed on the last frame: wait for a key frame.
  void DecodeFailed() { waiting_for_key_ = true; }
  // A key frame is awaited: at the start, after a failed decoding, or past a gap whose wait is over.
  bool waiting_for_key() const { return waiting_for_key_ || gap_given_up_; }
  int64_t target_delay_ms() const;
  size_t size() const { return frames_.size(); }

 private:
  int64_t RenderTime(const AssembledFrame& f) const;
  bool ReferencesDecoded(const AssembledFrame& f) const;

  const Config config_;
  std::optional<PlayoutDelay> sender_delay_;
  int64_t max_wait_ms_ = 400;
  std::function<bool(int64_t, int64_t)> padding_between_;
  std::deque<AssembledFrame> frames_;  // by first sequence number
  std::optional<int64_t> last_end_;    // last sequence number of the last frame handed out
  std::set<int64_t> decoded_ids_;      // ids of the frames handed out since the last key frame
  bool waiting_for_key_ = true;
  std::optional<int64_t> gap_since_ms_;
  bool gap_given_up_ = false;  // the front gap's wait is over
  SequenceUnwrapper timestamps_;
  std::optional<double> offset_ms_;        // arrival minus media time, at its lowest
  double jitter_ms_ = 0;
};

}  // namespace lumeric
