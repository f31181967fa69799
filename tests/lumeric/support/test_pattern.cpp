/*
 * Draws numbered frames of the test pattern, reads the number back from a decoded picture, and
 * feeds the frames to a video track. DrawTestPattern copies a cached background and paints the
 * moving block and the counter blocks over it; both ReadTestPatternCounter overloads wrap their
 * pixels in a luma lookup and share ReadBlocks. CounterPatternSource::Deliver runs on the pump
 * thread or on a caller's, and notes the hand-over time under mutex_, keyed by the low 16 bits
 * that a receiver can recover.
 */
#include "test_pattern.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

#include "lumeric/api/video/video_frame.h"

namespace lumeric::testing {

namespace {

// The block is as tall as the grey band (rows 448 to 543), so it covers the band's full height,
// and the step is even, as Fill needs.
constexpr int kBlockSize = 96;
constexpr int kBlockStep = 16;

struct Yuv {
  uint8_t y, u, v;
};

// BT.601 with limited range, what browsers assume for untagged video and use for canvas capture.
Yuv ToYuv(PatternRgb c) {
  const double r = c.r, g = c.g, b = c.b;
  auto clamp = [](double v) { return static_cast<uint8_t>(std::clamp(v + 0.5, 0.0, 255.0)); };
  return {clamp(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255),
          clamp(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255),
          clamp(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255)};
}

// Fills a rectangle with even position and size (so the chroma planes cover it exactly).
void Fill(I420Buffer& b, int x, int y, int w, int h, PatternRgb colour) {
  const Yuv c = ToYuv(colour);
  for (int row = y; row < y + h; ++row) std::memset(b.MutableDataY() + row * b.StrideY() + x, c.y, w);
  for (int row = y / 2; row < (y + h) / 2; ++row) {
    std::memset(b.MutableDataU() + row * b.StrideU() + x / 2, c.u, w / 2);
    std::memset(b.MutableDataV() + row * b.StrideV() + x / 2, c.v, w / 2);
  }
}

// Bars and band: the part that does not change, drawn once.
const I420Buffer& Background() {
  static const scoped_refptr<I420Buffer> background = [] {
    scoped_refptr<I420Buffer> b = I420Buffer::Create(kPatternWidth, kPatternHeight);
    for (int i = 0; i < static_cast<int>(kPatternBars.size()); ++i)
      Fill(*b, i * kPatternBarWidth, 0, kPatternBarWidth, kPatternBarsHeight, kPatternBars[i]);
    Fill(*b, 0, kPatternBandTop, kPatternWidth, kPatternHeight - kPatternBandTop, kPatternBand);
    return b;
  }();
  return *background;
}

constexpr PatternRgb kWhite = {255, 255, 255};
constexpr PatternRgb kBlack = {0, 0, 0};

// Blocks 0 to 15 carry the bits, lowest first, and blocks 16 to 31 their complement: for counter
// 5, blocks 0 and 2 are white while 16 and 18 are black.
bool CounterBit(uint16_t counter, int block) {
  const bool bit = (counter >> (block % kPatternCounterBits)) & 1;
  return block < kPatternCounterBits ? bit : !bit;
}

// Reads the blocks through `luma_at(x, y)` (0..255, white high) of a width x height picture.
std::optional<uint16_t> ReadBlocks(int width, int height, const std::function<int(int, int)>& luma_at,
                                   int white, int black) {
  if (width < kPatternWidth / 16 || height < kPatternHeight / 16) return std::nullopt;
  // Samples only a small square round each centre, 8x8 at full size and 2x2 at a quarter of it,
  // which keeps clear of edges blurred by scaling or coding.
  const int half = std::max(1, 4 * width / kPatternWidth);
  const int cy = (kPatternCounterTop + kPatternCounterBlock / 2) * height / kPatternHeight;
  // Means in the middle third count as unreadable: with luma 16 for black and 235 for white, up to
  // 89 is a 0, from 162 a 1, and anything between gives no reading.
  const int high = black + (white - black) * 2 / 3, low = black + (white - black) / 3;
  uint32_t bits = 0;
  for (int block = 0; block < 2 * kPatternCounterBits; ++block) {
    const int cx = (block * kPatternCounterBlock + kPatternCounterBlock / 2) * width / kPatternWidth;
    int sum = 0, n = 0;
    for (int y = std::max(0, cy - half); y < std::min(height, cy + half); ++y)
      for (int x = std::max(0, cx - half); x < std::min(width, cx + half); ++x, ++n) sum += luma_at(x, y);
    const int mean = n ? sum / n : 0;
    if (mean > low && mean < high) return std::nullopt;
    if (mean >= high) bits |= 1u << block;
  }
  const uint16_t value = bits & 0xffff, inverted = bits >> kPatternCounterBits;
  // A uniformly black picture reads as 0 in both halves and fails here, because the complement of
  // 0 is 0xffff.
  if (static_cast<uint16_t>(~inverted) != value) return std::nullopt;
  return value;
}

}  // namespace

scoped_refptr<I420Buffer> DrawTestPattern(uint32_t counter, bool busy) {
  scoped_refptr<I420Buffer> b = I420Buffer::Copy(Background());
  if (busy) {
    // A fresh grey level for every 4x4 block: about a megabit a second of H.264 at a coarse quantiser.
    uint32_t state = counter * 2654435761u | 1;  // xorshift32, seeded per frame
    for (int y = kPatternBandTop; y < kPatternCounterTop; y += 4) {
      for (int x = 0; x < kPatternWidth; x += 4) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        for (int row = y; row < y + 4; ++row)
          std::memset(b->MutableDataY() + row * b->StrideY() + x, 64 + (state & 127), 4);
      }
    }
  }
  // The block has 58 positions (928 / 16): frame 57 puts it at column 912 and frame 58 back at 0.
  // It is drawn after the noise so that it stays solid white.
  const int x = static_cast<int>(counter * kBlockStep % (kPatternWidth - kBlockSize));
  Fill(*b, x, kPatternBandTop, kBlockSize, kBlockSize, kWhite);
  for (int block = 0; block < 2 * kPatternCounterBits; ++block)
    Fill(*b, block * kPatternCounterBlock, kPatternCounterTop, kPatternCounterBlock, kPatternCounterBlock,
         CounterBit(static_cast<uint16_t>(counter), block) ? kWhite : kBlack);
  return b;
}

