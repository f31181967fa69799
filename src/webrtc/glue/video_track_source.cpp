/*
 * Feeds the binding's captured frames to lumeric as a video track source. A Feeder sink passes
 * each frame to VideoTrackSource, which wraps the pixels as a lumeric buffer and calls
 * InternalSource; that one aligns the time, stores metadata, adapts the size and calls OnFrame.
 * InternalSource holds one mutex for the whole of a capture, so captures run one at a time, and
 * the resolution and the handler do not change from outside halfway through a frame.
 */
#include "webrtc/glue/video_track_source.h"

#include "lumeric/base/environment.h"
#include "lumeric/media/video_frame.h"
#include "lumeric/media/video_frame_buffer.h"
#include "lumeric/media/video_source.h"
#include "webrtc/glue/media_stream.h"
#include "webrtc/glue/peer_connection_factory.h"
#include "webrtc/glue/runtime.h"

namespace velmora_ffi {
namespace {

// The binding's pixels seen as lumeric's I420 buffer: a reference, never a copy.
class SharedI420 : public lumeric::I420BufferInterface {
 public:
  explicit SharedI420(std::shared_ptr<const velmora::I420Storage> storage) : storage_(std::move(storage)) {}
  int width() const override { return storage_->width(); }
  int height() const override { return storage_->height(); }
  const uint8_t* DataY() const override { return storage_->data_y(); }
  const uint8_t* DataU() const override { return storage_->data_u(); }
  const uint8_t* DataV() const override { return storage_->data_v(); }
  int StrideY() const override { return storage_->stride_y(); }
  int StrideU() const override { return storage_->stride_u(); }
  int StrideV() const override { return storage_->stride_v(); }

 private:
  // Shared ownership keeps the pixels alive while lumeric still holds the buffer after the capture
  // call has returned.
  std::shared_ptr<const velmora::I420Storage> storage_;
};

class Feeder : public velmora::VideoSink {
 public:
  explicit Feeder(std::shared_ptr<VideoTrackSource> source) : source_(std::move(source)) {}
  // Frames on this path carry no metadata: the default record has present false. The result,
  // whether the frame was dropped, is ignored.
  void on_frame(const velmora::NativeVideoFrame& frame) override { source_->on_captured_frame(frame); }

 private:
  std::shared_ptr<VideoTrackSource> source_;
};

}  // namespace

class VideoTrackSource::InternalSource : public lumeric::AdaptedVideoTrackSource {
 public:
  InternalSource(velmora::VideoResolution resolution, bool is_screencast)
      : lumeric::AdaptedVideoTrackSource(4), resolution_(resolution), is_screencast_(is_screencast) {}

  SourceState state() const override { return kLive; }
  bool remote() const override { return false; }
  bool is_screencast() const override { return is_screencast_; }
  std::optional<bool> needs_denoising() const override { return false; }
  void RequestRefreshFrame() override {}

  velmora::VideoResolution resolution() const {
    std::lock_guard lock(mutex_);
    return resolution_;
  }

  void set_handler(std::shared_ptr<PacketTrailerHandler> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);  // the previous one is released here, under the lock
  }

  bool on_captured_frame(const lumeric::VideoFrame& frame, const FrameMetadataRecord& metadata) {
    // Held through OnFrame and the handler calls, and std::mutex is not recursive, so neither a
    // sink nor the handler may call back into resolution, set_handler or on_captured_frame on this
    // thread.
    std::lock_guard lock(mutex_);
    // Capture times of the wall clock move into the monotonic domain lumeric's pipeline uses.
    const int64_t aligned = aligner_.TranslateTimestamp(frame.timestamp_us(), lumeric::TimeMicros());
    // Stored before the adaptation decides, so a dropped frame's metadata is kept too.
    if (metadata.present && handler_) {
      // The key is the aligned time, the same value the outgoing frame carries, not the original
      // capture time.
      handler_->StoreFrameMetadata(aligned, metadata.user_timestamp, metadata.frame_id, metadata.user_data);
    }
    lumeric::scoped_refptr<lumeric::VideoFrameBuffer> buffer = frame.video_frame_buffer();
    // Zero in either field means the size is not known yet. A source made as 0 by 0 takes 1280 by
    // 720 from a first frame of that size and keeps it; later sizes and the adaptation do not
    // change it.
    if (resolution_.width == 0 || resolution_.height == 0) {
      resolution_ = {static_cast<uint32_t>(buffer->width()), static_cast<uint32_t>(buffer->height())};
    }
    const lumeric::VideoRotation rotation = frame.rotation();
    if (buffer->type() == lumeric::VideoFrameBuffer::Type::kNative) {
      // A pre-encoded frame is never adapted, cropped, scaled or converted.
      report_capture(metadata);
      OnFrame(lumeric::VideoFrame::Builder().set_video_frame_buffer(buffer).set_rotation(rotation).set_timestamp_us(aligned).build());
      return true;
    }
    int out_width, out_height, crop_width, crop_height, crop_x, crop_y;
    if (!AdaptFrame(buffer->width(), buffer->height(), aligned, &out_width, &out_height, &crop_width, &crop_height,
                    &crop_x, &crop_y)) {
      return false;
    }
    if (out_width != buffer->width() || out_height != buffer->height()) {
      buffer = buffer->CropAndScale(crop_x, crop_y, crop_width, crop_height, out_width, out_height);
      if (!buffer) return false;
    }
    // Only the pixel format changes here; the rotation is still passed on with the frame.
    if (apply_rotation() && rotation != lumeric::kVideoRotation_0) buffer = buffer->ToI420();
    // Placed after the steps that can reject the frame, so a reported capture goes on to OnFrame.
    report_capture(metadata);
    OnFrame(lumeric::VideoFrame::Builder().set_video_frame_buffer(buffer).set_rotation(rotation).set_timestamp_us(aligned).build());
    return true;
  }

