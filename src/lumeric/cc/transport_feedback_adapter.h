// Matches transport-wide feedback to the packets we sent. Packets are known by their unwrapped
// transport sequence number; the 16-bit numbers of a feedback are unwrapped against the newest one
// sent, since a feedback can only speak of packets already sent.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "lumeric/rtp/rtcp.h"

namespace lumeric {

struct PacketResult {
  int64_t sequence_number = 0;  // unwrapped
  int64_t send_time_us = 0;     // our clock
  size_t size = 0;
  bool received = false;
  int64_t arrival_time_us = 0;  // the receiver's clock (any origin), when received
  // Reported lost by an earlier feedback and received after all.
  bool recovered = false;
};

class TransportFeedbackAdapter {
 public:
  void OnPacketSent(int64_t sequence_number, int64_t send_time_us, size_t size);
  // The packets this feedback tells something new about, in sequence order: each packet is
  // reported received at most once and lost at most once (before it is received).
  std::vector<PacketResult> OnFeedback(const TransportFeedback& feedback);
  // The unwrapped number of a 16-bit one, as close as possible below the newest sent.
  int64_t Unwrap(uint16_t sequence_number) const;

 private:
  enum class State { kUnreported, kLost, kReceived };
  struct Sent {
    int64_t send_time_us;
    size_t size;
    State state;
  };
  int64_t UnwrapReferenceTime(int64_t reference_time_us);

  std::map<int64_t, Sent> history_;
  int64_t newest_sent_ = -1;
  bool have_reference_ = false;
  int64_t last_reference_raw_us_ = 0;
  int64_t last_reference_us_ = 0;
};

}  // namespace lumeric
