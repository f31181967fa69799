// Drops every UDP datagram on loopback while alive, or until lifted: the media path is cut, TCP (the
// signalling connection) is not; or holds UDP to a bottleneck. Only inside a test's own network
// namespace, whose loopback is its own.
#pragma once

#include <cstdlib>

namespace loopback {

class UdpCut {
 public:
  UdpCut() {
    // UDP goes to a queue that holds nothing; everything else passes through htb unhindered.
    ok_ = std::system("tc qdisc add dev lo root handle 1: htb default 20 r2q 1000 2>/dev/null &&"
                      " tc class add dev lo parent 1: classid 1:10 htb rate 10gbit 2>/dev/null &&"
                      " tc class add dev lo parent 1: classid 1:20 htb rate 10gbit 2>/dev/null &&"
                      " tc qdisc add dev lo parent 1:10 handle 10: pfifo limit 0 &&"
                      " tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip protocol 17 0xff flowid 1:10") == 0;
  }
  ~UdpCut() { lift(); }
  UdpCut(const UdpCut&) = delete;
  UdpCut& operator=(const UdpCut&) = delete;
  void lift() {
    if (ok_) (void)std::system("tc qdisc del dev lo root");
    ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Sends UDP on loopback (both ways) through a 1 Mbit/s token bucket with a 200 ms queue; everything else
// passes through htb unhindered. Until the root qdisc is deleted; false when tc failed.
inline bool ShapeUdpOnLoopback() {
  return std::system("tc qdisc add dev lo root handle 1: htb default 20 r2q 1000 &&"
                     " tc class add dev lo parent 1: classid 1:10 htb rate 10gbit &&"
                     " tc class add dev lo parent 1: classid 1:20 htb rate 10gbit &&"
                     " tc qdisc add dev lo parent 1:10 handle 10: tbf rate 1mbit burst 5kb latency 200ms &&"
                     " tc filter add dev lo parent 1: protocol ip prio 1 u32 match ip protocol 17 0xff flowid 1:10"
                     " 2>/dev/null") == 0;
}

}  // namespace loopback