 private:
  // Under the lock.
  void report_capture(const FrameMetadataRecord& metadata) {
    if (handler_) {
      // A frame without metadata is reported too, with 0 for both values.
      handler_->ReportPublishTiming(0, metadata.present ? metadata.user_timestamp : 0,
                                    metadata.present ? metadata.frame_id : 0);
    }
  }

  mutable std::mutex mutex_;
  lumeric::TimestampAligner aligner_;
  std::shared_ptr<PacketTrailerHandler> handler_;
  velmora::VideoResolution resolution_;
  const bool is_screencast_;
};

VideoTrackSource::VideoTrackSource(velmora::VideoResolution resolution, bool is_screencast)
    : source_(lumeric::make_ref_counted<InternalSource>(resolution, is_screencast)) {}

VideoTrackSource::~VideoTrackSource() = default;

velmora::VideoResolution VideoTrackSource::video_resolution() const { return source_->resolution(); }

bool VideoTrackSource::on_captured_frame(const velmora::NativeVideoFrame& frame, const FrameMetadataRecord& metadata) {
  // The number is carried over as it is, so the binding's rotation values must equal lumeric's.
  const auto rotation = static_cast<lumeric::VideoRotation>(static_cast<int>(frame.rotation));
  // frame.buffer must not be null, since SharedI420 uses it without a test.
  return source_->on_captured_frame(lumeric::VideoFrame::Builder()
                                        .set_video_frame_buffer(lumeric::make_ref_counted<SharedI420>(frame.buffer))
                                        .set_rotation(rotation)
                                        .set_timestamp_us(frame.timestamp_us)
                                        .build(),
                                    metadata);
}

bool VideoTrackSource::on_captured_frame(const lumeric::VideoFrame& frame, const FrameMetadataRecord& metadata) {
  return source_->on_captured_frame(frame, metadata);
}

void VideoTrackSource::set_packet_trailer_handler(std::shared_ptr<PacketTrailerHandler> handler) {
  source_->set_handler(std::move(handler));
}

// A native track holding this reference can outlive the VideoTrackSource object.
lumeric::scoped_refptr<lumeric::VideoTrackSourceInterface> VideoTrackSource::native() const { return source_; }

std::shared_ptr<VideoTrackSource> attach_video_track_source(const std::shared_ptr<velmora::NativeVideoSource>& source) {
  // Resolution and screencast flag are read once; later changes in source do not reach the glue.
  auto glue = std::make_shared<VideoTrackSource>(source->resolution(), source->is_screencast());
  // The Feeder owns the glue, but the glue keeps no reference to source, so no ownership cycle
  // arises.
  source->add_sink(std::make_shared<Feeder>(glue));
  return glue;
}

std::shared_ptr<VideoTrack> PeerConnectionFactory::create_video_track(std::string_view label,
                                                                      std::shared_ptr<VideoTrackSource> source) {
  if (!peer_factory_) throw_unavailable();
  auto native = peer_factory_->CreateVideoTrack(source->native(), std::string(label));
  // The cast gives null if the runtime's track for this native object is not a VideoTrack.
  return std::dynamic_pointer_cast<VideoTrack>(rtc_runtime_->get_or_create_track(native));
}

}  // namespace velmora_ffi
