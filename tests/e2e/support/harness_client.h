// C++ side of the browser harness's control protocol (see ../README.md): starts bin/harness.js,
// sends requests and waits for their replies, and queues the events the harness reports.
#pragma once

#include "process.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace velmora::e2e {

// Moves the calling thread, and every thread and process it starts afterwards, into a fresh network
// namespace with only loopback up. Call it before starting threads (a gtest Environment's SetUp).
// Needs root. Returns an empty text on success, else what failed.
std::string enter_loopback_namespace();

// Whether member `key` of `o` is the text `value` (events are matched on their texts).
bool has_text(const boost::json::object& o, std::string_view key, std::string_view value);

// A request the harness answered with "ok": false, or that got no reply in time.
class HarnessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BrowserHarness {
 public:
  using Event = boost::json::object;

  // Starts the harness process and connects to it; throws HarnessError when that fails in time.
  static std::unique_ptr<BrowserHarness> start(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Closes the connection (the harness closes this client's peer connections), ends the process
  // (its standard input closes) and waits for it, killing it after 10 s.
  ~BrowserHarness();
  BrowserHarness(const BrowserHarness&) = delete;
  BrowserHarness& operator=(const BrowserHarness&) = delete;

  // Sends {"op": op, ...params} and returns the reply's "result"; throws HarnessError with the
  // harness's error text, or when no reply came within `timeout`.
  boost::json::value call(std::string_view op, boost::json::object params = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Takes the oldest queued event for which `match` holds, waiting up to `timeout` for one; events
  // that do not match stay queued for later calls.
  std::optional<Event> wait_event(const std::function<bool(const Event&)>& match, std::chrono::milliseconds timeout);

  // Shorthand: an event named `event` about peer connection `pc`.
  std::optional<Event> wait_event(std::string_view event, std::string_view pc, std::chrono::milliseconds timeout);

 private:
  BrowserHarness(ChildProcess child, int socket_fd);
  void read_loop();

  ChildProcess child_;
  int socket_fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<long long, boost::json::object> replies_;
  std::deque<Event> events_;
  bool closed_ = false;
  long long next_id_ = 1;
  std::thread reader_;
};

}  // namespace velmora::e2e
