// The picture quality of decoded frames of the bench desktop: each frame (raw I420, with the counter it
// shows) against desktop_painter's own picture of that counter at the bench screen's 1920x1080,
// converted as both senders convert a desktop (libyuv's ARGBToI420: BT.601, limited range) and scaled
// to the frame's size with libyuv's box filter. The counter row at the bottom is left out of the
// comparison: it is the frame's label, not its content. The counter is the painter's frame number's
// lowest 16 bits, so a run must stay under 65536 frames (56 minutes at 19.5 a second).
//
//   psnr <busy | light> <frames file>        one line a frame
//   psnr <busy | light> check [counters]     is the picture of a counter the same whatever was drawn
//                                            before it (the painter draws 1, 2, 3, ... on one picture)?
//   psnr <busy | light> write <counter> <width> <height> <file>
//                                            the reference of a counter, as a frames file of one frame
//
// The frames file holds, for each frame, a line "<counter> <width> <height>\n" and then the frame's Y,
// U and V planes, tightly packed (the chroma planes (width + 1) / 2 by (height + 1) / 2).
// A frame's line:
//   "<counter> <width>x<height> y <dB> u <dB> v <dB> shift <dx>,<dy> nearest <counter>"
// where "shift" is the displacement of the reference (within one pixel each way) that matches the
// frame's luma best, and "nearest" the counter among counter - 1, counter and counter + 1 whose picture
// does (both should be 0,0 and the counter itself). A plane that equals its reference reads 100 dB.
#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "desktop_picture.h"

namespace {

using velmora::bench::DesktopPicture;

// The bench's Xvfb screen.
constexpr int kScreenW = 1920, kScreenH = 1080;

struct I420 {
  int w = 0, h = 0;
  std::vector<uint8_t> y, u, v;
  int cw() const { return (w + 1) / 2; }
  int ch() const { return (h + 1) / 2; }
  void resize(int width, int height) {
    w = width;
    h = height;
    y.resize(static_cast<size_t>(w) * h);
    u.resize(static_cast<size_t>(cw()) * ch());
    v.resize(u.size());
  }
};

// The painter's picture of counter `n`, as a sender hands it to its encoder at `w` x `h`.
class Reference {
 public:
  explicit Reference(bool scroll) : picture_(kScreenW, kScreenH, scroll) { full_.resize(kScreenW, kScreenH); }

  const I420& Get(int n, int w, int h) {
    picture_.Draw(n);
    libyuv::ARGBToI420(reinterpret_cast<const uint8_t*>(picture_.px.data()), kScreenW * 4, full_.y.data(),
                       kScreenW, full_.u.data(), full_.cw(), full_.v.data(), full_.cw(), kScreenW, kScreenH);
    scaled_.resize(w, h);
    libyuv::I420Scale(full_.y.data(), kScreenW, full_.u.data(), full_.cw(), full_.v.data(), full_.cw(),
                      kScreenW, kScreenH, scaled_.y.data(), w, scaled_.u.data(), scaled_.cw(),
                      scaled_.v.data(), scaled_.cw(), w, h, libyuv::kFilterBox);
    return scaled_;
  }

