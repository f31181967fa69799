// Keeps an X desktop busy the way a working screen is, with the picture of bench/support/desktop_picture.h:
// a detailed 1920x1080 picture whose large editor window scrolls one text line each frame, a moving
// block, and a frame counter in a row of black and white blocks along the bottom (readable after
// scaling to 1024x576 and lossy coding). Paints at the given rate until killed or, with a limit,
// for that many seconds.
//
//   desktop_painter [frames per second (20)] [seconds (0: until killed)] [busy | light]
//
// "light" keeps the editor's text still: only the moving block and the counter change.
//
// It paints into a window that covers the whole screen (override-redirect, so no window manager is
// needed) and prints "painter: ready WxH" once the first frame is on the screen, then on each frame
// "<counter> <CLOCK_MONOTONIC ns>" when PAINTER_STAMPS=1 is set.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop_picture.h"

namespace {

volatile sig_atomic_t g_stop = 0;

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  const double fps = argc > 1 ? std::atof(argv[1]) : 20.0;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 0.0;
  const bool scroll = !(argc > 3 && std::strcmp(argv[3], "light") == 0);
  const bool stamps = std::getenv("PAINTER_STAMPS") && std::strcmp(std::getenv("PAINTER_STAMPS"), "1") == 0;
  if (fps <= 0 || fps > 200) {
    std::fprintf(stderr, "painter: frames per second must be in (0, 200]\n");
    return 2;
  }
  signal(SIGTERM, [](int) { g_stop = 1; });
  signal(SIGINT, [](int) { g_stop = 1; });

  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "painter: cannot open the display\n");
    return 1;
  }
  const int screen = DefaultScreen(d);
  const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  using velmora::bench::DesktopPicture;
  if (w < DesktopPicture::kMinWidth || h < DesktopPicture::kMinHeight || DefaultDepth(d, screen) != 24) {
    std::fprintf(stderr, "painter: needs a 24-bit screen of at least %dx%d (have %dx%d)\n", DesktopPicture::kMinWidth,
                 DesktopPicture::kMinHeight, w, h);
    return 1;
  }
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = 0;
  const Window win = XCreateWindow(d, RootWindow(d, screen), 0, 0, w, h, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XSelectInput(d, win, ExposureMask);
  XMapRaised(d, win);
  const GC gc = XCreateGC(d, win, 0, nullptr);

  DesktopPicture p(w, h, scroll);
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(p.px.data()), w, h, 32, w * 4);
  XPutImage(d, win, gc, image, 0, 0, 0, 0, w, h);
  XSync(d, False);
  std::printf("painter: ready %dx%d\n", w, h);
  std::fflush(stdout);

  const int64_t period = static_cast<int64_t>(1e9 / fps);
  const int64_t start = now_ns();
  int64_t next = start + period;
  for (int n = 1; !g_stop; ++n) {
    timespec until{static_cast<time_t>(next / 1'000'000'000), static_cast<long>(next % 1'000'000'000)};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    if (g_stop) break;
    if (seconds > 0 && now_ns() - start >= static_cast<int64_t>(seconds * 1e9)) break;
    p.Draw(n);
    // The editor and the counter row in one go: no capture between them sees the one frame's editor
    // under the other's counter.
    XGrabServer(d);
    XPutImage(d, win, gc, image, DesktopPicture::kEditorX, DesktopPicture::kEditorY, DesktopPicture::kEditorX,
              DesktopPicture::kEditorY, DesktopPicture::kEditorW, DesktopPicture::kEditorH);
    XPutImage(d, win, gc, image, 0, p.counter_top(), 0, p.counter_top(), w, h - p.counter_top());
    XUngrabServer(d);
    XRaiseWindow(d, win);  // above any window another client maps (a browser sharing this screen)
    XSync(d, False);
    // What such a window covered is cleared by the server once the raise uncovers it: paint it again.
    bool exposed = false;
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != Expose) continue;
      XPutImage(d, win, gc, image, e.xexpose.x, e.xexpose.y, e.xexpose.x, e.xexpose.y, e.xexpose.width,
                e.xexpose.height);
      exposed = true;
    }
    if (exposed) XSync(d, False);
    if (stamps) {
      std::printf("%d %lld\n", n & 0xffff, static_cast<long long>(now_ns()));
      std::fflush(stdout);
    }
    next += period;
    const int64_t now = now_ns();
    if (next < now) next = now + period;  // fell behind: skip, do not burst
  }
  image->data = nullptr;  // the pixels belong to `p`
  XDestroyImage(image);
  XFreeGC(d, gc);
  XDestroyWindow(d, win);
  XCloseDisplay(d);
  return 0;
}
