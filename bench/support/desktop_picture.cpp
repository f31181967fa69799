/*
 * Paints a synthetic desktop into the picture's flat pixel vector, each pixel computed from its
 * position and the frame number. The constructor paints the gradient and still windows once, then
 * frame 0. Each later Draw paints over what is there: the editor's text, which wipes out the old
 * block, then the block, then the counter row.
 */
#include "desktop_picture.h"

#include <cstddef>

namespace velmora::bench {
namespace {

uint32_t rgb(int r, int g, int b) {
  return static_cast<uint32_t>((r << 16) | (g << 8) | b);
}

uint32_t& at(DesktopPicture& p, int x, int y) {
  return p.px[static_cast<size_t>(y) * p.w + x];
}

// A line of glyph-like marks, different for each `seed`.
void text_line(DesktopPicture& p, int x0, int y0, int width, int seed, uint32_t ink, uint32_t paper) {
  for (int y = 0; y < 14; ++y)
    for (int x = 0; x < width; ++x) {
      // Marks sit in cells 9 pixels wide, 7 for ink and 2 for the gap, and 5 cells in 23 stay
      // blank to part the words. With seed 1, cells 0 to 10 give word 7 to 17 and can hold ink,
      // while cells 11 to 15 give 18 to 22 and stay paper.
      const int col = x % 9, word = (x / 9 + seed * 7) % 23;
      const bool glyph =
          y >= 2 && y < 12 && col < 7 && word < 18 && (((x * 7 + y * 3 + seed * 13 + (x / 9) * 11) % 13) < 6);
      at(p, x0 + x, y0 + y) = glyph ? ink : paper;
    }
}

void draw_background(DesktopPicture& p) {
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) at(p, x, y) = rgb(40 + y * 60 / p.h, 70 + x * 50 / p.w, 120 + y * 80 / p.h);
  // A few still windows with text.
  const int windows[][4] = {{1320, 80, 560, 420}, {1320, 540, 560, 470}, {60, 760, 1200, 240}};
  for (const auto& w : windows) {
    for (int y = w[1]; y < w[1] + 24; ++y)
      for (int x = w[0]; x < w[0] + w[2]; ++x) at(p, x, y) = rgb(60, 90, 160);
    for (int line = 0; line * 16 + 30 < w[3] - 16; ++line)
      text_line(p, w[0] + 8, w[1] + 30 + line * 16, w[2] - 16, line * 31 + w[0], rgb(20, 20, 20),
                rgb(245, 245, 240));
  }
}

void draw_editor(DesktopPicture& p, int n) {
  constexpr int kEdX = DesktopPicture::kEditorX, kEdY = DesktopPicture::kEditorY;
  constexpr int kEdW = DesktopPicture::kEditorW, kEdH = DesktopPicture::kEditorH;
  // Saved before n is zeroed, so the block moves even when the text is still.
  const int block_n = n;
  if (!p.scroll) n = 0;
  for (int y = kEdY; y < kEdY + 24; ++y)
    for (int x = kEdX; x < kEdX + kEdW; ++x) at(p, x, y) = rgb(90, 60, 150);
  for (int line = 0; line < (kEdH - 30) / 16; ++line) {
    const int y = kEdY + 28 + line * 16;
    for (int x = kEdX; x < kEdX + kEdW; ++x) at(p, x, y - 2) = at(p, x, y - 1) = rgb(252, 252, 250);
    text_line(p, kEdX + 8, y, kEdW - 16, line + n, (line + n) % 5 == 0 ? rgb(160, 30, 30) : rgb(25, 25, 60),
              rgb(252, 252, 250));
  }
  // A moving block.
  const int bx = kEdX + 40 + (block_n * 17) % (kEdW - 120);
  // The block stays within columns 100 to 1238, inside the text columns that the next call
  // repaints, so it leaves no trail.
  for (int y = kEdY + 400; y < kEdY + 460; ++y)
    for (int x = bx; x < bx + 60; ++x) at(p, x, y) = rgb(30, 160, 60);
}

// The counter row: the bottom 32/576 of the screen in 32 blocks across its width, the counter's 16 bits
// lowest first (white for 1), then the same bits inverted.
void draw_counter(DesktopPicture& p, int n) {
  for (int y = p.counter_top(); y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      const int block = x * 32 / p.w;
      // For n = 5, blocks 0 and 2 are white and their inverses, 16 and 18, are black.
      const bool bit = (n >> (block % 16)) & 1;
      at(p, x, y) = (block < 16 ? bit : !bit) ? rgb(255, 255, 255) : rgb(0, 0, 0);
    }
}

}  // namespace

DesktopPicture::DesktopPicture(int width, int height, bool scroll_text)
    : w(width), h(height), scroll(scroll_text), px(static_cast<size_t>(width) * height) {
  draw_background(*this);
  Draw(0);
}

void DesktopPicture::Draw(int n) {
  draw_editor(*this, n);
  draw_counter(*this, n & 0xffff);
}

}  // namespace velmora::bench
