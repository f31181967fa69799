/*
 * Encodes I420 pictures to AV1 through libaom, set up for real-time use at a constant bitrate.
 * Opening fills one configuration and creates the codec context; rate changes then edit that kept
 * configuration, and encoding runs on that same context until release destroys it. With more than
 * one temporal layer, each picture gets its layer and reference slots just before it is encoded,
 * and the bitrate is split over the layers at opening and again at each accepted rate change.
 */
#include "lumeric/media/av1_encoder.h"

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>

#include <algorithm>

#include "lumeric/base/logging.h"
#include "lumeric/media/software_encoder.h"
#include "lumeric/api/video/temporal_layers.h"

namespace lumeric {

namespace {

class Av1Encoder : public SoftwareEncoder {
 public:
  Av1Encoder() : SoftwareEncoder(VideoCodecType::kAV1) {}
  ~Av1Encoder() override { Release(); }

  // The flag makes a second call harmless: a release by the owner followed by the one in the
  // destructor destroys the context once.
  int Release() override {
    if (initialized_) aom_codec_destroy(&ctx_);
    initialized_ = false;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  void SetRates(const RateControlParameters& rates) override {
    // A rate of zero leaves the previous target in force.
    if (!initialized_ || rates.bitrate_bps == 0) return;
    // libaom counts in kbit/s, so the division can reach zero: 600 bit/s would become 0 and is
    // raised to 1.
    cfg_.rc_target_bitrate = std::max(1u, rates.bitrate_bps / 1000);
    aom_codec_enc_config_set(&ctx_, &cfg_);
    SetLayers(rates.bitrate_bps);
  }

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = "libaom";
    return info;
  }

 protected:
  int Open(const Settings& settings) override {
    const VideoCodec* codec = &this->codec();
    aom_codec_enc_cfg_t cfg;
    if (aom_codec_enc_config_default(aom_codec_av1_cx(), &cfg, AOM_USAGE_REALTIME) != AOM_CODEC_OK)
      return WEBRTC_VIDEO_CODEC_ERROR;
    cfg.g_w = static_cast<unsigned>(codec->width);
    cfg.g_h = static_cast<unsigned>(codec->height);
    cfg.g_threads = static_cast<unsigned>(std::max(1, settings.number_of_cores));
    cfg.g_timebase = {1, 90000};
    // Without lookahead a picture's output is ready within its own encode call, which is why
    // EncodePicture can collect it at once and nothing is flushed later.
    cfg.g_lag_in_frames = 0;
    cfg.g_error_resilient = 0;
    cfg.rc_end_usage = AOM_CBR;
    cfg.rc_target_bitrate = static_cast<unsigned>(codec->start_bitrate_kbps > 0 ? codec->start_bitrate_kbps : 1000);
    // Zero turns frame dropping off, so the rate is held through the quantizer, within the range
    // set below.
    cfg.rc_dropframe_thresh = 0;
    cfg.rc_min_quantizer = 10;
    cfg.rc_max_quantizer = 56;
    cfg.rc_undershoot_pct = 50;
    cfg.rc_overshoot_pct = 50;
    // The buffer sizes are in milliseconds at the target rate: at 1000 kbit/s it holds 1000 kbit
    // and starts at 600.
    cfg.rc_buf_sz = 1000;
    cfg.rc_buf_initial_sz = 600;
    cfg.rc_buf_optimal_sz = 600;
    cfg.kf_mode = AOM_KF_DISABLED;  // key frames on request only
    // Kept whole because SetRates changes one field and hands the full structure back to libaom.
    cfg_ = cfg;
    if (aom_codec_enc_init(&ctx_, aom_codec_av1_cx(), &cfg_, 0) != AOM_CODEC_OK) {
      LUM_LOG(LS_ERROR) << "libaom refused the settings: " << aom_codec_error(&ctx_);
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    // Set only after a successful init, so a refused configuration is neither destroyed by Release
    // nor touched by SetRates.
    initialized_ = true;
    aom_codec_control(&ctx_, AOME_SET_CPUUSED, 10);
    aom_codec_control(&ctx_, AV1E_SET_AQ_MODE, 3);
    aom_codec_control(&ctx_, AV1E_SET_ROW_MT, 1);
    aom_codec_control(&ctx_, AV1E_SET_TUNE_CONTENT,
                      codec->mode == VideoCodecMode::kScreensharing ? AOM_CONTENT_SCREEN : AOM_CONTENT_DEFAULT);
    SetLayers(cfg_.rc_target_bitrate * 1000);
    return WEBRTC_VIDEO_CODEC_OK;
  }

  bool IsOpen() const override { return initialized_; }

  bool SupportsMode(ScalabilityMode mode) const override { return IsTemporalLayersMode(mode); }

  int EncodePicture(const I420BufferInterface& i420, int64_t pts, int duration, bool force_key,
                    std::vector<uint8_t>* bytes, bool* key) override {
    // Must come before the encode call, since the layer and reference settings apply to the next
    // picture encoded.
    if (num_temporal_layers() > 1) SetFrameLayer(TemporalPatternAt(num_temporal_layers(), pattern_index()), force_key);
    aom_image_t img;
    // Wrapping copies no pixels and assumes the planes follow each other in memory; the pointers
    // and strides set next replace that guess with the buffer's real layout.
    aom_img_wrap(&img, AOM_IMG_FMT_I420, static_cast<unsigned>(i420.width()), static_cast<unsigned>(i420.height()),
                 1, const_cast<uint8_t*>(i420.DataY()));
    img.planes[AOM_PLANE_Y] = const_cast<uint8_t*>(i420.DataY());
    img.planes[AOM_PLANE_U] = const_cast<uint8_t*>(i420.DataU());
    img.planes[AOM_PLANE_V] = const_cast<uint8_t*>(i420.DataV());
    img.stride[AOM_PLANE_Y] = i420.StrideY();
    img.stride[AOM_PLANE_U] = i420.StrideU();
    img.stride[AOM_PLANE_V] = i420.StrideV();
    if (aom_codec_encode(&ctx_, &img, pts, static_cast<unsigned long>(duration), force_key ? AOM_EFLAG_FORCE_KF : 0) !=
        AOM_CODEC_OK)
      return WEBRTC_VIDEO_CODEC_ERROR;
    // One call may yield several packets: frame data is appended in order, other kinds are
    // skipped, and one key packet marks the whole output as key.
    aom_codec_iter_t iter = nullptr;
    while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&ctx_, &iter)) {
      if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
      const auto* p = static_cast<const uint8_t*>(pkt->data.frame.buf);
      bytes->insert(bytes->end(), p, p + pkt->data.frame.sz);
      *key = *key || (pkt->data.frame.flags & AOM_FRAME_IS_KEY);
    }
    return WEBRTC_VIDEO_CODEC_OK;
  }

