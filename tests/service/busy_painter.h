// Paints the root window of an X display with 8x8 blocks of random colours, an eighth of them new
// every 50 ms: a desktop that takes about 1 Mbit/s at 20 frames a second to send, so that a
// sender's rate is bounded by its estimate, not by the picture.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace velmora::service_test {

class BusyPainter {
 public:
  BusyPainter(std::string display, int width, int height);
  ~BusyPainter();
  BusyPainter(const BusyPainter&) = delete;
  BusyPainter& operator=(const BusyPainter&) = delete;
  // A picture has been put on the screen.
  bool painting() const { return painted_ > 0; }

 private:
  void loop();
  std::string display_;
  int width_, height_;
  std::atomic<bool> stop_{false};
  std::atomic<int> painted_{0};
  std::thread thread_;
};

}  // namespace velmora::service_test
