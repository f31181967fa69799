// libavcodec H.264, libvpx VP8/VP9 and dav1d AV1 behind the decoder interface.
#include <chrono>
#include <cstring>

extern "C" {
#include <dav1d/dav1d.h>
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}
#include <libyuv.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include "lumeric/base/logging.h"
#include "lumeric/api/video/software_decoder_factory.h"

namespace lumeric {
namespace {

// An I420 copy of three planes, or null when the size is not one a buffer can have.
scoped_refptr<I420Buffer> CopyPlanes(int width, int height, const uint8_t* y, int stride_y, const uint8_t* u,
                                     int stride_u, const uint8_t* v, int stride_v) {
  // A refused size gives null, which Deliver drops without calling back.
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return nullptr;
  auto buffer = I420Buffer::Create(width, height);
  // Copying frees the picture from the decoder's own memory, so callers can unref or reuse theirs
  // as soon as this returns.
  libyuv::I420Copy(y, stride_y, u, stride_u, v, stride_v, buffer->MutableDataY(), buffer->StrideY(),
                   buffer->MutableDataU(), buffer->StrideU(), buffer->MutableDataV(), buffer->StrideV(), width,
                   height);
  return buffer;
}

// The frame handed to the callback carries the encoded image's timestamps.
class DecoderBase : public VideoDecoder {
 public:
  int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) override {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  DecoderInfo GetDecoderInfo() const override { return {ImplementationName(), false}; }

 protected:
  // The callback runs inside the decoder's Decode call. Without a callback or a buffer the picture
  // is dropped and Decode is not told.
  void Deliver(scoped_refptr<I420Buffer> buffer, const EncodedImage& image, int64_t render_time_ms,
               std::chrono::steady_clock::time_point started) {
    if (!callback_ || !buffer) return;
    VideoFrame frame = VideoFrame::Builder()
                           .set_video_frame_buffer(std::move(buffer))
                           .set_timestamp_us(render_time_ms * 1000)
                           .set_rtp_timestamp(image.rtp_timestamp)
                           .set_ntp_time_ms(image.ntp_time_ms)
                           .set_rotation(image.rotation)
                           .build();
    // Counts from the start of Decode, so the plane copy is included; the cast truncates, so 2.9
    // ms is reported as 2.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    callback_->Decoded(frame, static_cast<int32_t>(ms.count()), std::nullopt);
  }
  DecodedImageCallback* callback_ = nullptr;
};

// Feeds one packet at a time to libavcodec and takes out the pictures that are ready. Configure
// allocates the context, frame and packet that each Decode reuses, and Release frees them.
class H264Decoder final : public DecoderBase {
 public:
  ~H264Decoder() override { Release(); }
  bool Configure(const Settings& settings) override {
    Release();
    (void)settings;  // one thread whatever the core count: frames come out as they go in
    // The level is global to libavutil, so this quiets other users of the library in the process
    // as well.
    av_log_set_level(AV_LOG_QUIET);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return false;
    context_ = avcodec_alloc_context3(codec);
    if (!context_) return false;
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(context_, codec, nullptr) < 0) {
      Release();
      return false;
    }
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    return frame_ && packet_;
  }
  int32_t Decode(const EncodedImage& image, int64_t render_time_ms) override {
    if (!context_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    if (!image.data || image.size() == 0) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    const auto started = std::chrono::steady_clock::now();
    // libavcodec reads up to AV_INPUT_BUFFER_PADDING_SIZE bytes past the end.
    padded_.assign(image.data->data(), image.data->data() + image.size());
    // The padding is zeroed and stays out of the packet's size: a 100-byte image makes a longer
    // buffer but still a 100-byte packet.
    padded_.resize(image.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    // The packet has no reference-counted buffer of its own, so libavcodec copies what it needs to
    // keep and padded_ can be overwritten by the next call.
    packet_->data = padded_.data();
    packet_->size = static_cast<int>(image.size());
    if (avcodec_send_packet(context_, packet_) < 0) return WEBRTC_VIDEO_CODEC_ERROR;
    bool got = false;
    // Takes out all that is ready; a nonzero result, whether no more output or an error, ends the
    // loop.
    while (avcodec_receive_frame(context_, frame_) == 0) {
      // YUVJ420P has the same plane layout, only with full-range samples, so one copy serves both.
      // Other formats are skipped.
      if (frame_->format == AV_PIX_FMT_YUV420P || frame_->format == AV_PIX_FMT_YUVJ420P) {
        Deliver(CopyPlanes(frame_->width, frame_->height, frame_->data[0], frame_->linesize[0], frame_->data[1],
                           frame_->linesize[1], frame_->data[2], frame_->linesize[2]),
                image, render_time_ms, started);
        got = true;
      }
      av_frame_unref(frame_);
    }
    // A frame that left no picture (its references were missing, or a format we do not convert).
    if (!got && context_->frame_number == 0) return WEBRTC_VIDEO_CODEC_ERROR;
    // Also the result for a packet without a picture, once the context has put out a frame since
    // it was opened.
    return WEBRTC_VIDEO_CODEC_OK;
  }
  // The free functions null the pointers they are given, so this can run again, and a null
  // context_ makes Decode report that it is uninitialized.
  int32_t Release() override {
    if (packet_) av_packet_free(&packet_);
    if (frame_) av_frame_free(&frame_);
    if (context_) avcodec_free_context(&context_);
    return WEBRTC_VIDEO_CODEC_OK;
  }
  const char* ImplementationName() const override { return "FFmpeg"; }

 private:
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  // Kept as a member so its storage can be reused from frame to frame.
  std::vector<uint8_t> padded_;
};

// Runs libvpx for VP8 or VP9, chosen once by the constructor flag. open_ tells whether codec_
// holds an initialized context, which both Decode and Release go by.
class VpxDecoder final : public DecoderBase {
 public:
  explicit VpxDecoder(bool vp9) : vp9_(vp9) {}
  ~VpxDecoder() override { Release(); }
  bool Configure(const Settings& settings) override {
    Release();
    vpx_codec_dec_cfg_t cfg{};
    // VP9 takes the core count held to 1 to 4: 8 cores give 4 threads and 0 gives 1.
    cfg.threads = vp9_ ? static_cast<unsigned>(std::max(1, std::min(settings.number_of_cores(), 4))) : 1;
    if (vpx_codec_dec_init(&codec_, vp9_ ? vpx_codec_vp9_dx() : vpx_codec_vp8_dx(), &cfg, 0) != VPX_CODEC_OK)
      return false;
    open_ = true;
    return true;
  }
  int32_t Decode(const EncodedImage& image, int64_t render_time_ms) override {
    if (!open_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    if (!image.data || image.size() == 0) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    const auto started = std::chrono::steady_clock::now();
    if (vpx_codec_decode(&codec_, image.data->data(), static_cast<unsigned>(image.size()), nullptr, 0) !=
        VPX_CODEC_OK)
      return WEBRTC_VIDEO_CODEC_ERROR;
    // A superframe of spatial layers shows its top layer: the last picture out.
    vpx_codec_iter_t iter = nullptr;
    // The images belong to the codec and last until the next decode call, so the last one can be
    // copied after the loop.
    vpx_image_t* last = nullptr;
    while (vpx_image_t* img = vpx_codec_get_frame(&codec_, &iter)) last = img;
    // Another format, or no picture at all, still returns OK and calls nobody back.
    if (last && last->fmt == VPX_IMG_FMT_I420) {
      Deliver(CopyPlanes(static_cast<int>(last->d_w), static_cast<int>(last->d_h), last->planes[0], last->stride[0],
                         last->planes[1], last->stride[1], last->planes[2], last->stride[2]),
              image, render_time_ms, started);
    }
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Release() override {
    // Only an initialized context may be destroyed, and clearing open_ keeps a repeated Release
    // from doing it twice.
    if (open_) vpx_codec_destroy(&codec_);
    open_ = false;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  const char* ImplementationName() const override { return "libvpx"; }

 private:
  const bool vp9_;
  vpx_codec_ctx_t codec_{};
  bool open_ = false;
};

// Sends each image to dav1d and asks for one picture straight after; the settings in Configure are
// what make that one-in, one-out exchange fit.
class Dav1dDecoder final : public DecoderBase {
 public:
  ~Dav1dDecoder() override { Release(); }
  bool Configure(const Settings& settings) override {
    Release();
    (void)settings;
    Dav1dSettings s;
    dav1d_default_settings(&s);
    s.n_threads = 1;
    s.max_frame_delay = 1;  // a picture for every frame, at once
    s.all_layers = 0;       // only the highest spatial layer is output
    s.logger.callback = nullptr;
    return dav1d_open(&context_, &s) == 0;
  }
  int32_t Decode(const EncodedImage& image, int64_t render_time_ms) override {
    if (!context_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    if (!image.data || image.size() == 0) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    const auto started = std::chrono::steady_clock::now();
    Dav1dData data{};
    // dav1d allocates and owns this buffer, so the bytes are copied in and the encoded image need
    // not outlive the call.
    uint8_t* bytes = dav1d_data_create(&data, image.size());
    if (!bytes) return WEBRTC_VIDEO_CODEC_ERROR;
    std::memcpy(bytes, image.data->data(), image.size());
    int rc = dav1d_send_data(context_, &data);
    // EAGAIN means the decoder wants its output taken first, which the code goes on to do.
    if (rc < 0 && rc != DAV1D_ERR(EAGAIN)) {
      dav1d_data_unref(&data);
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    dav1d_data_unref(&data);  // what was not taken (there is none with a frame delay of one)
    Dav1dPicture picture{};
    rc = dav1d_get_picture(context_, &picture);
    // No picture is ready, which is not a failure: the data may hold nothing to show.
    if (rc == DAV1D_ERR(EAGAIN)) return WEBRTC_VIDEO_CODEC_OK;
    if (rc < 0) return WEBRTC_VIDEO_CODEC_ERROR;
    if (picture.p.layout == DAV1D_PIXEL_LAYOUT_I420 && picture.p.bpc == 8) {
      // dav1d gives one stride for luma and one shared by both chroma planes, hence stride[1]
      // twice.
      Deliver(CopyPlanes(picture.p.w, picture.p.h, static_cast<const uint8_t*>(picture.data[0]),
                         static_cast<int>(picture.stride[0]), static_cast<const uint8_t*>(picture.data[1]),
                         static_cast<int>(picture.stride[1]), static_cast<const uint8_t*>(picture.data[2]),
                         static_cast<int>(picture.stride[1])),
              image, render_time_ms, started);
    }
    // A picture that was handed out must be given back, including one whose format was skipped
    // above.
    dav1d_picture_unref(&picture);
    return WEBRTC_VIDEO_CODEC_OK;
  }
  int32_t Release() override {
    if (context_) dav1d_close(&context_);
    return WEBRTC_VIDEO_CODEC_OK;
  }
  const char* ImplementationName() const override { return "dav1d"; }

 private:
  Dav1dContext* context_ = nullptr;
};

// The offered H.264 formats differ only in profile and level; the other two parameters are fixed
// here.
SdpVideoFormat H264Format(const char* profile_level_id) {
  return SdpVideoFormat("H264", {{"level-asymmetry-allowed", "1"},
                                 {"packetization-mode", "1"},
                                 {"profile-level-id", profile_level_id}});
}

class SoftwareDecoderFactory final : public VideoDecoderFactory {
 public:
  std::vector<SdpVideoFormat> GetSupportedFormats() const override {
    return {SdpVideoFormat("VP8"),
            H264Format("42e01f"),
            H264Format("42001f"),
            H264Format("4d001f"),
            H264Format("64001f"),
            H264Format("640c1f"),
            SdpVideoFormat("AV1", {{"level-idx", "5"}, {"profile", "0"}, {"tier", "0"}}),
            SdpVideoFormat("VP9", {{"profile-id", "0"}})};
  }
  // Support is checked on the whole format, then only its codec name picks the decoder; the
  // profile parameters go no further. An unsupported format gives null and a warning.
  std::unique_ptr<VideoDecoder> Create(const Environment& env, const SdpVideoFormat& format) override {
    (void)env;
    if (!QueryCodecSupport(format, false).is_supported) {
      LUM_LOG(LS_WARNING) << "No software decoder for " << format.ToString();
      return nullptr;
    }
    return CreateSoftwareVideoDecoder(PayloadStringToCodecType(format.name));
  }
};

}  // namespace

// Returns a decoder that still needs Configure before Decode, or null for a type with no decoder
// here.
std::unique_ptr<VideoDecoder> CreateSoftwareVideoDecoder(VideoCodecType type) {
  switch (type) {
    case VideoCodecType::kH264:
      return std::make_unique<H264Decoder>();
    case VideoCodecType::kVP8:
      return std::make_unique<VpxDecoder>(false);
    case VideoCodecType::kVP9:
      return std::make_unique<VpxDecoder>(true);
    case VideoCodecType::kAV1:
      return std::make_unique<Dav1dDecoder>();
    default:
      return nullptr;
  }
}

std::unique_ptr<VideoDecoderFactory> CreateSoftwareVideoDecoderFactory() {
  return std::make_unique<SoftwareDecoderFactory>();
}

}  // namespace lumeric
