// The moving 1024x576 test pattern that our senders and the browser harness's "pattern" source both
// draw, with a frame counter a receiver can read back from the decoded picture:
//
//   rows   0..447  eight colour bars of 128 columns (white, yellow, cyan, green, magenta, red, blue,
//                  black), fixed, for pixel checks;
//   rows 448..543  a grey band with a white 96x96 block that moves 16 columns a frame;
//   rows 544..575  32 blocks of 32x32: the counter's 16 bits, lowest first, white for 1, then the
//                  same 16 bits inverted, so that a misread block is caught, not taken for a number.
//
// The harness page (tests/e2e/browser/lib/page.js) draws the same layout on a canvas; keep the two
// in step.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "lumeric/api/video/video_frame_buffer.h"
#include "lumeric/api/video/video_source.h"

namespace lumeric::testing {

inline constexpr int kPatternWidth = 1024;
inline constexpr int kPatternHeight = 576;
inline constexpr int kPatternBarWidth = 128;
inline constexpr int kPatternBarsHeight = 448;
inline constexpr int kPatternBandTop = 448;
inline constexpr int kPatternCounterTop = 544;
inline constexpr int kPatternCounterBlock = 32;
inline constexpr int kPatternCounterBits = 16;

struct PatternRgb {
  uint8_t r, g, b;
};

// The colour of bar i, which covers columns [i * 128, (i + 1) * 128) of rows [0, 448).
inline constexpr std::array<PatternRgb, 8> kPatternBars = {
    {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0}, {255, 0, 255}, {255, 0, 0}, {0, 0, 255}, {0, 0, 0}}};
inline constexpr PatternRgb kPatternBand = {128, 128, 128};

// Frame `counter` of the pattern (only its low 16 bits are drawn), 1024x576. A busy frame has fresh
// noise of 4x4 blocks in the grey band's luma (all but the moving block), so that an encoder has more
// to send than a megabit a second lets it: for tests of rate limits.
scoped_refptr<I420Buffer> DrawTestPattern(uint32_t counter, bool busy = false);

// The counter drawn into a picture of the pattern at any size (positions scale with the picture).
// Empty when a block is neither clearly black nor clearly white, or the inverted copy disagrees.
std::optional<uint16_t> ReadTestPatternCounter(const I420BufferInterface& picture);
// The same from RGBA bytes, row by row without padding (what a canvas's getImageData gives).
std::optional<uint16_t> ReadTestPatternCounter(const uint8_t* rgba, int width, int height);

// CLOCK_MONOTONIC in microseconds: the clock our sources stamp frames with, and the one Chromium's
// performance.now() counts on Linux.
int64_t MonotonicNowUs();

// A screen-content track source that sends the pattern (busy frames when asked): `Deliver` draws one
// frame and hands it to the sinks, `Start` does so from a thread of its own at a fixed rate, with
// counters 1, 2, 3, ... Every frame handed on is stamped (CLOCK_MONOTONIC, just before OnFrame) so a
// receiver's reading of the counter gives the latency.
class CounterPatternSource : public AdaptedVideoTrackSource {
 public:
  explicit CounterPatternSource(bool screencast = true, bool busy = false)
      : AdaptedVideoTrackSource(4), screencast_(screencast), busy_(busy) {}
  ~CounterPatternSource() override;

  // The stamp of the frame handed on, or nothing when the adapter dropped it.
  std::optional<int64_t> Deliver(uint32_t counter);
  void Start(int fps);
  void Stop();

  // When each counter was handed on (the latest frame with those 16 bits).
  std::optional<int64_t> SentAtUs(uint16_t counter) const;
  std::map<uint16_t, int64_t> Stamps() const;
  uint32_t frames_delivered() const { return delivered_.load(); }

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return screencast_; }
  std::optional<bool> needs_denoising() const override { return false; }

 private:
  const bool screencast_;
  const bool busy_;
  mutable std::mutex mutex_;
  std::map<uint16_t, int64_t> stamps_;
  std::atomic<uint32_t> delivered_{0};
  std::atomic<bool> running_{false};
  std::thread pump_;
};

}  // namespace lumeric::testing