 private:
  // With temporal layers: the rate of each layer with those below it, in kbit/s.
  void SetLayers(uint32_t bps) {
    const int layers = num_temporal_layers();
    if (layers <= 1) return;
    aom_svc_params_t svc{};
    svc.number_spatial_layers = 1;
    svc.number_temporal_layers = layers;
    svc.scaling_factor_num[0] = svc.scaling_factor_den[0] = 1;
    const std::vector<uint32_t> parts = SplitTemporalRate(layers, bps);
    int sum = 0;
    for (int l = 0; l < layers; ++l) {
      svc.max_quantizers[l] = static_cast<int>(cfg_.rc_max_quantizer);
      svc.min_quantizers[l] = static_cast<int>(cfg_.rc_min_quantizer);
      // Layer targets are cumulative: parts of 600000 and 400000 bit/s give 600 and then 1000
      // kbit/s.
      sum += static_cast<int>(parts[static_cast<size_t>(l)] / 1000);
      svc.layer_target_bitrate[l] = std::max(1, sum);
      // The divisor of the frame rate up to this layer: three layers give 4, 2 and 1, so the
      // lowest runs at a quarter of the full rate.
      svc.framerate_factor[l] = 1 << (layers - 1 - l);
    }
    aom_codec_control(&ctx_, AV1E_SET_SVC_PARAMS, &svc);
  }

  // The frame's layer, and that it predicts (as its last frame) from the slot of its pattern place and
  // refreshes the slot it updates; a key frame refreshes every slot.
  void SetFrameLayer(const TemporalPatternFrame& f, bool key) {
    aom_svc_layer_id_t id{};
    id.temporal_layer_id = key ? 0 : f.temporal_idx;
    aom_codec_control(&ctx_, AV1E_SET_SVC_LAYER_ID, &id);
    aom_svc_ref_frame_config_t refs{};
    // All reference names point at one slot, but only the first is enabled, so a frame depends on
    // a single earlier picture.
    for (int& r : refs.ref_idx) r = f.reference_slot;
    refs.reference[0] = 1;
    // Filling all eight slots on a key frame means that no later frame can predict from a picture
    // before it.
    for (int i = 0; i < 8; ++i) refs.refresh[i] = key || i == f.update_slot ? 1 : 0;
    aom_codec_control(&ctx_, AV1E_SET_SVC_REF_FRAME_CONFIG, &refs);
  }

  aom_codec_ctx_t ctx_{};
  aom_codec_enc_cfg_t cfg_{};
  bool initialized_ = false;
};

}  // namespace

std::unique_ptr<VideoEncoder> CreateAv1Encoder() { return std::make_unique<Av1Encoder>(); }

}  // namespace lumeric
