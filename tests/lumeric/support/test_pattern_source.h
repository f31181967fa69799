// A track source that paints a moving test pattern on a thread of its own: the top-left quarter red,
// the top-right blue, the bottom-left green, and on the black bottom-right a white square that moves
// with every frame (on noise that changes with every frame when asked: a picture no encoder can
// squeeze, to push the rate to its limit). Frames go through the adapted source (alignment 4, frame-rate dropping), as a
// capturer's would.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "lumeric/api/video/video_source.h"

namespace lumeric::testing {

struct Rgb {
  int r, g, b;
};
inline constexpr Rgb kPatternRed{255, 0, 0};
inline constexpr Rgb kPatternBlue{0, 0, 255};
inline constexpr Rgb kPatternGreen{0, 255, 0};

class TestPatternSource : public AdaptedVideoTrackSource {
 public:
  TestPatternSource(int width, int height, int fps, bool screencast, bool noise = false);
  ~TestPatternSource() override;

  void Start();
  void Stop();
  int frames_delivered() const { return delivered_.load(); }

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return screencast_; }
  std::optional<bool> needs_denoising() const override { return false; }

 private:
  void Run();
  void Paint(int frame_number, I420Buffer& buffer) const;

  const int width_, height_, fps_;
  const bool screencast_;
  const bool noise_;
  std::atomic<bool> running_{false};
  std::atomic<int> delivered_{0};
  std::thread thread_;
};

}  // namespace lumeric::testing
