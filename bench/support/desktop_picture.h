// The busy desktop that the publisher's benchmarks show: a detailed 1920x1080 picture (a gradient,
// still windows of text-like glyphs), a large editor window whose text scrolls one line each frame
// (or stays still), a moving block, and a frame counter in a row of 32 black and white blocks along
// the bottom (the layout the browser harness's `read_counters` reads back from decoded frames).
// desktop_painter puts it on an X screen; the encode benchmark encodes it directly.
#pragma once

#include <cstdint>
#include <vector>

namespace velmora::bench {

// 32-bit pixels, 0x00RRGGBB: B, G, R, A bytes in memory, as an X11 24-bit ZPixmap holds them.
struct DesktopPicture {
  // The editor window (x, y, width, height), the part that changes besides the counter row.
  static constexpr int kEditorX = 60, kEditorY = 140, kEditorW = 1200, kEditorH = 600;
  // The smallest screen the picture fits.
  static constexpr int kMinWidth = kEditorX + kEditorW + 20, kMinHeight = kEditorY + kEditorH + 80;

  // The background and still windows, with frame 0 drawn; width and height at least the minimum.
  DesktopPicture(int width, int height, bool scroll);

  // Draws frame `n`: the editor (scrolled by n lines unless the picture is still) with its moving
  // block, and the counter (n's lowest 16 bits).
  void Draw(int n);

  // The first row of the counter.
  int counter_top() const { return h * 544 / 576; }

  int w, h;
  bool scroll;
  std::vector<uint32_t> px;
};

}  // namespace velmora::bench
