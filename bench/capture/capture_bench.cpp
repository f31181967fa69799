// Prints the median time of: a memcpy of one 1920x1080 BGRA frame, its conversion to a 1024x576 I420
// frame (one thread) and the ratio of the two, and the X11 acquisition plus conversion of a changed
// 1920x1080 desktop.
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/capture/desktop_capture.h"
#include "platform/capture/x11_backend.h"
#include "service/frame_conversion.h"
#include "xvfb_server.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr int kRuns = 200;

double median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Median of `runs` timed calls, after a few untimed ones (libyuv's first call is slow).
double measure(const std::function<void()>& body, int runs = kRuns) {
  for (int i = 0; i < 5; ++i) body();
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    samples.push_back(ms_since(start));
  }
  return median_ms(samples);
}

// Median time of acquiring and converting a desktop that another client has just changed; negative when
// the desktop could not be set up.
double measure_x11() {
  auto server = velmora::testing_support::XvfbServer::start("1920x1080x24");
  if (!server) return -1;
  auto capture = velmora::platform::DesktopCapture::create(velmora::platform::make_x11_backend(server->display()));
  Display* painter = XOpenDisplay(server->display().c_str());
  if (!capture.ok() || painter == nullptr) return -1;
  GC gc = XCreateGC(painter, DefaultRootWindow(painter), 0, nullptr);
  std::vector<double> samples;
  for (int i = 0; i < kRuns + 5; ++i) {
    XSetForeground(painter, gc, 0x102030u * static_cast<unsigned>(i + 1));
    XFillRectangle(painter, DefaultRootWindow(painter), gc, 0, 0, kWidth, kHeight);
    XSync(painter, False);
    // The damage report is on its way once the painter's request is done; acquisitions that come
    // before it (no frame) count into the figure.
    const auto start = Clock::now();
    for (int tries = 0; tries < 100000; ++tries) {
      auto frame = velmora::service::acquire_frame(capture.value());
      if (!frame.ok()) return -1;
      if (frame.value()) break;
    }
    if (i >= 5) samples.push_back(ms_since(start));
  }
  XFreeGC(painter, gc);
  XCloseDisplay(painter);
  return median_ms(samples);
}

}  // namespace

int main() {
  std::vector<uint8_t> frame(size_t{kWidth} * kHeight * 4);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 7 + i / 7680);
  std::vector<uint8_t> copy(frame.size());

  const double memcpy_ms = measure([&] {
    std::memcpy(copy.data(), frame.data(), frame.size());
    asm volatile("" : : "r"(copy.data()) : "memory");
  });
  const double convert_ms = measure([&] {
    auto out = velmora::service::convert_frame(frame, kWidth, kHeight, kWidth * 4);
    if (!out.ok() || out.value().width() != 1024 || out.value().height() != 576) std::abort();
  });
  const double x11_ms = measure_x11();

  std::printf("memcpy of one 1920x1080 BGRA frame (%.1f MB):        median %.3f ms\n", frame.size() / 1e6, memcpy_ms);
  std::printf("convert 1920x1080 BGRA -> 1024x576 I420 (1 thread):   median %.3f ms (limit 1.5 ms)\n", convert_ms);
  std::printf("conversion / memcpy:                                  %.2f (limit 3)\n", convert_ms / memcpy_ms);
  if (x11_ms < 0) {
    std::printf("X11 acquire + convert of a changed 1920x1080 frame:   not measured (no Xvfb)\n");
    return 1;
  }
  std::printf("X11 acquire + convert of a changed 1920x1080 frame:   median %.3f ms (limit 5 ms)\n", x11_ms);
  return 0;
}
