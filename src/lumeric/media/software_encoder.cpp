/*
 * Drives a library encoder through a fixed sequence that derived classes fill in. InitEncode
 * checks the settings, resets the counters and calls Open; Encode checks the frame, decides on a
 * key frame, calls EncodePicture and wraps the bytes with the frame's times and rotation for the
 * callback. The presentation time and the place in the temporal pattern carry over from one
 * picture to the next.
 */
#include "lumeric/media/software_encoder.h"

#include <algorithm>

#include "lumeric/api/video/temporal_layers.h"

namespace lumeric {

int SoftwareEncoder::InitEncode(const VideoCodec* codec, const Settings& settings) {
  if (!codec || codec->codec_type != type_ || codec->width < 1 || codec->height < 1 || codec->max_framerate < 1)
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  if (codec->scalability_mode && !SupportsMode(*codec->scalability_mode)) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  const int temporal = codec->scalability_mode ? ScalabilityModeToNumTemporalLayers(*codec->scalability_mode) : 1;
  // The checks come first, so refused settings leave a running encoder as it was. The fields below
  // are set before Open, which can read them through codec() and num_temporal_layers().
  Release();
  codec_ = *codec;
  first_frame_ = true;
  pts_ = 0;
  num_temporal_layers_ = temporal;
  pattern_index_ = 0;
  return Open(settings);
}

int SoftwareEncoder::RegisterEncodeCompleteCallback(EncodedImageCallback* callback) {
  callback_ = callback;
  return WEBRTC_VIDEO_CODEC_OK;
}

int SoftwareEncoder::Encode(const VideoFrame& frame, const std::vector<VideoFrameType>* frame_types) {
  if (!IsOpen() || !callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  scoped_refptr<I420BufferInterface> i420 =
      frame.video_frame_buffer() ? frame.video_frame_buffer()->ToI420() : nullptr;
  if (!i420 || i420->width() != codec_.width || i420->height() != codec_.height)
    return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  const bool force_key = first_frame_ || KeyFrameRequested(frame_types);
  first_frame_ = false;
  // A forced key frame starts the temporal pattern again.
  if (force_key) pattern_index_ = 0;
  // In 90 kHz ticks: 30 frames a second give 3000.
  const int duration = 90000 / std::max(1, codec_.max_framerate);
  std::vector<uint8_t> bytes;
  bool key = false;
  const int result = EncodePicture(*i420, pts_, duration, force_key, &bytes, &key);
  // Moves on even when the picture failed or was dropped, so presentation time keeps its pace.
  pts_ += duration;
  if (result != WEBRTC_VIDEO_CODEC_OK) return result;
  if (bytes.empty()) return WEBRTC_VIDEO_CODEC_OK;  // nothing was referenced or updated: the place stays

  EncodedImage image;
  image.encoded_width = codec_.width;
  image.encoded_height = codec_.height;
  image.rtp_timestamp = frame.rtp_timestamp();
  image.ntp_time_ms = frame.ntp_time_ms();
  image.capture_time_ms = frame.render_time_ms();
  image.rotation = frame.rotation();
  // Goes by what the encoder made, not by what was asked.
  image.frame_type = key ? VideoFrameType::kVideoFrameKey : VideoFrameType::kVideoFrameDelta;
  image.content_type = codec_.mode == VideoCodecMode::kScreensharing ? VideoContentType::kScreenshare
                                                                     : VideoContentType::kUnspecified;
  image.data = EncodedImageBuffer::Create(std::move(bytes));
  CodecSpecificInfo info;
  info.codec_type = type_;
  info.temporal.num_layers = num_temporal_layers_;
  info.temporal.index_in_pattern = pattern_index_;
  // Called before the place moves on, so pattern_index() still gives this picture's.
  FillCodecSpecific(key, &info);
  pattern_index_ = (pattern_index_ + 1) % TemporalPatternLength(num_temporal_layers_);
  return callback_->OnEncodedImage(image, &info).error == EncodedImageCallback::Result::OK ? WEBRTC_VIDEO_CODEC_OK
                                                                                          : WEBRTC_VIDEO_CODEC_ERROR;
}

}  // namespace lumeric
