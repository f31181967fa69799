/*
 * Acts as a video encoder for frames that are already encoded. The factory offers a fixed list of
 * formats and makes one encoder per accepted format; Encode unwraps the encoded bytes from the
 * frame's native buffer, repairs AV1 data where needed, and hands them to the registered callback
 * with the codec details that FillCodecSpecific writes. Control flows backwards through the same
 * buffer: new rates and key frame requests reach the source only when its next frame arrives.
 * InitEncode and a callback registration have to come before the first frame.
 */
#include "webrtc/glue/passthrough_video_encoder.h"

#include "lumeric/base/logging.h"
#include "webrtc/glue/av1_obu_forms.h"
#include "webrtc/glue/encoded_video_frame_buffer.h"

namespace velmora_ffi {

using lumeric::SdpVideoFormat;
using lumeric::VideoCodecType;
using velmora::webrtc::EncodedVideoCodec;
using velmora::webrtc::EncodedVideoFrameBuffer;

namespace {

// H265 and HEVC are two names for one codec, listed separately so that either can be negotiated.
std::vector<SdpVideoFormat> OfferedFormats() {
  return {
      SdpVideoFormat("VP8"),
      SdpVideoFormat("VP9", {{"profile-id", "0"}}),
      SdpVideoFormat("AV1", {{"profile", "0"}, {"level-idx", "5"}, {"tier", "0"}},
                     {lumeric::ScalabilityMode::kL1T1}),
      SdpVideoFormat("H264", {{"level-asymmetry-allowed", "1"},
                              {"packetization-mode", "1"},
                              {"profile-level-id", "42e01f"}}),
      SdpVideoFormat("H265"),
      SdpVideoFormat("HEVC"),
  };
}

VideoCodecType CodecTypeOf(EncodedVideoCodec codec) {
  switch (codec) {
    case EncodedVideoCodec::H264: return VideoCodecType::kH264;
    case EncodedVideoCodec::H265: return VideoCodecType::kH265;
    case EncodedVideoCodec::VP8: return VideoCodecType::kVP8;
    case EncodedVideoCodec::VP9: return VideoCodecType::kVP9;
    case EncodedVideoCodec::AV1: return VideoCodecType::kAV1;
  }
  // Reached only by a value outside the enumeration. Encode then refuses the frame, as the factory
  // makes no encoder of the generic type.
  return VideoCodecType::kGeneric;
}

}  // namespace

// The comparison is exact, including letter case; an unknown name becomes the generic type, which
// Find rejects.
VideoCodecType PassthroughCodecType(const std::string& name) {
  if (name == "H264") return VideoCodecType::kH264;
  if (name == "H265" || name == "HEVC") return VideoCodecType::kH265;
  if (name == "VP8") return VideoCodecType::kVP8;
  if (name == "VP9") return VideoCodecType::kVP9;
  if (name == "AV1") return VideoCodecType::kAV1;
  return VideoCodecType::kGeneric;
}

PassthroughVideoEncoderFactory::PassthroughVideoEncoderFactory() : formats_(OfferedFormats()) {}

const SdpVideoFormat* PassthroughVideoEncoderFactory::Find(const SdpVideoFormat& format) const {
  const VideoCodecType type = PassthroughCodecType(format.name);
  if (type == VideoCodecType::kGeneric) return nullptr;
  // Only the codec is compared, not the format's parameters, so H264 with another profile matches
  // too. HEVC finds the H265 entry, the first of that type.
  for (const SdpVideoFormat& f : formats_)
    if (PassthroughCodecType(f.name) == type) return &f;
  return nullptr;
}

lumeric::CodecSupport PassthroughVideoEncoderFactory::QueryCodecSupport(
    const SdpVideoFormat& format, std::optional<std::string> scalability_mode) const {
  if (!Find(format)) return {false, false};
  // The frames pass through as one layer, so for AV1 any other scalability mode is refused. For
  // the other codecs the requested mode is not looked at.
  if (format.name == "AV1" && scalability_mode && *scalability_mode != "L1T1") return {false, false};
  return {true, true};
}

std::unique_ptr<lumeric::VideoEncoder> PassthroughVideoEncoderFactory::Create(const lumeric::Environment& env,
                                                                              const SdpVideoFormat& format) {
  if (!Find(format)) return nullptr;
  return std::make_unique<PassthroughVideoEncoder>(env, format, PassthroughCodecType(format.name));
}

PassthroughVideoEncoder::PassthroughVideoEncoder(const lumeric::Environment& env, SdpVideoFormat format,
                                                 VideoCodecType codec_type)
    : env_(env),
      format_(std::move(format)),
      codec_type_(codec_type),
      layering_(std::make_unique<lumeric::ScalableVideoControllerNoLayering>()) {}

int PassthroughVideoEncoder::InitEncode(const lumeric::VideoCodec* codec_settings, const Settings&) {
  if (!codec_settings || codec_settings->codec_type != codec_type_) return lumeric::WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  codec_settings_ = *codec_settings;
  // A new configuration may belong to a new stream: a sequence header kept from the previous one
  // must not be put before its key frames, and the layering has to start again without earlier
  // frames.
  cached_sequence_header_.clear();
  layering_ = std::make_unique<lumeric::ScalableVideoControllerNoLayering>();
  if (codec_type_ == VideoCodecType::kAV1 && !codec_settings_.scalability_mode)
    codec_settings_.scalability_mode = lumeric::ScalabilityMode::kL1T1;
  return lumeric::WEBRTC_VIDEO_CODEC_OK;
}

int PassthroughVideoEncoder::RegisterEncodeCompleteCallback(lumeric::EncodedImageCallback* callback) {
  callback_ = callback;
  return lumeric::WEBRTC_VIDEO_CODEC_OK;
}

int PassthroughVideoEncoder::Release() {
  callback_ = nullptr;
  return lumeric::WEBRTC_VIDEO_CODEC_OK;
}

void PassthroughVideoEncoder::SetRates(const RateControlParameters& parameters) {
  // The values are only stored here, because the source can be reached solely through a frame's
  // buffer. Several calls between two frames collapse into one report with the latest values.
  velmora::runtime::BlockingLock lock(rate_lock_);
  bitrate_bps_ = parameters.bitrate_bps;
  framerate_fps_ = parameters.framerate_fps;
  rates_present_ = true;
  rates_changed_ = true;
}

lumeric::VideoEncoder::EncoderInfo PassthroughVideoEncoder::GetEncoderInfo() const {
  EncoderInfo info;
  info.scaling_settings_on = false;
  // Together with the native pixel format below, this asks for the buffers as they are. Encode
  // refuses anything else, so a converted or scaled frame would be lost.
  info.supports_native_handle = true;
  info.implementation_name = "Velmora pre-encoded passthrough";
  info.is_hardware_accelerated = false;
  info.supports_simulcast = false;
  info.preferred_pixel_formats = {lumeric::VideoFrameBuffer::Type::kNative};
  return info;
}

int PassthroughVideoEncoder::Encode(const lumeric::VideoFrame& frame,
                                    const std::vector<lumeric::VideoFrameType>* frame_types) {
  if (!callback_) {
    LUM_LOG(LS_ERROR) << "PassthroughVideoEncoder callback is not registered";
    return lumeric::WEBRTC_VIDEO_CODEC_UNINITIALIZED;
  }
  const lumeric::scoped_refptr<lumeric::VideoFrameBuffer>& base = frame.video_frame_buffer();
  // The type alone is not enough, since other kinds of native buffer exist; the cast yields null
  // for those.
  auto* buffer = base && base->type() == lumeric::VideoFrameBuffer::Type::kNative
                     ? dynamic_cast<EncodedVideoFrameBuffer*>(base.get())
                     : nullptr;
  if (!buffer) {
    LUM_LOG(LS_ERROR) << "PassthroughVideoEncoder received a non-encoded frame buffer";
    return lumeric::WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  if (CodecTypeOf(buffer->codec()) != codec_type_) {
    LUM_LOG(LS_ERROR) << "PassthroughVideoEncoder frame codec does not match sender codec";
    return lumeric::WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }
  {
    uint32_t bitrate = 0;
    double framerate = 0;
    bool changed = false;
    {
      // Flag and values are taken together, so a change is reported once, and the report itself
      // runs outside the lock. A frame refused above leaves the change pending for the next one.
      velmora::runtime::BlockingLock lock(rate_lock_);
      bitrate = bitrate_bps_;
      framerate = framerate_fps_;
      changed = rates_changed_;
      rates_changed_ = false;
    }
    if (changed) buffer->report_rates(bitrate, framerate);
  }
  const bool key = buffer->frame_type() == velmora::webrtc::EncodedFrameType::Key;
  // A key frame cannot be produced here, so the request goes back to the source and the current
  // frame is still sent as a delta frame. One request per call is enough, whatever the number of
  // entries, and a frame that is already a key frame fulfils it.
  if (frame_types) {
    for (lumeric::VideoFrameType t : *frame_types) {
      if (t != lumeric::VideoFrameType::kVideoFrameKey) continue;
      if (!key) buffer->request_key_frame();
      break;
    }
  }
  // Checked only now, so that even an empty frame has delivered rates and key frame request to the
  // source.
  if (!buffer->data() || buffer->data()->size() == 0) {
    LUM_LOG(LS_ERROR) << "PassthroughVideoEncoder received an empty frame";
    return lumeric::WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
  }

  lumeric::scoped_refptr<lumeric::EncodedImageBuffer> data = buffer->data();
  if (codec_type_ == VideoCodecType::kAV1) {
    // A copy, because the steps below rewrite the bytes and the buffer's own data must stay as it
    // is. Other codecs share the buffer's data without copying.
    std::vector<uint8_t> bytes(data->data(), data->data() + data->size());
    av1::normalize_av1_frame(bytes);
    // The newest sequence header is remembered from whichever frame carries one, and a key frame
    // that lacks it gets the remembered one in front. Delta frames without a header stay as they
    // are.
    if (auto header = av1::extract_sequence_header(bytes)) {
      cached_sequence_header_ = std::move(*header);
    } else if (key && !cached_sequence_header_.empty()) {
      av1::prepend_sequence_header(bytes, cached_sequence_header_);
    }
    // Tested last, on the bytes that will really be sent. A sequence header taken from a refused
    // frame stays cached.
    if (bytes.empty() || !av1::is_packetizable_av1(bytes)) {
      LUM_LOG(LS_ERROR) << "PassthroughVideoEncoder received an AV1 frame that WebRTC cannot packetize";
      return lumeric::WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    }
    data = lumeric::EncodedImageBuffer::Create(std::move(bytes));
  }

  lumeric::EncodedImage image;
  image.encoded_width = buffer->width();
  image.encoded_height = buffer->height();
  image.rtp_timestamp = frame.rtp_timestamp();
  image.ntp_time_ms = frame.ntp_time_ms();
  image.capture_time_ms = frame.render_time_ms();
  image.rotation = frame.rotation();
  image.simulcast_index = 0;
  image.frame_type = key ? lumeric::VideoFrameType::kVideoFrameKey : lumeric::VideoFrameType::kVideoFrameDelta;
  image.content_type = lumeric::VideoContentType::kUnspecified;
  image.qp = -1;
  image.color_space = frame.color_space();
  image.data = std::move(data);

  lumeric::CodecSpecificInfo info;
  // Called only after the frame has passed the checks, as for AV1 it advances the layering state,
  // which a refused frame must not do.
  FillCodecSpecific(key, buffer->width(), buffer->height(), info);

  // `image` and `info` live on this stack frame, so the pointer to `info` is valid only during the
  // call.
  const lumeric::EncodedImageCallback::Result result = callback_->OnEncodedImage(image, &info);
  if (result.error != lumeric::EncodedImageCallback::Result::OK) {
    LUM_LOG(LS_ERROR) << "PassthroughVideoEncoder callback failed " << static_cast<int>(result.error);
    return lumeric::WEBRTC_VIDEO_CODEC_ERROR;
  }
  return lumeric::WEBRTC_VIDEO_CODEC_OK;
}

// Describes each frame as part of a stream with one spatial and one temporal layer. Codecs without
// a case of their own, such as H265, get just the type and the end-of-picture mark.
void PassthroughVideoEncoder::FillCodecSpecific(bool key, int width, int height, lumeric::CodecSpecificInfo& info) {
  info.codec_type = codec_type_;
  info.end_of_picture = true;
  switch (codec_type_) {
    case VideoCodecType::kVP8:
      info.vp8.non_reference = false;
      info.vp8.temporal_idx = 0;
      info.vp8.layer_sync = false;
      info.vp8.key_idx = -1;
      break;
    case VideoCodecType::kVP9: {
      auto& vp9 = info.vp9;
      vp9.first_frame_in_picture = true;
      vp9.inter_pic_predicted = !key;
      vp9.flexible_mode = false;
      // The layer structure and frame size travel with key frames only. The group it announces has
      // one picture that refers to the picture directly before it.
      vp9.ss_data_available = key;
      if (key) {
        vp9.num_spatial_layers = 1;
        vp9.first_active_layer = 0;
        vp9.width = width;
        vp9.height = height;
        vp9.gof.num_frames_in_gof = 1;
        vp9.gof.temporal_idx[0] = 0;
        vp9.gof.temporal_up_switch[0] = true;
        vp9.gof.num_ref_pics[0] = 1;
        vp9.gof.pid_diff[0][0] = 1;
      }
      vp9.temporal_idx = 0;
      vp9.temporal_up_switch = true;
      vp9.inter_layer_predicted = false;
      // A key frame refers to nothing, a delta frame to the picture one before it. These values
      // have to agree with `inter_pic_predicted` and with the announced group.
      vp9.num_ref_pics = key ? 0 : 1;
      if (!key) vp9.p_diff[0] = 1;
      break;
    }
    case VideoCodecType::kAV1: {
      info.scalability_mode = lumeric::ScalabilityMode::kL1T1;
      // The controller keeps state from frame to frame: each configuration it gives out is
      // completed by OnEncodeDone, once per frame and in sending order.
      const std::vector<lumeric::ScalableVideoController::LayerFrameConfig> configs = layering_->NextFrameConfig(key);
      if (!configs.empty()) {
        info.generic_frame_info = layering_->OnEncodeDone(configs.front());
        // The controller's view decides, not `key`: the structure is attached when the chosen
        // configuration is a key frame.
        if (configs.front().IsKeyframe()) info.template_structure = layering_->DependencyStructure();
      }
      break;
    }
    case VideoCodecType::kH264:
      info.h264.packetization_mode = lumeric::H264PacketizationMode::NonInterleaved;
      break;
    default:
      break;
  }
}

}  // namespace velmora_ffi
