#include "lumeric/media/h264_encoder.h"

#include <wels/codec_api.h>

#include <algorithm>

#include "lumeric/base/logging.h"
#include "lumeric/media/software_encoder.h"

namespace lumeric {

namespace {

constexpr int kScreenMinQp = 26;
constexpr int kMaxQp = 51;
constexpr int kScreenKeyFrameRatio = 200;  // percent of an average frame

class H264Encoder : public SoftwareEncoder {
 public:
  H264Encoder() : SoftwareEncoder(VideoCodecType::kH264) {}
  ~H264Encoder() override { Release(); }

 protected:
  int Open(const Settings& settings) override {
    const VideoCodec* codec = &this->codec();
    if (WelsCreateSVCEncoder(&encoder_) != 0 || !encoder_) return WEBRTC_VIDEO_CODEC_ERROR;
    int trace = WELS_LOG_QUIET;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    SEncParamExt p;
    encoder_->GetDefaultParams(&p);
    p.iUsageType = codec->mode == VideoCodecMode::kScreensharing ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = codec->width;
    p.iPicHeight = codec->height;
    const int start_kbps = codec->start_bitrate_kbps > 0 ? codec->start_bitrate_kbps : 1000;
    p.iTargetBitrate = start_kbps * 1000;
    p.iMaxBitrate = codec->max_bitrate_kbps > 0 ? codec->max_bitrate_kbps * 1000 : UNSPECIFIED_BIT_RATE;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = static_cast<float>(codec->max_framerate);
    p.bEnableFrameSkip = true;  // keeps the rate honest when a frame would overshoot
    p.uiIntraPeriod = 0;        // key frames only when asked (first frame, PLI/FIR)
    p.iEntropyCodingModeFlag = 0;
    p.iMultipleThreadIdc = static_cast<unsigned short>(std::max(1, settings.number_of_cores));
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = codec->width;
    layer.iVideoHeight = codec->height;
    layer.fFrameRate = p.fMaxFrameRate;
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.iMaxSpatialBitrate = p.iMaxBitrate;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    if (p.iUsageType == SCREEN_CONTENT_REAL_TIME) {
      // Left at its defaults, OpenH264's screen-content rate control keeps to a narrow quantizer range
      // of its own, whose ceiling a busy picture at a low rate soon reaches: it can only skip frames
      // then. Given a range, it uses the whole of it, so that quality gives way before the frame
      // rate. The floor is 26: lower ones let a busy picture's frames grow past what the frame
      // dropper lets through, so that fewer frames got out (a third as many behind a 1 Mbit/s
      // link), not better ones.
      p.iMinQp = kScreenMinQp;
      p.iMaxQp = kMaxQp;
      // A requested key frame aims at two frames' share of the rate (the library's default is four),
      // so that it leaves soon and does not eat the frames after it.
      p.iIdrBitrateRatio = kScreenKeyFrameRatio;
    }
    if (encoder_->InitializeExt(&p) != 0) {
      LUM_LOG(LS_ERROR) << "OpenH264 refused the settings";
      Release();
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    int format = videoFormatI420;
    encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    return WEBRTC_VIDEO_CODEC_OK;
  }

  bool IsOpen() const override { return encoder_ != nullptr; }

  void FillCodecSpecific(bool, CodecSpecificInfo* info) const override {
    info->h264.packetization_mode = H264PacketizationMode::NonInterleaved;
  }

  int EncodePicture(const I420BufferInterface& i420, int64_t pts, int, bool force_key, std::vector<uint8_t>* bytes,
                    bool* key) override {
    if (force_key) encoder_->ForceIntraFrame(true);
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = i420.width();
    pic.iPicHeight = i420.height();
    pic.iStride[0] = i420.StrideY();
    pic.iStride[1] = i420.StrideU();
    pic.iStride[2] = i420.StrideV();
    pic.pData[0] = const_cast<uint8_t*>(i420.DataY());
    pic.pData[1] = const_cast<uint8_t*>(i420.DataU());
    pic.pData[2] = const_cast<uint8_t*>(i420.DataV());
    pic.uiTimeStamp = pts / 90;  // ms
    SFrameBSInfo info{};
    if (encoder_->EncodeFrame(&pic, &info) != cmResultSuccess) return WEBRTC_VIDEO_CODEC_ERROR;
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid)
      return WEBRTC_VIDEO_CODEC_OK;  // the rate control skipped this frame
    *key = info.eFrameType == videoFrameTypeIDR;
    for (int l = 0; l < info.iLayerNum; ++l) {
      const SLayerBSInfo& layer = info.sLayerInfo[l];
      size_t size = 0;
      for (int n = 0; n < layer.iNalCount; ++n) size += static_cast<size_t>(layer.pNalLengthInByte[n]);
      bytes->insert(bytes->end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    return WEBRTC_VIDEO_CODEC_OK;
  }

 public:
  int Release() override {
    if (encoder_) {
      encoder_->Uninitialize();
      WelsDestroySVCEncoder(encoder_);
      encoder_ = nullptr;
    }
    return WEBRTC_VIDEO_CODEC_OK;
  }

  void SetRates(const RateControlParameters& rates) override {
    if (!encoder_ || rates.bitrate_bps == 0) return;
    SBitrateInfo bitrate{};
    bitrate.iLayer = SPATIAL_LAYER_ALL;
    bitrate.iBitrate = static_cast<int>(rates.bitrate_bps);
    encoder_->SetOption(ENCODER_OPTION_BITRATE, &bitrate);
    if (rates.framerate_fps > 0) {
      float fps = static_cast<float>(rates.framerate_fps);
      encoder_->SetOption(ENCODER_OPTION_FRAME_RATE, &fps);
    }
  }

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = "OpenH264";
    return info;
  }

 private:
  ISVCEncoder* encoder_ = nullptr;
};

}  // namespace

std::unique_ptr<VideoEncoder> CreateH264Encoder() { return std::make_unique<H264Encoder>(); }

}  // namespace lumeric
