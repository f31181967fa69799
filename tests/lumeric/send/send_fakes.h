// Fakes for the send path: an encoder factory whose encoders record what they are told and put out
// H.264-shaped images of a chosen size, and a source that hands on the frames a test pushes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "lumeric/api/video/video_encoder.h"
#include "lumeric/base/environment.h"
#include "lumeric/api/video/video_source.h"

namespace lumeric::testing {

struct EncoderLog {
  std::mutex mutex;
  std::vector<SdpVideoFormat> created;
  std::vector<VideoCodec> inits;
  std::vector<VideoEncoder::RateControlParameters> rates;
  std::vector<std::vector<VideoFrameType>> frame_types;
  std::vector<scoped_refptr<VideoFrameBuffer>> buffers;
  size_t image_size = 1500;
  bool supports_native = false;
};

// Formats whose "init" parameter is "fail" make encoders that refuse InitEncode.
class FakeEncoderFactory : public VideoEncoderFactory {
 public:
  std::vector<SdpVideoFormat> GetSupportedFormats() const override { return {CreateH264ConstrainedBaselineFormat()}; }
  // H.264 only, single layer.
  CodecSupport QueryCodecSupport(const SdpVideoFormat& format, std::optional<std::string> mode) const override {
    return {format.name == "H264" && (!mode || *mode == "L1T1"), false};
  }
  std::unique_ptr<VideoEncoder> Create(const Environment& env, const SdpVideoFormat& format) override;

  EncoderLog log;
};

class PushSource : public AdaptedVideoTrackSource {
 public:
  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return false; }
  std::optional<bool> needs_denoising() const override { return false; }
  void AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink, const VideoSinkWants& wants) override {
    {
      std::lock_guard lock(mutex);
      this->wants.push_back(wants);
    }
    AdaptedVideoTrackSource::AddOrUpdateSink(sink, wants);
  }
  void Push(scoped_refptr<VideoFrameBuffer> buffer, int64_t timestamp_us) {
    OnFrame(VideoFrame::Builder().set_video_frame_buffer(std::move(buffer)).set_timestamp_us(timestamp_us).build());
  }
  bool SupportsEncodedOutput() const override { return encoded_output; }
  void GenerateKeyFrame() override { ++key_frames_generated; }
  VideoSinkWants last_wants() {
    std::lock_guard lock(mutex);
    return wants.empty() ? VideoSinkWants{} : wants.back();
  }

  std::mutex mutex;
  std::vector<VideoSinkWants> wants;
  bool encoded_output = false;
  std::atomic<int> key_frames_generated{0};
};

// Polls until the condition holds or 5 s have passed.
inline bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A stream's clock that moves only when the test moves it (a key-frame request counts as soon after
// the last key frame until the test has moved it on).
class ManualClock : public Clock {
 public:
  int64_t TimeInMicroseconds() const override { return now_us.load(); }
  int64_t WallTimeInMicroseconds() const override { return now_us.load(); }
  std::atomic<int64_t> now_us{1'000'000};
};

// The default environment with `clock` in place of the real one.
inline Environment EnvironmentWith(Clock* clock) {
  return Environment(std::make_shared<EmptyFieldTrials>(), clock,
                     std::shared_ptr<const TaskQueueFactory>(CreateDefaultTaskQueueFactory()));
}

}  // namespace lumeric::testing
