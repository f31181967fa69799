// A private X server for tests and benchmarks: Xvfb on a display number it picks itself, started and
// stopped within bounded time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

namespace velmora::testing_support {

class XvfbServer {
 public:
  // Starts Xvfb with one screen of the given geometry ("1920x1080x24"); null when it does not answer
  // within `limit`.
  static std::unique_ptr<XvfbServer> start(const std::string& screen = "1920x1080x24",
                                           std::chrono::milliseconds limit = std::chrono::seconds(10));
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N".
  const std::string& display() const { return display_; }
  // Stops the server (SIGTERM, then SIGKILL after 2 s) and reaps it.
  void stop();

 private:
  XvfbServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

}  // namespace velmora::testing_support
