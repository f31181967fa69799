/*
 * Runs a thread that keeps changing the picture on an X display's root window until the object is
 * destroyed. The constructor starts the thread, which owns its display connection and pixel
 * buffer. An atomic flag stops it, and an atomic frame count tells other threads that painting has
 * begun.
 */
#include "busy_painter.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <utility>

namespace velmora::service_test {

BusyPainter::BusyPainter(std::string display, int width, int height)
    : display_(std::move(display)), width_(width), height_(height), thread_([this] { loop(); }) {}

BusyPainter::~BusyPainter() {
  stop_ = true;
  // The thread uses this object's members, so it must end first; the wait can last for the rest of
  // a frame, including its 50 ms sleep.
  thread_.join();
}

void BusyPainter::loop() {
  Display* d = XOpenDisplay(display_.c_str());
  // Without a display the thread ends quietly and painting() stays false.
  if (!d) return;
  const int screen = DefaultScreen(d);
  auto* pixels = static_cast<uint32_t*>(std::calloc(static_cast<size_t>(width_) * height_, sizeof(uint32_t)));
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0, reinterpret_cast<char*>(pixels),
                               static_cast<unsigned>(width_), static_cast<unsigned>(height_), 32, 0);
  std::mt19937 random(27);
  for (int frame = 0; !stop_; ++frame) {
    for (int by = 0; by < height_ / 8; ++by)
      for (int bx = 0; bx < width_ / 8; ++bx) {
        // Frame 0 fills every block. Later frames repaint one diagonal in eight: in frame 1, the
        // blocks where bx + by is 7, 15 and so on.
        if (frame > 0 && (bx + by + frame) % 8 != 0) continue;
        const uint32_t colour = random() & 0xffffff;
        for (int y = by * 8; y < by * 8 + 8; ++y) std::fill_n(pixels + y * width_ + bx * 8, 8, colour);
      }
    XPutImage(d, RootWindow(d, screen), DefaultGC(d, screen), image, 0, 0, 0, 0, static_cast<unsigned>(width_),
              static_cast<unsigned>(height_));
    // Waits until the server has processed the image, so the count covers pictures that were
    // really drawn.
    XSync(d, False);
    ++painted_;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  XDestroyImage(image);  // frees `pixels`
  XCloseDisplay(d);
}

}  // namespace velmora::service_test
