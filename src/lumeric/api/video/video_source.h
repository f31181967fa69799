// Video sources and sinks: sinks state what they want (pixel counts, frame rate, rotation applied), a
// broadcaster hands each frame to every sink synchronously, and the video adapter decides per frame the
// output size, the crop and whether the frame is dropped to keep to the wanted frame rate.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "lumeric/api/video/video_frame.h"

namespace lumeric {

struct VideoSinkWants {
  bool rotation_applied = false;
  int max_pixel_count = std::numeric_limits<int>::max();
  std::optional<int> target_pixel_count;
  int max_framerate_fps = std::numeric_limits<int>::max();
  int resolution_alignment = 1;
};

template <class T>
class VideoSinkInterface {
 public:
  virtual ~VideoSinkInterface() = default;
  virtual void OnFrame(const T& frame) = 0;
  virtual void OnDiscardedFrame() {}
};

template <class T>
class VideoSourceInterface {
 public:
  virtual ~VideoSourceInterface() = default;
  // Adds the sink or, when present, replaces its wants.
  virtual void AddOrUpdateSink(VideoSinkInterface<T>* sink, const VideoSinkWants& wants) = 0;
  virtual void RemoveSink(VideoSinkInterface<T>* sink) = 0;
  virtual void RequestRefreshFrame() {}
};

// Hands frames to every sink on the calling thread; a sink that wants rotated frames gets an I420 copy
// turned upright (rotation 0).
class VideoBroadcaster : public VideoSourceInterface<VideoFrame>, public VideoSinkInterface<VideoFrame> {
 public:
  void AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink, const VideoSinkWants& wants) override;
  void RemoveSink(VideoSinkInterface<VideoFrame>* sink) override;
  void OnFrame(const VideoFrame& frame) override;
  void OnDiscardedFrame() override;
  bool frame_wanted() const;
  // The strictest of all sinks' wants: smallest pixel limits and frame rate, rotation applied when any
  // sink asks for it, the least common multiple of the alignments.
  VideoSinkWants wants() const;

 private:
  struct Entry {
    VideoSinkInterface<VideoFrame>* sink;
    VideoSinkWants wants;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> sinks_;
};

// Per-frame adaptation. Output sizes are multiples of the alignment; the crop keeps the output's aspect
// ratio and is centred.
class VideoAdapter {
 public:
  explicit VideoAdapter(int required_resolution_alignment = 1);

  // False: drop this frame (frame rate limit, or nothing may be sent).
  bool AdaptFrameResolution(int in_width, int in_height, int64_t in_timestamp_us, int* cropped_width,
                            int* cropped_height, int* out_width, int* out_height);
  // The sender's limits (for example its encodings' maximum frame rate).
  void OnOutputFormatRequest(std::optional<int> max_pixel_count, std::optional<int> max_fps);
  void OnSinkWants(const VideoSinkWants& wants);

 private:
  const int alignment_;
  std::mutex mutex_;
  std::optional<int> format_max_pixels_;
  std::optional<int> format_max_fps_;
  VideoSinkWants sink_wants_;
  std::optional<int64_t> next_frame_us_;
};

// Maps capture timestamps of another clock into the monotonic clock's domain: a running mean of the
// offset between the two, reset when the capture clock jumps by more than 300 ms, clipped so results
// are strictly increasing (by at least 1 ms) and never later than the system time given.
class TimestampAligner {
 public:
  int64_t TranslateTimestamp(int64_t capturer_time_us, int64_t system_time_us);

 private:
  int64_t offset_us_ = 0;
  int64_t frames_ = 0;
  std::optional<int64_t> prev_translated_us_;
};

class ObserverInterface {
 public:
  virtual ~ObserverInterface() = default;
  virtual void OnChanged() = 0;
};

class NotifierInterface {
 public:
  virtual ~NotifierInterface() = default;
  virtual void RegisterObserver(ObserverInterface* observer) = 0;
  virtual void UnregisterObserver(ObserverInterface* observer) = 0;
};

struct RecordableEncodedFrame;

class VideoTrackSourceInterface : public RefCountInterface,
                                  public NotifierInterface,
                                  public VideoSourceInterface<VideoFrame> {
 public:
  enum SourceState { kInitializing, kLive, kEnded, kMuted };
  struct Stats {
    int input_width = 0;
    int input_height = 0;
  };
  virtual SourceState state() const = 0;
  virtual bool remote() const = 0;
  virtual bool is_screencast() const = 0;
  virtual std::optional<bool> needs_denoising() const = 0;
  virtual bool GetStats(Stats* stats) = 0;
  virtual bool SupportsEncodedOutput() const = 0;
  virtual void GenerateKeyFrame() = 0;
  virtual void AddEncodedSink(VideoSinkInterface<RecordableEncodedFrame>* sink) = 0;
  virtual void RemoveEncodedSink(VideoSinkInterface<RecordableEncodedFrame>* sink) = 0;
  // The sender's limits, handed to the adapter.
  virtual void ProcessConstraints(std::optional<int> max_pixel_count, std::optional<int> max_fps) = 0;
};

// A source that adapts frames before handing them on: subclasses call AdaptFrame, crop and scale as told,
// then OnFrame.
class AdaptedVideoTrackSource : public VideoTrackSourceInterface {
 public:
  void AddOrUpdateSink(VideoSinkInterface<VideoFrame>* sink, const VideoSinkWants& wants) override;
  void RemoveSink(VideoSinkInterface<VideoFrame>* sink) override;
  void RegisterObserver(ObserverInterface* observer) override;
  void UnregisterObserver(ObserverInterface* observer) override;
  bool GetStats(Stats* stats) override;
  bool SupportsEncodedOutput() const override { return false; }
  void GenerateKeyFrame() override {}
  void AddEncodedSink(VideoSinkInterface<RecordableEncodedFrame>*) override {}
  void RemoveEncodedSink(VideoSinkInterface<RecordableEncodedFrame>*) override {}
  void ProcessConstraints(std::optional<int> max_pixel_count, std::optional<int> max_fps) override;

 protected:
  AdaptedVideoTrackSource();
  explicit AdaptedVideoTrackSource(int required_alignment);

  // False: drop the frame. Otherwise the caller crops (x, y, crop_width, crop_height) and scales to the
  // output size.
  bool AdaptFrame(int width, int height, int64_t time_us, int* out_width, int* out_height,
                  int* crop_width, int* crop_height, int* crop_x, int* crop_y);
  void OnFrame(const VideoFrame& frame);
  bool apply_rotation() const { return broadcaster_.wants().rotation_applied; }
  void FireOnChanged();

 private:
  VideoAdapter adapter_;
  VideoBroadcaster broadcaster_;
  std::mutex mutex_;
  std::vector<ObserverInterface*> observers_;
  std::optional<Stats> stats_;
};

}  // namespace lumeric
