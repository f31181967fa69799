// The "candidate:..." attribute of ICE.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumeric::sdp {

struct Candidate {
  std::string foundation;
  int component = 1;
  std::string transport;  // "udp", "tcp" (case as written)
  uint32_t priority = 0;
  std::string address;  // an IP address or an mDNS ".local" name
  int port = 0;
  std::string type;  // "host", "srflx", "prflx", "relay"
  std::string related_address;
  int related_port = -1;
  // Everything after the fixed fields and the related address, as (name, value) pairs in order
  // ("tcptype", "generation", "ufrag", "network-id", "network-cost", ...).
  std::vector<std::pair<std::string, std::string>> extensions;
};

// `text` is "candidate:..." (without "a="). False with `error` set when malformed.
bool ParseCandidate(std::string_view text, Candidate* out, std::string* error);
std::string WriteCandidate(const Candidate& c);

}  // namespace lumeric::sdp
