/*
 * Moves encoded frames from the library's Transform call to the callback registered for their
 * SSRC, adding or removing the trailer on the way. On the sending side StoreFrameMetadata must
 * have run for a captured frame before its encoded form arrives, because TransformSend finds the
 * values by capture time; on the receiving side they come out of the frame itself. Timing reports
 * are made around these steps. A frame for which no callback is registered is dropped with a
 * warning.
 */
#include "webrtc/glue/packet_trailer_transformer.h"

#include "lumeric/base/environment.h"
#include "lumeric/base/logging.h"

namespace velmora_ffi {

lumeric::scoped_refptr<PacketTrailerTransformer> PacketTrailerTransformer::Create(Direction direction) {
  return lumeric::make_ref_counted<PacketTrailerTransformer>(direction);
}

void PacketTrailerTransformer::Transform(std::unique_ptr<lumeric::TransformableFrameInterface> frame) {
  // Read before the frame is moved away, because the warning at the end still needs them.
  const uint32_t ssrc = frame->GetSsrc();
  const uint32_t rtp_timestamp = frame->GetTimestamp();
  // A sender takes this path even when disabled: its timing reports go on and only the writing of
  // the trailer is skipped. A disabled receiver forwards the frame with any trailer still in it
  // and reports nothing.
  if (direction_ == kSend) {
    TransformSend(std::move(frame));
    return;
  }
  if (enabled()) {
    TransformReceive(std::move(frame));
    return;
  }
  if (auto destination = Destination(ssrc)) {
    destination->OnTransformedFrame(std::move(frame));
    return;
  }
  LUM_LOG(LS_WARNING) << "PacketTrailerTransformer::Transform (disabled) has no callback"
                      << " direction=" << "recv" << " ssrc=" << ssrc << " rtp_ts=" << rtp_timestamp;
}

void PacketTrailerTransformer::TransformSend(std::unique_ptr<lumeric::TransformableFrameInterface> frame) {
  const uint32_t rtp_timestamp = frame->GetTimestamp();
  const uint32_t ssrc = frame->GetSsrc();
  const bool av1 = IsAv1Frame(*frame);
  // Without a stored entry the values are zero and empty: AppendTrailer then returns the frame's
  // bytes unchanged, and the reports carry zeros.
  const PacketTrailerMetadata metadata = LookupFrameMetadata(*frame);
  ReportPublishTiming(kTrailerStage1, metadata.user_timestamp, metadata.frame_id);
  if (enabled()) {
    // The result owns its bytes, so it does not depend on the frame's buffer while SetData
    // replaces that.
    const std::vector<uint8_t> data = AppendTrailer(frame->GetData(), metadata, av1);
    frame->SetData(data);
  }
  if (auto destination = Destination(ssrc)) {
    // Reported before the hand-over, as the callback takes the frame; a dropped frame gets no such
    // report.
    ReportPublishTiming(kTrailerStage2, metadata.user_timestamp, metadata.frame_id);
    destination->OnTransformedFrame(std::move(frame));
    return;
  }
  LUM_LOG(LS_WARNING) << "PacketTrailerTransformer::TransformSend has no callback"
                      << " ssrc=" << ssrc << " rtp_ts=" << rtp_timestamp;
}

void PacketTrailerTransformer::TransformReceive(std::unique_ptr<lumeric::TransformableFrameInterface> frame) {
  const uint32_t ssrc = frame->GetSsrc();
  const uint32_t rtp_timestamp = frame->GetTimestamp();
  ExtractedTrailer extracted = ExtractTrailer(frame->GetData(), IsAv1Frame(*frame));
  PacketTrailerMetadata metadata;
  // The frame's data is replaced only when a trailer was found; otherwise it stays untouched and
  // the reports below carry zeros.
  if (extracted.metadata) {
    frame->SetData(extracted.payload);
    metadata = std::move(*extracted.metadata);
  }
  ReportSubscribeTiming(kTrailerStage0, metadata.user_timestamp, metadata.frame_id);
  if (auto destination = Destination(ssrc)) {
    ReportSubscribeTiming(kTrailerStage1, metadata.user_timestamp, metadata.frame_id);
    destination->OnTransformedFrame(std::move(frame));
    return;
  }
  LUM_LOG(LS_WARNING) << "PacketTrailerTransformer::TransformReceive has no callback"
                      << " ssrc=" << ssrc << " rtp_ts=" << rtp_timestamp;
}

PacketTrailerMetadata PacketTrailerTransformer::LookupFrameMetadata(const lumeric::TransformableFrameInterface& frame) {
  const std::optional<int64_t> capture_time = frame.CaptureTime();
  if (!capture_time) {
    LUM_LOG(LS_WARNING) << "PacketTrailerTransformer::TransformSend CaptureTime() not available"
                        << " ssrc=" << frame.GetSsrc() << " rtp_ts=" << frame.GetTimestamp();
    return {};
  }
  velmora::runtime::BlockingLock lock(metadata_lock_);
  // An exact match with keys that are whole milliseconds: a frame stored at 1234567 is found under
  // 1234000 only. The entry is copied and left in the store, so another encoded frame with the
  // same capture time finds it too.
  const auto it = metadata_.find(*capture_time);
  return it == metadata_.end() ? PacketTrailerMetadata{} : it->second;
}

lumeric::scoped_refptr<lumeric::TransformedFrameCallback> PacketTrailerTransformer::Destination(uint32_t ssrc) {
  velmora::runtime::BlockingLock lock(callbacks_lock_);
  const auto it = sink_callbacks_.find(ssrc);
  // A callback registered for the SSRC goes before the general one. The result is null when
  // neither is there.
  return it != sink_callbacks_.end() ? it->second : callback_;
}

void PacketTrailerTransformer::RegisterTransformedFrameCallback(
    lumeric::scoped_refptr<lumeric::TransformedFrameCallback> callback) {
  // Declared before the lock so that it is destroyed after it: if this was the last reference, the
  // old callback's destructor runs with the lock released. The other registration methods below
  // depend on the same order.
  lumeric::scoped_refptr<lumeric::TransformedFrameCallback> old;
  velmora::runtime::BlockingLock lock(callbacks_lock_);
  old = std::exchange(callback_, std::move(callback));
}

void PacketTrailerTransformer::RegisterTransformedFrameSinkCallback(
    lumeric::scoped_refptr<lumeric::TransformedFrameCallback> callback, uint32_t ssrc) {
  lumeric::scoped_refptr<lumeric::TransformedFrameCallback> old;
  velmora::runtime::BlockingLock lock(callbacks_lock_);
  // The subscript creates a null entry for a new SSRC, and `old` then stays null.
  old = std::exchange(sink_callbacks_[ssrc], std::move(callback));
}

void PacketTrailerTransformer::UnregisterTransformedFrameCallback() {
  lumeric::scoped_refptr<lumeric::TransformedFrameCallback> old;
  velmora::runtime::BlockingLock lock(callbacks_lock_);
  old = std::exchange(callback_, nullptr);
}

void PacketTrailerTransformer::UnregisterTransformedFrameSinkCallback(uint32_t ssrc) {
  lumeric::scoped_refptr<lumeric::TransformedFrameCallback> old;
  velmora::runtime::BlockingLock lock(callbacks_lock_);
  if (const auto it = sink_callbacks_.find(ssrc); it != sink_callbacks_.end()) {
    old = std::move(it->second);
    sink_callbacks_.erase(it);
  }
}

void PacketTrailerTransformer::StoreFrameMetadata(int64_t capture_time_us, uint64_t user_timestamp, uint32_t frame_id,
                                                  std::span<const uint8_t> user_data) {
  // Integer division drops the microseconds below a millisecond. Two frames captured within the
  // same millisecond share a key, and the later one replaces the earlier.
  const int64_t key = capture_time_us / 1000 * 1000;
  velmora::runtime::BlockingLock lock(metadata_lock_);
  // Room is made before the insertion: with 300 entries the oldest goes, and a new key brings the
  // count from 299 back to 300.
  while (metadata_.size() >= kMaxStoredFrames && !metadata_keys_.empty()) {
    metadata_.erase(metadata_keys_.front());
    metadata_keys_.pop_front();
  }
  // The queue holds each key of the map once, in order of first insertion. Queuing a key again on
  // overwrite would let its older copy evict the fresh entry.
  if (!metadata_.count(key)) metadata_keys_.push_back(key);
  metadata_[key] = PacketTrailerMetadata{user_timestamp, frame_id, {user_data.begin(), user_data.end()}};
}

size_t PacketTrailerTransformer::stored_frames() const {
  velmora::runtime::BlockingLock lock(metadata_lock_);
  return metadata_.size();
}

void PacketTrailerTransformer::Set(Observer& side, std::shared_ptr<const TrailerTimingCallback> observer) {
  // Outlives the inner block, so an observer released here for the last time is destroyed outside
  // the lock.
  std::shared_ptr<const TrailerTimingCallback> old;
  {
    velmora::runtime::BlockingLock lock(side.lock);
    // Copied rather than moved, because the next line still tests `observer`. Pointer and flag
    // change under the same lock, so concurrent setters cannot leave them out of step.
    old = std::exchange(side.callback, observer);
    side.on.store(observer != nullptr);
  }
}

void PacketTrailerTransformer::Report(Observer& side, uint32_t stage, uint64_t user_timestamp, uint32_t frame_id) {
  // Spares frames the lock while nobody observes. The flag may be outdated by the time the lock is
  // taken, hence the second test of the pointer below.
  if (!side.on.load()) return;
  std::shared_ptr<const TrailerTimingCallback> observer;
  {
    velmora::runtime::BlockingLock lock(side.lock);
    observer = side.callback;
  }
  // Runs on the reporting thread with no lock held, so the observer may replace itself. A report
  // that has already taken its reference can still arrive after Set has returned. An empty
  // std::function is skipped, since calling it would throw.
  if (observer && *observer) (*observer)({stage, lumeric::SystemTimeMicros(), user_timestamp, frame_id});
}

void PacketTrailerTransformer::SetPublishTimingObserver(std::shared_ptr<const TrailerTimingCallback> observer) {
  Set(publish_, std::move(observer));
}
void PacketTrailerTransformer::SetSubscribeTimingObserver(std::shared_ptr<const TrailerTimingCallback> observer) {
  Set(subscribe_, std::move(observer));
}
void PacketTrailerTransformer::ReportPublishTiming(uint32_t stage, uint64_t user_timestamp, uint32_t frame_id) {
  Report(publish_, stage, user_timestamp, frame_id);
}
void PacketTrailerTransformer::ReportSubscribeTiming(uint32_t stage, uint64_t user_timestamp, uint32_t frame_id) {
  Report(subscribe_, stage, user_timestamp, frame_id);
}

}  // namespace velmora_ffi