std::optional<uint16_t> ReadTestPatternCounter(const I420BufferInterface& p) {
  return ReadBlocks(
      p.width(), p.height(), [&](int x, int y) { return int{p.DataY()[y * p.StrideY() + x]}; }, ToYuv(kWhite).y,
      ToYuv(kBlack).y);
}

std::optional<uint16_t> ReadTestPatternCounter(const uint8_t* rgba, int width, int height) {
  return ReadBlocks(
      width, height,
      [&](int x, int y) {
        const uint8_t* px = rgba + (static_cast<size_t>(y) * width + x) * 4;
        // The weights add up to 256, so white gives exactly 255 and black 0, the range passed
        // below.
        return (px[0] * 77 + px[1] * 150 + px[2] * 29) >> 8;
      },
      255, 0);
}

int64_t MonotonicNowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
}

CounterPatternSource::~CounterPatternSource() { Stop(); }

std::optional<int64_t> CounterPatternSource::Deliver(uint32_t counter) {
  scoped_refptr<I420Buffer> picture = DrawTestPattern(counter, busy_);
  const int64_t now = MonotonicNowUs();
  int ow, oh, cw, ch, cx, cy;
  if (!AdaptFrame(kPatternWidth, kPatternHeight, now, &ow, &oh, &cw, &ch, &cx, &cy)) return std::nullopt;
  scoped_refptr<VideoFrameBuffer> buffer = picture;
  if (ow != kPatternWidth || oh != kPatternHeight) buffer = picture->CropAndScale(cx, cy, cw, ch, ow, oh);
  const VideoFrame frame = VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(now).build();
  const int64_t stamp = MonotonicNowUs();
  {
    // The lock ends before OnFrame, so a sink can call SentAtUs from its callback without
    // deadlock, and the stamp is already there by then.
    std::lock_guard lock(mutex_);
    stamps_[static_cast<uint16_t>(counter)] = stamp;
  }
  OnFrame(frame);
  ++delivered_;
  return stamp;
}

void CounterPatternSource::Start(int fps) {
  // An earlier pump must be joined first: assigning to a std::thread that is still joinable ends
  // the program.
  Stop();
  running_ = true;
  pump_ = std::thread([this, fps] {
    const auto interval = std::chrono::microseconds(1'000'000 / std::max(1, fps));
    auto next = std::chrono::steady_clock::now();
    for (uint32_t counter = 1; running_; ++counter) {
      Deliver(counter);
      // Deadlines advance by a fixed step, so drawing time does not add up as drift.
      next += interval;
      std::this_thread::sleep_until(next);
    }
  });
}

void CounterPatternSource::Stop() {
  running_ = false;
  if (pump_.joinable()) pump_.join();
}

std::optional<int64_t> CounterPatternSource::SentAtUs(uint16_t counter) const {
  std::lock_guard lock(mutex_);
  auto it = stamps_.find(counter);
  if (it == stamps_.end()) return std::nullopt;
  return it->second;
}

std::map<uint16_t, int64_t> CounterPatternSource::Stamps() const {
  std::lock_guard lock(mutex_);
  return stamps_;
}

}  // namespace lumeric::testing
