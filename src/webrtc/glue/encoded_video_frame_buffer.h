// A frame that arrives already encoded: a native frame buffer carrying the encoded bytes through the
// video source and the frame pipeline to the pass-through encoder, with the two channels back to its
// producer: the key-frame request flag and the encoder's rates.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "lumeric/api/video/video_encoder.h"
#include "lumeric/api/video/video_frame_buffer.h"
#include "runtime/thread_safety.h"

namespace velmora::webrtc {

enum class EncodedVideoCodec : uint32_t { H264 = 0, H265 = 1, VP8 = 2, VP9 = 3, AV1 = 4 };
enum class EncodedFrameType : uint32_t { Key = 0, Delta = 1 };

// The rates the encoder was last given, for the producer to follow: written by the encoder's frames,
// read by the producer.
struct EncoderRateFeedback {
  velmora::runtime::BlockingMutex lock;
  bool rates_present VX_GUARDED_BY(lock) = false;
  uint64_t bitrate_bps VX_GUARDED_BY(lock) = 0;
  double framerate_fps VX_GUARDED_BY(lock) = 0;
};

class EncodedVideoFrameBuffer : public lumeric::VideoFrameBuffer {
 public:
  // The flag and the rate record are shared with the producer; either may be absent.
  static lumeric::scoped_refptr<EncodedVideoFrameBuffer> Create(
      int width, int height, EncodedVideoCodec codec, EncodedFrameType frame_type,
      lumeric::scoped_refptr<lumeric::EncodedImageBuffer> data,
      std::shared_ptr<std::atomic<bool>> key_frame_request = nullptr,
      std::shared_ptr<EncoderRateFeedback> rate_feedback = nullptr);

  Type type() const override { return Type::kNative; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  // Encoded pixels cannot be viewed or scaled.
  lumeric::scoped_refptr<lumeric::I420BufferInterface> ToI420() override { return nullptr; }
  lumeric::scoped_refptr<lumeric::VideoFrameBuffer> CropAndScale(int, int, int, int, int, int) override {
    return nullptr;
  }

  EncodedVideoCodec codec() const { return codec_; }
  EncodedFrameType frame_type() const { return frame_type_; }
  const lumeric::scoped_refptr<lumeric::EncodedImageBuffer>& data() const { return data_; }

  // The producer is to send a key frame next.
  void request_key_frame();
  void report_rates(uint64_t bitrate_bps, double framerate_fps);

 protected:
  EncodedVideoFrameBuffer(int width, int height, EncodedVideoCodec codec, EncodedFrameType frame_type,
                          lumeric::scoped_refptr<lumeric::EncodedImageBuffer> data,
                          std::shared_ptr<std::atomic<bool>> key_frame_request,
                          std::shared_ptr<EncoderRateFeedback> rate_feedback);

 private:
  const int width_;
  const int height_;
  const EncodedVideoCodec codec_;
  const EncodedFrameType frame_type_;
  const lumeric::scoped_refptr<lumeric::EncodedImageBuffer> data_;
  const std::shared_ptr<std::atomic<bool>> key_frame_request_;
  const std::shared_ptr<EncoderRateFeedback> rate_feedback_;
};

}  // namespace velmora::webrtc
