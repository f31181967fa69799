// The frame transformer that writes the packet trailer on a sender (between encoder and packetizer)
// and takes it out on a receiver (between depacketizer and decoder), with the store of captured
// frames' metadata that the sender finds again by capture time, and the timing reports of both sides.
//
// Four locks, each held only for its map or pointer operation: the callbacks, the metadata store and
// the two observers. Callbacks and observers are called after the lock is released, through a
// reference taken under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>

#include "lumeric/api/video/frame_transformer_interface.h"
#include "webrtc/glue/packet_trailer.h"
#include "runtime/thread_safety.h"

namespace velmora_ffi {

// As the native half hands it across the bridge.
struct TrailerTimingReport {
  uint32_t stage = 0;        // TrailerTimingStage
  int64_t timestamp_us = 0;  // wall clock, µs since the Unix epoch
  uint64_t user_timestamp = 0;
  uint32_t frame_id = 0;
  bool operator==(const TrailerTimingReport&) const = default;
};
using TrailerTimingCallback = std::function<void(const TrailerTimingReport&)>;

// Sender: 0 the source hands the frame on, 1 the encoded frame entered the transformer, 2 it leaves for
// the packetizer. Receiver: 0 the trailer was handled, 1 the frame leaves towards decoding.
inline constexpr uint32_t kTrailerStage0 = 0;
inline constexpr uint32_t kTrailerStage1 = 1;
inline constexpr uint32_t kTrailerStage2 = 2;

class PacketTrailerTransformer : public lumeric::FrameTransformerInterface {
 public:
  enum Direction : uint32_t { kSend = 0, kReceive = 1 };
  static constexpr size_t kMaxStoredFrames = 300;

  static lumeric::scoped_refptr<PacketTrailerTransformer> Create(Direction direction);

  void Transform(std::unique_ptr<lumeric::TransformableFrameInterface> frame) override;
  void RegisterTransformedFrameCallback(lumeric::scoped_refptr<lumeric::TransformedFrameCallback> callback) override;
  void RegisterTransformedFrameSinkCallback(lumeric::scoped_refptr<lumeric::TransformedFrameCallback> callback,
                                            uint32_t ssrc) override;
  void UnregisterTransformedFrameCallback() override;
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override;

  Direction direction() const { return direction_; }
  // From the next frame on: on a sender whether trailers are written, on a receiver whether they are
  // taken out.
  void set_enabled(bool enabled) { enabled_.store(enabled); }
  bool enabled() const { return enabled_.load(); }

  // The metadata of a captured frame, under its capture time truncated to a whole millisecond (kept in
  // µs). At most 300 entries, the oldest evicted first; an overwritten entry keeps its place.
  void StoreFrameMetadata(int64_t capture_time_us, uint64_t user_timestamp, uint32_t frame_id,
                          std::span<const uint8_t> user_data);
  size_t stored_frames() const;

  // None turns the side's reports off.
  void SetPublishTimingObserver(std::shared_ptr<const TrailerTimingCallback> observer);
  void SetSubscribeTimingObserver(std::shared_ptr<const TrailerTimingCallback> observer);
  void ReportPublishTiming(uint32_t stage, uint64_t user_timestamp, uint32_t frame_id);
  void ReportSubscribeTiming(uint32_t stage, uint64_t user_timestamp, uint32_t frame_id);

 protected:
  explicit PacketTrailerTransformer(Direction direction) : direction_(direction) {}
  ~PacketTrailerTransformer() override = default;

 private:
  // One side's observer: set by the application, called by the frames' reports (`on` is read without
  // the lock first).
  struct Observer {
    velmora::runtime::BlockingMutex lock;
    std::atomic<bool> on{false};
    std::shared_ptr<const TrailerTimingCallback> callback VX_GUARDED_BY(lock);
  };
  void TransformSend(std::unique_ptr<lumeric::TransformableFrameInterface> frame);
  void TransformReceive(std::unique_ptr<lumeric::TransformableFrameInterface> frame);
  PacketTrailerMetadata LookupFrameMetadata(const lumeric::TransformableFrameInterface& frame);
  lumeric::scoped_refptr<lumeric::TransformedFrameCallback> Destination(uint32_t ssrc);
  static void Set(Observer& side, std::shared_ptr<const TrailerTimingCallback> observer);
  static void Report(Observer& side, uint32_t stage, uint64_t user_timestamp, uint32_t frame_id);

  const Direction direction_;
  std::atomic<bool> enabled_{true};

  // The library's (un)registrations, read by every frame.
  velmora::runtime::BlockingMutex callbacks_lock_;
  lumeric::scoped_refptr<lumeric::TransformedFrameCallback> callback_ VX_GUARDED_BY(callbacks_lock_);
  std::unordered_map<uint32_t, lumeric::scoped_refptr<lumeric::TransformedFrameCallback>> sink_callbacks_
      VX_GUARDED_BY(callbacks_lock_);

  // Stored by the capture side, looked up by the sent frames.
  mutable velmora::runtime::BlockingMutex metadata_lock_;
  std::unordered_map<int64_t, PacketTrailerMetadata> metadata_ VX_GUARDED_BY(metadata_lock_);
  std::deque<int64_t> metadata_keys_ VX_GUARDED_BY(metadata_lock_);

  Observer publish_;
  Observer subscribe_;
};

}  // namespace velmora_ffi
