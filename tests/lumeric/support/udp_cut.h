// Drops every UDP datagram on loopback while alive, or until lifted: the media path is cut, TCP (the
// signalling connection) is not. Only inside a test's own network namespace, whose loopback is its own.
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

}  // namespace loopback
