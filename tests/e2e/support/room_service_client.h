// C++ side of the local room service (tools/room-service): starts it with a fresh secret, mints
// access tokens and calls its control interface.
#pragma once

#include "process.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace velmora::e2e {

class RoomServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class RoomService {
 public:
  struct Options {
    std::string viewer_folder;  // when set: the received picture and a status line every second
  };

  // Starts the service with a secret made for this run; throws RoomServiceError.
  static std::unique_ptr<RoomService> start(const Options& options, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  static std::unique_ptr<RoomService> start() { return start(Options{}); }

  // Ends the service (its standard input closes) and waits for it.
  ~RoomService();
  RoomService(const RoomService&) = delete;
  RoomService& operator=(const RoomService&) = delete;

  // The service URL a client is given ("ws://127.0.0.1:<port>").
  const std::string& url() const { return url_; }

  // An access token for `identity` in `room`, signed with this run's secret.
  std::string token(std::string_view room, std::string_view identity, int ttl_seconds = 3600) const;

  // POSTs `args` to the control interface's `op`; returns the JSON answer, or throws
  // RoomServiceError with the status and the service's error text.
  boost::json::value control(std::string_view op, const boost::json::object& args = {}) const;

  // The last lines the service wrote on its standard output (viewer status lines).
  std::deque<std::string> output() const;

 private:
  RoomService(ChildProcess child, std::string secret, std::string url, int control_port, std::string early_output);
  void drain(std::string pending);

  ChildProcess child_;
  std::string secret_;
  std::string url_;
  int control_port_;
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
  std::thread drainer_;
};

}  // namespace velmora::e2e
