/*
 * Encodes nothing: each encoder notes its calls in the factory's `EncoderLog` and answers a frame
 * with filler bytes behind an H.264 start code. The factory hands every encoder a pointer to that
 * one log, so it must outlive them. The log's mutex guards what tests and encoders share, while
 * the image goes to the registered callback inside `Encode` itself.
 */
#include "send_fakes.h"

namespace lumeric::testing {
namespace {

class FakeEncoder : public VideoEncoder {
 public:
  FakeEncoder(EncoderLog* log, bool fail_init) : log_(log), fail_init_(fail_init) {}
  // The attempt is logged even when it is set to fail.
  int InitEncode(const VideoCodec* codec, const Settings&) override {
    std::lock_guard lock(log_->mutex);
    log_->inits.push_back(*codec);
    codec_ = *codec;
    first_ = true;
    return fail_init_ ? WEBRTC_VIDEO_CODEC_ERROR : WEBRTC_VIDEO_CODEC_OK;
  }
  int RegisterEncodeCompleteCallback(EncodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int Release() override { return WEBRTC_VIDEO_CODEC_OK; }
  int Encode(const VideoFrame& frame, const std::vector<VideoFrameType>* types) override {
    size_t size;
    {
      // The lock ends before the callback runs: code reached from there may take the same
      // non-recursive mutex, for instance through `SetRates`.
      std::lock_guard lock(log_->mutex);
      log_->frame_types.push_back(types ? *types : std::vector<VideoFrameType>{});
      log_->buffers.push_back(frame.video_frame_buffer());
      size = log_->image_size;
    }
    EncodedImage image;
    image.encoded_width = frame.width();
    image.encoded_height = frame.height();
    image.rtp_timestamp = frame.rtp_timestamp();
    image.capture_time_ms = frame.render_time_ms();
    // The first image after `InitEncode` is a key frame whether or not one was asked for.
    image.frame_type = first_ || KeyFrameRequested(types) ? VideoFrameType::kVideoFrameKey : VideoFrameType::kVideoFrameDelta;
    first_ = false;
    std::vector<uint8_t> bytes = {0, 0, 0, 1, 0x65};
    // At least 6 bytes, so an image size of 0 still leaves one byte after the NAL header.
    bytes.resize(std::max<size_t>(size, 6), 0x42);
    image.data = EncodedImageBuffer::Create(std::move(bytes));
    CodecSpecificInfo info;
    info.codec_type = VideoCodecType::kH264;
    if (callback_) callback_->OnEncodedImage(image, &info);
    return WEBRTC_VIDEO_CODEC_OK;
  }
  void SetRates(const RateControlParameters& rates) override {
    std::lock_guard lock(log_->mutex);
    log_->rates.push_back(rates);
  }
  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = "fake";
    std::lock_guard lock(log_->mutex);
    info.supports_native_handle = log_->supports_native;
    return info;
  }

 private:
  EncoderLog* log_;
  const bool fail_init_;
  VideoCodec codec_;
  EncodedImageCallback* callback_ = nullptr;
  bool first_ = true;
};

}  // namespace

std::unique_ptr<VideoEncoder> FakeEncoderFactory::Create(const Environment&, const SdpVideoFormat& format) {
  std::lock_guard lock(log.mutex);
  log.created.push_back(format);
  auto it = format.parameters.find("init");
  return std::make_unique<FakeEncoder>(&log, it != format.parameters.end() && it->second == "fail");
}

}  // namespace lumeric::testing
