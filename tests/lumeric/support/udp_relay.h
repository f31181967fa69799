// A UDP relay between two WebRTC peers on 127.0.0.1 that loses and delays packets, for tests of
// behaviour under loss (the kernel here has no netem). Each side is given the other's candidates
// rewritten to point at the relay: the socket facing A stands for B, the one facing B for A. Every datagram is dropped
// with the given probability (from a seeded generator) and the rest are delivered after the delay.
// It also notes the RTP datagrams A sends, for bitrate checks.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumeric::testing {

class UdpRelay {
 public:
  struct Options {
    double loss = 0.0;
    std::chrono::milliseconds delay{0};
    uint32_t seed = 1;
    // Drops every RTP packet A sends with the timestamp of its first one (the first frame, its
    // retransmissions included), so that B starts without a key frame and asks for one.
    bool drop_first_frame = false;
  };
  explicit UdpRelay(Options options);
  ~UdpRelay();

  // A candidate of side A, to be handed to side B: its address becomes the relay's, and the relay
  // learns where A is. None for anything but a UDP IPv4 candidate, or after A's first one.
  std::optional<std::string> CandidateFromA(const std::string& candidate);
  std::optional<std::string> CandidateFromB(const std::string& candidate);

  struct Datagram {
    std::chrono::steady_clock::time_point at;
    size_t size;
  };
  // RTP (not RTCP) datagrams that A sent, whether lost or passed on.
  std::vector<Datagram> rtp_from_a() const;
  uint64_t dropped() const { return dropped_.load(); }

 private:
  struct Side {
    int fd = -1;
    uint16_t port = 0;
    std::optional<sockaddr_in> peer;  // where this side's peer really is
  };
  std::optional<std::string> Rewrite(const std::string& candidate, Side& learn, const Side& relay);
  void Run();

  const Options options_;
  Side a_, b_;  // a_.fd faces A; b_.fd faces B
  mutable std::mutex mutex_;
  std::vector<Datagram> rtp_from_a_;  // sent by A, before any loss
  std::optional<uint32_t> first_timestamp_;
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace lumeric::testing