 private:
  DesktopPicture picture_;
  I420 full_, scaled_;
};

// Mean squared error of `rows` x `cols` of two planes, the reference displaced by (dx, dy).
double Mse(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int stride, int x0, int y0, int cols,
           int rows, int dx = 0, int dy = 0) {
  int64_t sum = 0;
  for (int y = y0; y < y0 + rows; ++y) {
    const uint8_t* pa = a.data() + static_cast<size_t>(y) * stride;
    const uint8_t* pb = b.data() + static_cast<size_t>(y + dy) * stride + dx;
    for (int x = x0; x < x0 + cols; ++x) {
      const int d = pa[x] - pb[x];
      sum += d * d;
    }
  }
  return static_cast<double>(sum) / (static_cast<double>(rows) * cols);
}

double Psnr(double mse) {
  return mse <= 0 ? 100.0 : std::fmin(100.0, 10.0 * std::log10(255.0 * 255.0 / mse));
}

bool ReadFrame(std::FILE* in, int* counter, I420* frame) {
  char line[64];
  if (!std::fgets(line, sizeof line, in)) return false;
  int w = 0, h = 0;
  if (std::sscanf(line, "%d %d %d", counter, &w, &h) != 3 || w < 16 || h < 16 || w > 8192 || h > 8192) {
    std::fprintf(stderr, "psnr: bad frame line: %s", line);
    std::exit(1);
  }
  frame->resize(w, h);
  if (std::fread(frame->y.data(), 1, frame->y.size(), in) != frame->y.size() ||
      std::fread(frame->u.data(), 1, frame->u.size(), in) != frame->u.size() ||
      std::fread(frame->v.data(), 1, frame->v.size(), in) != frame->v.size()) {
    std::fprintf(stderr, "psnr: the frames file ends inside a frame\n");
    std::exit(1);
  }
  return true;
}

int Compare(bool scroll, const char* file) {
  std::FILE* in = std::fopen(file, "rb");
  if (!in) {
    std::fprintf(stderr, "psnr: cannot open %s\n", file);
    return 1;
  }
  Reference reference(scroll);
  I420 frame;
  int counter = 0;
  while (ReadFrame(in, &counter, &frame)) {
    const int w = frame.w, h = frame.h;
    // The rows above the counter row (it starts 544/576 of the way down).
    const int rows = static_cast<int>(int64_t{544} * h / 576), chroma_rows = rows / 2;
    // Which neighbour's picture the luma is nearest, and at what displacement.
    int nearest = counter;
    double nearest_mse = -1;
    for (const int n : {counter - 1, counter + 1, counter}) {
      if (n < 0) continue;
      const I420& ref = reference.Get(n, w, h);
      const double mse = Mse(frame.y, ref.y, w, 0, 0, w, rows);
      if (nearest_mse < 0 || mse <= nearest_mse) {
        nearest_mse = mse;
        nearest = n;
      }
    }
    // `reference` now holds the counter's own picture.
    const I420& ref = reference.Get(counter, w, h);
    int best_dx = 0, best_dy = 0;
    double best = -1;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const double mse = Mse(frame.y, ref.y, w, 1, 1, w - 2, rows - 2, dx, dy);
        if (best < 0 || mse < best) {
          best = mse;
          best_dx = dx;
          best_dy = dy;
        }
      }
    std::printf("%d %dx%d y %.2f u %.2f v %.2f shift %d,%d nearest %d\n", counter, w, h,
                Psnr(Mse(frame.y, ref.y, w, 0, 0, w, rows)),
                Psnr(Mse(frame.u, ref.u, frame.cw(), 0, 0, frame.cw(), chroma_rows)),
                Psnr(Mse(frame.v, ref.v, frame.cw(), 0, 0, frame.cw(), chroma_rows)), best_dx, best_dy,
                nearest);
  }
  std::fclose(in);
  return 0;
}

// The painter draws counter 1, 2, 3, ... on one picture; a reference draws only the counters it needs,
// in any order. Both must give the same pixels.
int Check(bool scroll, int counters) {
  DesktopPicture painted(kScreenW, kScreenH, scroll);
  DesktopPicture alone(kScreenW, kScreenH, scroll);
  int checked = 0;
  for (int n = 1; n <= counters; ++n) {
    painted.Draw(n);
    if (n % 7 != 0 && n != counters) continue;
    alone.Draw(n * 31 % (counters + 1));  // something else first
    alone.Draw(n);
    if (painted.px != alone.px) {
      std::printf("check: the picture of counter %d depends on what was drawn before it\n", n);
      return 1;
    }
    ++checked;
  }
  std::printf("check: %d pictures of counters up to %d are the same drawn in order or alone\n", checked,
              counters);
  return 0;
}

// Writes the reference of `counter` at `w` x `h` to `file` as one record of a frames file.
int Write(bool scroll, int counter, int w, int h, const char* file) {
  std::FILE* out = w < 16 || h < 16 || w > kScreenW || h > kScreenH ? nullptr : std::fopen(file, "wb");
  if (!out) {
    std::fprintf(stderr, "psnr: cannot write %s at %dx%d\n", file, w, h);
    return 1;
  }
  Reference reference(scroll);
  const I420& ref = reference.Get(counter, w, h);
  std::fprintf(out, "%d %d %d\n", counter, w, h);
  std::fwrite(ref.y.data(), 1, ref.y.size(), out);
  std::fwrite(ref.u.data(), 1, ref.u.size(), out);
  std::fwrite(ref.v.data(), 1, ref.v.size(), out);
  return std::fclose(out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool ok_mode = argc >= 3 && (std::strcmp(argv[1], "busy") == 0 || std::strcmp(argv[1], "light") == 0);
  if (!ok_mode) {
    std::fprintf(stderr,
                 "usage: psnr <busy | light> <frames file> | check [counters] | write <counter> <width> "
                 "<height> <file>\n");
    return 2;
  }
  const bool scroll = std::strcmp(argv[1], "busy") == 0;
  if (std::strcmp(argv[2], "check") == 0)
    return Check(scroll, argc > 3 ? std::max(1, std::atoi(argv[3])) : 600);
  if (std::strcmp(argv[2], "write") == 0 && argc == 7)
    return Write(scroll, std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), argv[6]);
  return Compare(scroll, argv[2]);
}
