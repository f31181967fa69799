// Keeps an X desktop busy the way a working screen is: a detailed 1920x1080 picture (a gradient, windows
// with lines of text-like glyphs) whose large editor window scrolls one text line each frame, a moving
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
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;

int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

struct Picture {
  int w, h;
  std::vector<uint32_t> px;
  uint32_t& at(int x, int y) { return px[static_cast<size_t>(y) * w + x]; }
};

uint32_t rgb(int r, int g, int b) {
  return static_cast<uint32_t>((r << 16) | (g << 8) | b);
}

// A line of glyph-like marks, different for each `seed`.
void text_line(Picture& p, int x0, int y0, int width, int seed, uint32_t ink, uint32_t paper) {
  for (int y = 0; y < 14; ++y)
    for (int x = 0; x < width; ++x) {
      const int col = x % 9, word = (x / 9 + seed * 7) % 23;
      const bool glyph =
          y >= 2 && y < 12 && col < 7 && word < 18 && (((x * 7 + y * 3 + seed * 13 + (x / 9) * 11) % 13) < 6);
      p.at(x0 + x, y0 + y) = glyph ? ink : paper;
    }
}

void draw_background(Picture& p) {
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) p.at(x, y) = rgb(40 + y * 60 / p.h, 70 + x * 50 / p.w, 120 + y * 80 / p.h);
  // A few still windows with text.
  const int windows[][4] = {{1320, 80, 560, 420}, {1320, 540, 560, 470}, {60, 760, 1200, 240}};
  for (const auto& w : windows) {
    for (int y = w[1]; y < w[1] + 24; ++y)
      for (int x = w[0]; x < w[0] + w[2]; ++x) p.at(x, y) = rgb(60, 90, 160);
    for (int line = 0; line * 16 + 30 < w[3] - 16; ++line)
      text_line(p, w[0] + 8, w[1] + 30 + line * 16, w[2] - 16, line * 31 + w[0], rgb(20, 20, 20),
                rgb(245, 245, 240));
  }
}

// The editor window (60..1260 x 140..740): text scrolled by `n` lines.
constexpr int kEdX = 60, kEdY = 140, kEdW = 1200, kEdH = 600;
void draw_editor(Picture& p, int n, bool scroll) {
  const int block_n = n;
  if (!scroll) n = 0;
  for (int y = kEdY; y < kEdY + 24; ++y)
    for (int x = kEdX; x < kEdX + kEdW; ++x) p.at(x, y) = rgb(90, 60, 150);
  for (int line = 0; line < (kEdH - 30) / 16; ++line) {
    const int y = kEdY + 28 + line * 16;
    for (int x = kEdX; x < kEdX + kEdW; ++x) p.at(x, y - 2) = p.at(x, y - 1) = rgb(252, 252, 250);
    text_line(p, kEdX + 8, y, kEdW - 16, line + n, (line + n) % 5 == 0 ? rgb(160, 30, 30) : rgb(25, 25, 60),
              rgb(252, 252, 250));
  }
  // A moving block.
  const int bx = kEdX + 40 + (block_n * 17) % (kEdW - 120);
  for (int y = kEdY + 400; y < kEdY + 460; ++y)
    for (int x = bx; x < bx + 60; ++x) p.at(x, y) = rgb(30, 160, 60);
}

// The counter row: the bottom 32/576 of the screen in 32 blocks across its width, the counter's 16 bits
// lowest first (white for 1), then the same bits inverted; the browser harness reads it from decoded
// frames ("read_counters"), as from its own test pattern.
int counter_top(const Picture& p) {
  return p.h * 544 / 576;
}
void draw_counter(Picture& p, int n) {
  for (int y = counter_top(p); y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      const int block = x * 32 / p.w;
      const bool bit = (n >> (block % 16)) & 1;
      p.at(x, y) = (block < 16 ? bit : !bit) ? rgb(255, 255, 255) : rgb(0, 0, 0);
    }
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
  if (w < kEdX + kEdW + 20 || h < kEdY + kEdH + 80 || DefaultDepth(d, screen) != 24) {
    std::fprintf(stderr, "painter: needs a 24-bit screen of at least 1300x780 (have %dx%d)\n", w, h);
    return 1;
  }
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.background_pixel = 0;
  const Window win = XCreateWindow(d, RootWindow(d, screen), 0, 0, w, h, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
  XMapRaised(d, win);
  const GC gc = XCreateGC(d, win, 0, nullptr);

  Picture p{w, h, std::vector<uint32_t>(static_cast<size_t>(w) * h)};
  draw_background(p);
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(p.px.data()), w, h, 32, w * 4);
  draw_editor(p, 0, scroll);
  draw_counter(p, 0);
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
    draw_editor(p, n, scroll);
    draw_counter(p, n & 0xffff);
    XPutImage(d, win, gc, image, kEdX, kEdY, kEdX, kEdY, kEdW, kEdH);
    XPutImage(d, win, gc, image, 0, counter_top(p), 0, counter_top(p), w, h - counter_top(p));
    XRaiseWindow(d, win);  // above any window another client maps (a browser sharing this screen)
    XSync(d, False);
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
