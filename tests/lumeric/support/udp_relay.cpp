/*
 * Forwards datagrams between two peers through a pair of loopback sockets, dropping some and
 * delaying the rest. CandidateFromA and CandidateFromB learn where each peer is and return a
 * candidate that points at the relay; traffic towards a peer not yet known is discarded. Run, on
 * its own thread, does the receiving, dropping and sending, with a queue ordered by due time.
 * mutex_ guards the peer addresses and rtp_from_a_, which callers reach from other threads.
 */
#include "udp_relay.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

namespace lumeric::testing {
namespace {

using Clock = std::chrono::steady_clock;

int Bind(uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) throw std::runtime_error("relay socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("relay bind");
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

}  // namespace

UdpRelay::UdpRelay(Options options) : options_(options) {
  a_.fd = Bind(&a_.port);
  b_.fd = Bind(&b_.port);
  thread_ = std::thread([this] { Run(); });
}

UdpRelay::~UdpRelay() {
  running_ = false;
  // Joining before the closes keeps Run from polling closed descriptors; what is still queued is
  // thrown away.
  thread_.join();
  close(a_.fd);
  close(b_.fd);
}

// "candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ..."
std::optional<std::string> UdpRelay::Rewrite(const std::string& candidate, Side& learn, const Side& relay) {
  std::istringstream in(candidate);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  if (f.size() < 8 || (f[2] != "udp" && f[2] != "UDP")) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, f[4].c_str(), &addr.sin_addr) != 1) return std::nullopt;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(f[5])));
  {
    std::lock_guard lock(mutex_);
    // Checked after parsing, so an unsuitable candidate does not use up the one place; the first
    // accepted one wins.
    if (learn.peer) return std::nullopt;
    learn.peer = addr;
  }
  f[4] = "127.0.0.1";
  f[5] = std::to_string(relay.port);
  std::string out;
  for (const auto& w : f) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::optional<std::string> UdpRelay::CandidateFromA(const std::string& candidate) {
  return Rewrite(candidate, a_, b_);  // B reaches A through the socket that faces B
}

std::optional<std::string> UdpRelay::CandidateFromB(const std::string& candidate) {
  return Rewrite(candidate, b_, a_);
}

std::vector<UdpRelay::Datagram> UdpRelay::rtp_from_a() const {
  std::lock_guard lock(mutex_);
  return rtp_from_a_;
}

void UdpRelay::Run() {
  std::mt19937 random(options_.seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  struct Pending {
    int fd;
    sockaddr_in to;
    std::vector<uint8_t> data;
  };
  // Entries with the same due time keep their arrival order, and each holds its own copy because
  // the receive buffer is reused.
  std::multimap<Clock::time_point, Pending> queue;
  std::vector<uint8_t> buffer(65536);
  while (running_) {
    const auto now = Clock::now();
    while (!queue.empty() && queue.begin()->first <= now) {
      const Pending& p = queue.begin()->second;
      sendto(p.fd, p.data.data(), p.data.size(), 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
      queue.erase(queue.begin());
    }
    int timeout_ms = 20;
    if (!queue.empty()) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(queue.begin()->first - now).count();
      // Waits for the next due datagram but at most 20 ms, so that a cleared running_ is noticed
      // soon: 7.6 ms left gives 7, 150 ms gives 20.
      timeout_ms = static_cast<int>(std::clamp<int64_t>(wait, 0, 20));
    }
    pollfd fds[2] = {{a_.fd, POLLIN, 0}, {b_.fd, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // A sends to the socket that faces it; what arrives there goes out to B through B's socket.
      const bool from_a = fds[i].fd == a_.fd;
      for (;;) {
        const ssize_t n = recv(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        std::optional<sockaddr_in> to;
        {
          std::lock_guard lock(mutex_);
          to = from_a ? b_.peer : a_.peer;
        }
        if (!to) continue;
        const auto at = Clock::now();
        // A first byte of 128 to 191 means RTP version 2, and a second byte of 192 to 223 means
        // RTCP: a sender report (200) is excluded, payload type 96 with the marker bit (224) is
        // not.
        const bool rtp = n >= 12 && buffer[0] >= 128 && buffer[0] <= 191 && !(buffer[1] >= 192 && buffer[1] <= 223);
        if (from_a && rtp) {
          std::lock_guard lock(mutex_);
          rtp_from_a_.push_back({at, static_cast<size_t>(n)});
          // The header is in the clear under SRTP: the first frame is the one with the first timestamp.
          const uint32_t ts = uint32_t(buffer[4]) << 24 | uint32_t(buffer[5]) << 16 | uint32_t(buffer[6]) << 8 | buffer[7];
          // Padding-only packets (the padding bit set: probes sent before any frame) carry no frame.
          const bool padding = (buffer[0] & 0x20) != 0;
          if (!first_timestamp_ && !padding) first_timestamp_ = ts;
          if (options_.drop_first_frame && first_timestamp_ && ts == *first_timestamp_) {
            ++dropped_;
            continue;
          }
        }
        // The generator gives values from 0 up to but not including 1, so a loss of 0 drops
        // nothing and a loss of 1 drops everything that gets here, STUN and DTLS included.
        if (uniform(random) < options_.loss) {
          ++dropped_;
          continue;
        }
        // Sent from the socket that faces the receiver, so the source port matches the candidate
        // that peer was given.
        queue.emplace(at + options_.delay,
                      Pending{from_a ? b_.fd : a_.fd, *to, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n)});
      }
    }
  }
}

}  // namespace lumeric::testing
