/*
 * Builds the frame buffer for already encoded video and carries the encoder's wishes back to the
 * frame's producer. The encoded bytes and frame details are fixed at construction; feedback
 * travels through two shared objects, a flag and a rate record, that can outlive the frame. Either
 * may be null, and the matching call then does nothing.
 */
#include "webrtc/glue/encoded_video_frame_buffer.h"

namespace velmora::webrtc {

lumeric::scoped_refptr<EncodedVideoFrameBuffer> EncodedVideoFrameBuffer::Create(
    int width, int height, EncodedVideoCodec codec, EncodedFrameType frame_type,
    lumeric::scoped_refptr<lumeric::EncodedImageBuffer> data, std::shared_ptr<std::atomic<bool>> key_frame_request,
    std::shared_ptr<EncoderRateFeedback> rate_feedback) {
  return lumeric::make_ref_counted<EncodedVideoFrameBuffer>(width, height, codec, frame_type, std::move(data),
                                                            std::move(key_frame_request), std::move(rate_feedback));
}

EncodedVideoFrameBuffer::EncodedVideoFrameBuffer(int width, int height, EncodedVideoCodec codec,
                                                 EncodedFrameType frame_type,
                                                 lumeric::scoped_refptr<lumeric::EncodedImageBuffer> data,
                                                 std::shared_ptr<std::atomic<bool>> key_frame_request,
                                                 std::shared_ptr<EncoderRateFeedback> rate_feedback)
    : width_(width),
      height_(height),
      codec_(codec),
      frame_type_(frame_type),
      data_(std::move(data)),
      key_frame_request_(std::move(key_frame_request)),
      rate_feedback_(std::move(rate_feedback)) {}

void EncodedVideoFrameBuffer::request_key_frame() {
  // Setting the flag again before it is cleared changes nothing, so repeated requests merge into
  // one.
  if (key_frame_request_) key_frame_request_->store(true);
}

void EncodedVideoFrameBuffer::report_rates(uint64_t bitrate_bps, double framerate_fps) {
  if (!rate_feedback_) return;
  // One lock spans all three writes, so a reader holding it never sees a bitrate from one report
  // with the framerate of another. Each report overwrites the last, and `rates_present` tells a
  // reported zero from no report yet.
  velmora::runtime::BlockingLock lock(rate_feedback_->lock);
  rate_feedback_->bitrate_bps = bitrate_bps;
  rate_feedback_->framerate_fps = framerate_fps;
  rate_feedback_->rates_present = true;
}

}  // namespace velmora::webrtc
