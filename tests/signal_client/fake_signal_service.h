// A loopback fake of the signalling service for the signal client's tests: the WebSocket paths "rtc" and
// "rtc/v1" (the v1 join request read back to its fields), the validation endpoint and the region settings
// endpoint, over real sockets on 127.0.0.1. It runs on a thread of its own and stops when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/messages/join_request.h"
#include "protocol/messages/responses.h"

namespace velmora_test {

struct ServiceScript {
  // The WebSocket upgrade on a path is answered with this status instead of accepted (0: accepted).
  int v0_status = 0;
  int v1_status = 0;
  // Hosts (the Host header without its port) whose upgrades are answered with 503.
  std::set<std::string> refused_hosts;
  // The validation endpoint's answer.
  int validate_status = 200;
  std::string validate_body;
  // The region settings endpoint's answer; "{port}" stands for the service's port.
  std::string regions_body = R"({"regions":[]})";
  std::string cache_control;
  // Keep-alive settings of the JoinResponse.
  std::int32_t ping_interval = 30;
  std::int32_t ping_timeout = 60;
  // The sid of the JoinResponse's participant.
  std::string participant_sid = "PA_loop";
  // After the join: read and keep what the client sends (Relay), or neither read nor answer anything,
  // the client's close frame included (Silent).
  enum class After { Relay, Silent } after = After::Relay;
};

class FakeSignalService {
 public:
  explicit FakeSignalService(ServiceScript script);
  ~FakeSignalService();

  std::uint16_t port() const;

  struct Request {
    std::string target;  // path and query
    std::string host;    // the Host header without its port
    std::string authorization;
    bool upgrade = false;
  };
  // Every request received, WebSocket upgrades and plain HTTP alike, in order.
  std::vector<Request> requests() const;
  // The join request of the last v1 upgrade, read back from its query.
  std::optional<velmora_protocol::JoinRequest> last_v1_join() const;

  struct Received {
    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::time_point at;
  };
  // The binary messages the client sent on the accepted WebSockets, in order.
  std::vector<Received> received() const;
  // The accepted WebSockets (Relay) that the client has not closed yet.
  std::size_t open_sockets() const;

  // Sends a message on the most recent WebSocket, or closes it with a close frame.
  void push(velmora_protocol::signal_response::Message message);
  void close_current();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora_test
