/*
 * Paints a four-colour picture with a moving white square, optionally over noise, and sends it at
 * a steady rate from its own thread. Run asks AdaptFrame about each frame first, then has Paint
 * draw it into a new buffer at full size, scales it if the adapter wants another size, and hands
 * it to OnFrame. Start and Stop control the thread through running_, and the destructor stops it
 * before the members go away.
 */
#include "test_pattern_source.h"

#include <chrono>
#include <cstring>

#include "lumeric/base/environment.h"

namespace lumeric::testing {
namespace {

// BT.601 limited range, as a decoder without colour information takes it.
void ToYuv(Rgb c, uint8_t& y, uint8_t& u, uint8_t& v) {
  // The casts drop the fraction rather than round: pure red comes out as 81, 90, 239.
  y = static_cast<uint8_t>(16 + (65.738 * c.r + 129.057 * c.g + 25.064 * c.b) / 256);
  u = static_cast<uint8_t>(128 + (-37.945 * c.r - 74.494 * c.g + 112.439 * c.b) / 256);
  v = static_cast<uint8_t>(128 + (112.439 * c.r - 94.154 * c.g - 18.285 * c.b) / 256);
}

void Fill(I420Buffer& b, int x0, int y0, int w, int h, Rgb c) {
  uint8_t y, u, v;
  ToYuv(c, y, u, v);
  for (int row = y0; row < y0 + h; ++row) std::memset(b.MutableDataY() + row * b.StrideY() + x0, y, w);
  for (int row = y0 / 2; row < (y0 + h) / 2; ++row) {
    std::memset(b.MutableDataU() + row * b.StrideU() + x0 / 2, u, w / 2);
    std::memset(b.MutableDataV() + row * b.StrideV() + x0 / 2, v, w / 2);
  }
}

}  // namespace

TestPatternSource::TestPatternSource(int width, int height, int fps, bool screencast, bool noise)
    : AdaptedVideoTrackSource(4), width_(width), height_(height), fps_(fps), screencast_(screencast), noise_(noise) {}

TestPatternSource::~TestPatternSource() { Stop(); }

void TestPatternSource::Start() {
  // A second Start while running returns here; otherwise, assigning over the live thread would end
  // the program.
  if (running_.exchange(true)) return;
  thread_ = std::thread([this] { Run(); });
}

void TestPatternSource::Stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

void TestPatternSource::Paint(int n, I420Buffer& b) const {
  const int hw = width_ / 2, hh = height_ / 2;
  Fill(b, 0, 0, hw, hh, kPatternRed);
  Fill(b, hw, 0, width_ - hw, hh, kPatternBlue);
  Fill(b, 0, hh, hw, height_ - hh, kPatternGreen);
  Fill(b, hw, hh, width_ - hw, height_ - hh, {0, 0, 0});
  if (noise_) {
    uint32_t x = 2463534242u + static_cast<uint32_t>(n) * 2654435761u;
    for (int row = hh; row < height_; ++row) {
      uint8_t* line = b.MutableDataY() + row * b.StrideY();
      for (int col = hw; col < width_; ++col) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        line[col] = static_cast<uint8_t>(96 + (x & 31));
      }
    }
  }
  const int side = std::min(64, hh / 2) & ~1;
  // At 1280x720 the square is 64 wide and the span 576, so it moves 8 columns a frame from column
  // 640 and is back there at frame 72. The lower bound of 2 below keeps the modulo off zero in
  // small pictures.
  const int span = width_ - hw - side;
  const int x = hw + ((n * 8) % std::max(2, span)) / 2 * 2;
  Fill(b, x, hh + (hh - side) / 2 / 2 * 2, side, side, {255, 255, 255});
}

void TestPatternSource::Run() {
  const auto interval = std::chrono::microseconds(1'000'000 / fps_);
  auto next = std::chrono::steady_clock::now();
  for (int n = 0; running_; ++n) {
    const int64_t now_us = TimeMicros();
    int out_w, out_h, crop_w, crop_h, crop_x, crop_y;
    // A dropped frame skips the painting, but n still advances, so the square keeps pace with the
    // clock.
    if (AdaptFrame(width_, height_, now_us, &out_w, &out_h, &crop_w, &crop_h, &crop_x, &crop_y)) {
      auto buffer = I420Buffer::Create(width_, height_);
      Paint(n, *buffer);
      scoped_refptr<VideoFrameBuffer> out = buffer;
      if (out_w != width_ || out_h != height_) out = buffer->CropAndScale(crop_x, crop_y, crop_w, crop_h, out_w, out_h);
      OnFrame(VideoFrame::Builder().set_video_frame_buffer(out).set_timestamp_us(now_us).build());
      ++delivered_;
    }
    next += interval;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace lumeric::testing
