// Which packets of a stream to ask for again: a gap in the sequence numbers is asked for at once,
// and each missing packet again every half of a little over one round trip, up to a number of
// requests. A sender refuses to resend what it resent less than a round trip ago: a request repeated
// that soon is refused when the one before it was answered, and makes good a request that was lost
// half a round trip sooner; a lost answer is asked for again by the second repeat, which reaches
// the sender once it resends again.
// The round trip is what the caller knows of it; each retransmission of a missing packet is a sample
// of it too (from the first request to the packet), and the round trip in use is the median of the
// last few samples, the caller's value among them. Times are in ms of the caller's clock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace lumeric {

class NackTracker {
 public:
  struct Config {
    int max_tries = 20;  // requests of one packet
    size_t max_missing = 1000;     // more than this missing at once: they are dropped, a key frame is needed
    int64_t max_age_packets = 10000;  // older than this behind the newest: no longer asked for
    int64_t min_interval_ms = 10;  // between two requests of a packet, whatever the round trip
  };
  NackTracker() : NackTracker(Config{}) {}
  explicit NackTracker(Config config) : config_(config) {}

  // A packet arrived (unwrapped sequence number). The sequence numbers to ask for now.
  std::vector<int64_t> OnPacket(int64_t seq, bool retransmitted, int64_t now_ms);
  // Periodically: what is due again.
  std::vector<int64_t> Process(int64_t now_ms);
  // A key frame starting at `seq` makes the missing packets before it useless.
  void ClearBefore(int64_t seq);
  void set_rtt_ms(int64_t rtt);
  // The round trip in use: the caller's, or the one measured from retransmissions.
  int64_t rtt_ms() const { return rtt_ms_; }
  // Set when missing packets were given up (too many, or tried too often); cleared by the read.
  bool TakeKeyFrameNeeded();
  size_t missing() const { return missing_.size(); }
  uint64_t requests_sent() const { return requests_sent_; }

 private:
  struct Missing {
    int tries = 0;
    int64_t first_sent_ms = 0;
    int64_t last_sent_ms = 0;
  };
  std::vector<int64_t> Due(int64_t now_ms);
  void AddRttSample(int64_t sample);
  static constexpr size_t kRttSamples = 9;

  const Config config_;
  std::optional<int64_t> newest_;
  std::map<int64_t, Missing> missing_;
  int64_t rtt_ms_ = 100;
  std::deque<int64_t> rtt_samples_{int64_t{100}};  // the latest last
  bool key_frame_needed_ = false;
  uint64_t requests_sent_ = 0;
};

}  // namespace lumeric
