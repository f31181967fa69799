/*
 * Gives encoders their shared steps around a library call: seeing whether a key frame is wanted,
 * getting I420 pixels, wrapping the output and handing it to the callback.
 */
#include "lumeric/media/video_encoder.h"

#include <algorithm>

namespace lumeric {

// One key entry anywhere in the list is enough; a null or empty list asks for nothing.
bool KeyFrameRequested(const std::vector<VideoFrameType>* frame_types) {
  return frame_types && std::find(frame_types->begin(), frame_types->end(), VideoFrameType::kVideoFrameKey) !=
                            frame_types->end();
}

scoped_refptr<I420BufferInterface> PixelsToEncode(const VideoFrame& frame, const VideoCodec& codec) {
  scoped_refptr<I420BufferInterface> i420 = frame.video_frame_buffer() ? frame.video_frame_buffer()->ToI420() : nullptr;
  // Nothing is scaled here: a frame of another size than the codec's is refused with null, as is
  // one without a buffer.
  if (!i420 || i420->width() != codec.width || i420->height() != codec.height) return nullptr;
  return i420;
}

// The size comes from the codec settings, the times and rotation from the frame; bytes is moved on
// into the image's buffer.
EncodedImage MakeEncodedImage(const VideoFrame& frame, const VideoCodec& codec, bool key, std::vector<uint8_t> bytes) {
  EncodedImage image;
  image.encoded_width = codec.width;
  image.encoded_height = codec.height;
  image.rtp_timestamp = frame.rtp_timestamp();
  image.ntp_time_ms = frame.ntp_time_ms();
  image.capture_time_ms = frame.render_time_ms();
  image.rotation = frame.rotation();
  image.frame_type = key ? VideoFrameType::kVideoFrameKey : VideoFrameType::kVideoFrameDelta;
  image.content_type = codec.mode == VideoCodecMode::kScreensharing ? VideoContentType::kScreenshare
                                                                    : VideoContentType::kUnspecified;
  image.data = EncodedImageBuffer::Create(std::move(bytes));
  return image;
}

// A result other than OK becomes the one general error code.
int Deliver(EncodedImageCallback& callback, const EncodedImage& image, const CodecSpecificInfo& info) {
  return callback.OnEncodedImage(image, &info).error == EncodedImageCallback::Result::OK ? WEBRTC_VIDEO_CODEC_OK
                                                                                        : WEBRTC_VIDEO_CODEC_ERROR;
}

}  // namespace lumeric
