/*
 * Drives libvpx as a software VP8 or VP9 encoder under the interface of SoftwareEncoder. Opening
 * builds one library configuration, layers included, and keeps it, because later rate changes edit
 * that copy and hand it back whole. Each picture is then encoded synchronously and its output
 * appended to the caller's buffer. With several temporal layers, the place in the pattern selects
 * both the references a picture may use and the description sent with it, so that place must not
 * move between encoding a picture and describing it.
 */
#include "lumeric/media/vpx_encoder.h"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>

#include "lumeric/base/logging.h"
#include "lumeric/media/software_encoder.h"
#include "lumeric/api/video/temporal_layers.h"

namespace lumeric {

namespace {

// One object serves one codec type for its whole life. The library context is live only while
// initialized_ is true, and the methods that touch it rely on that flag or on a successful Open.
class VpxEncoder : public SoftwareEncoder {
 public:
  explicit VpxEncoder(VideoCodecType type) : SoftwareEncoder(type), type_(type) {}
  // Release has to run here, while ctx_ still exists: a virtual call from the base destructor
  // would no longer reach this class.
  ~VpxEncoder() override { Release(); }

  // May be called repeatedly or before Open: the flag keeps the context from being destroyed twice
  // or without having been initialised.
  int Release() override {
    if (initialized_) vpx_codec_destroy(&ctx_);
    initialized_ = false;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  // A rate of zero is ignored, so the encoder keeps its previous rate. Otherwise only the rate
  // fields of cfg_ change; the rest goes back to the library as Open left it.
  void SetRates(const RateControlParameters& rates) override {
    if (!initialized_ || rates.bitrate_bps == 0) return;
    SetTargetRate(cfg_, rates.bitrate_bps);
    vpx_codec_enc_config_set(&ctx_, &cfg_);
  }

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.implementation_name = "libvpx";
    return info;
  }

 protected:
  // Expects no live context: an earlier one must be released first, since ctx_ is initialised
  // afresh. On failure initialized_ stays false, so Release won't touch the context.
  int Open(const Settings& settings) override {
    const VideoCodec* codec = &this->codec();
    vpx_codec_iface_t* iface = type_ == VideoCodecType::kVP8 ? vpx_codec_vp8_cx() : vpx_codec_vp9_cx();
    vpx_codec_enc_cfg_t cfg;
    if (vpx_codec_enc_config_default(iface, &cfg, 0) != VPX_CODEC_OK) return WEBRTC_VIDEO_CODEC_ERROR;
    cfg.g_w = static_cast<unsigned>(codec->width);
    cfg.g_h = static_cast<unsigned>(codec->height);
    cfg.g_threads = static_cast<unsigned>(std::max(1, settings.number_of_cores));
    // Timestamps and durations passed to EncodePicture are therefore in 90 kHz ticks; a frame at
    // 30 fps lasts 3000.
    cfg.g_timebase = {1, 90000};
    // Without lookahead a picture's output is ready as soon as it is encoded, which EncodePicture
    // needs because it collects the packets right after the call.
    cfg.g_lag_in_frames = 0;
    cfg.g_error_resilient = type_ == VideoCodecType::kVP8 ? VPX_ERROR_RESILIENT_DEFAULT : 0;
    cfg.rc_end_usage = VPX_CBR;
    cfg.rc_target_bitrate = static_cast<unsigned>(codec->start_bitrate_kbps > 0 ? codec->start_bitrate_kbps : 1000);
    // The library must not drop pictures by itself; keeping to the rate by skipping frames is done
    // by the send stream before encoding.
    cfg.rc_dropframe_thresh = 0;
    cfg.rc_min_quantizer = 2;
    cfg.rc_max_quantizer = 56;
    cfg.rc_undershoot_pct = 50;
    cfg.rc_overshoot_pct = 50;
    // Buffer sizes are in milliseconds at the target rate: at 1000 kbit/s the buffer holds 1000
    // kbit, starts at 500 and aims for 600.
    cfg.rc_buf_sz = 1000;
    cfg.rc_buf_initial_sz = 500;
    cfg.rc_buf_optimal_sz = 600;
    cfg.kf_mode = VPX_KF_DISABLED;  // key frames on request only (PLI/FIR, first frame)
    const int layers = num_temporal_layers();
    if (layers > 1) {
      // We say each frame's layer and references ourselves; the library keeps a rate per layer.
      cfg.ts_number_layers = static_cast<unsigned>(layers);
      cfg.ts_periodicity = static_cast<unsigned>(TemporalPatternLength(layers));
      for (unsigned i = 0; i < cfg.ts_periodicity; ++i)
        cfg.ts_layer_id[i] = static_cast<unsigned>(TemporalPatternAt(layers, static_cast<int>(i)).temporal_idx);
      // The divisor of the frame rate reached by each layer with those below it. Three layers give
      // 4, 2, 1: at 30 fps that is 7.5, 15 and 30.
      for (int l = 0; l < layers; ++l) cfg.ts_rate_decimator[l] = 1u << (layers - 1 - l);
      if (type_ == VideoCodecType::kVP9) {
        // Probability contexts left by a frame of a higher layer must not be needed below it.
        cfg.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
        cfg.ss_number_layers = 1;
        // Bypass makes the library follow the flags passed with each picture. With several spatial
        // layers the block below replaces this mode, as EncodePicture then passes no layer flags.
        cfg.temporal_layering_mode = VP9E_TEMPORAL_LAYERING_MODE_BYPASS;
      }
    }
    const int spatial = num_spatial_layers();
    if (spatial > 1) {
      // With spatial layers the library runs the temporal pattern itself (the same 0,1 and 0,2,1,2).
      cfg.ss_number_layers = static_cast<unsigned>(spatial);
      cfg.temporal_layering_mode = layers == 3   ? VP9E_TEMPORAL_LAYERING_MODE_0212
                                   : layers == 2 ? VP9E_TEMPORAL_LAYERING_MODE_0101
                                                 : VP9E_TEMPORAL_LAYERING_MODE_NOLAYERING;
    }
    // Must follow the layer setup above, because the layer counts decide which rate arrays are
    // filled. The factor turns kbit/s into the bit/s that SetTargetRate takes.
    SetTargetRate(cfg, cfg.rc_target_bitrate * 1000);
    cfg_ = cfg;
    if (vpx_codec_enc_init(&ctx_, iface, &cfg_, 0) != VPX_CODEC_OK) {
      LUM_LOG(LS_ERROR) << "libvpx refused the settings: " << vpx_codec_error(&ctx_);
      return WEBRTC_VIDEO_CODEC_ERROR;
    }
    initialized_ = true;
    const bool screen = codec->mode == VideoCodecMode::kScreensharing;
    if (type_ == VideoCodecType::kVP8) {
      vpx_codec_control(&ctx_, VP8E_SET_CPUUSED, -6);
      vpx_codec_control(&ctx_, VP8E_SET_SCREEN_CONTENT_MODE, screen ? 1 : 0);
      vpx_codec_control(&ctx_, VP8E_SET_STATIC_THRESHOLD, 1);
    } else {
      vpx_codec_control(&ctx_, VP8E_SET_CPUUSED, 8);
      vpx_codec_control(&ctx_, VP9E_SET_ROW_MT, 1);
      vpx_codec_control(&ctx_, VP9E_SET_AQ_MODE, 3);
      vpx_codec_control(&ctx_, VP9E_SET_TUNE_CONTENT, screen ? VP9E_CONTENT_SCREEN : VP9E_CONTENT_DEFAULT);
      // Temporal layers alone need this too, since EncodePicture then sets a layer id for each
      // picture.
      if (layers > 1 || spatial > 1) vpx_codec_control(&ctx_, VP9E_SET_SVC, 1);
      if (spatial > 1) {
        vpx_svc_extra_cfg_t svc{};
        for (int l = 0; l < spatial; ++l) {
          svc.max_quantizers[l] = static_cast<int>(cfg_.rc_max_quantizer);
          svc.min_quantizers[l] = static_cast<int>(cfg_.rc_min_quantizer);
          svc.scaling_factor_num[l] = 1;
          // Each layer is half the width and height of the next: with three, the scales are 1/4,
          // 1/2 and 1, so 1280x720 is coded at 320x180, 640x360 and 1280x720.
          svc.scaling_factor_den[l] = 1 << (spatial - 1 - l);
          svc.speed_per_layer[l] = 8;
        }
        vpx_codec_control(&ctx_, VP9E_SET_SVC_PARAMETERS, &svc);
        // 2 turns prediction between spatial layers off except on key pictures; 0 leaves it on
        // throughout. FillCodecSpecific reports the same choice.
        vpx_codec_control(&ctx_, VP9E_SET_SVC_INTER_LAYER_PRED, InterLayerOnKeyOnly() ? 2u : 0u);
      }
    }
    return WEBRTC_VIDEO_CODEC_OK;
  }

  bool IsOpen() const override { return initialized_; }

  // Appends to bytes and only ever raises key, so the caller must pass an empty buffer and false
  // to learn about this picture alone.
  int EncodePicture(const I420BufferInterface& i420, int64_t pts, int duration, bool force_key,
                    std::vector<uint8_t>* bytes, bool* key) override {
    vpx_image_t img;
    vpx_img_wrap(&img, VPX_IMG_FMT_I420, static_cast<unsigned>(i420.width()), static_cast<unsigned>(i420.height()),
                 1, const_cast<uint8_t*>(i420.DataY()));
    // Wrapping assumes the three planes lie back to back. The real pointers and strides replace
    // that guess, since the buffer may have padding or separate planes. No pixels are copied.
    img.planes[VPX_PLANE_Y] = const_cast<uint8_t*>(i420.DataY());
    img.planes[VPX_PLANE_U] = const_cast<uint8_t*>(i420.DataU());
    img.planes[VPX_PLANE_V] = const_cast<uint8_t*>(i420.DataV());
    img.stride[VPX_PLANE_Y] = i420.StrideY();
    img.stride[VPX_PLANE_U] = i420.StrideU();
    img.stride[VPX_PLANE_V] = i420.StrideV();
    vpx_enc_frame_flags_t flags = force_key ? VPX_EFLAG_FORCE_KF : 0;
    if (num_temporal_layers() > 1 && num_spatial_layers() == 1) {
      const TemporalPatternFrame f = TemporalPatternAt(num_temporal_layers(), pattern_index());
      // A forced key frame gets no layer restrictions: it predicts from nothing, and the frames
      // after it need the buffers it refreshes.
      if (!force_key) flags |= LayerFlags(f);
      if (type_ == VideoCodecType::kVP8) {
        vpx_codec_control(&ctx_, VP8E_SET_TEMPORAL_LAYER_ID, f.temporal_idx);
      } else {
        vpx_svc_layer_id_t id{};
        id.temporal_layer_id = f.temporal_idx;
        id.temporal_layer_id_per_spatial[0] = f.temporal_idx;
        vpx_codec_control(&ctx_, VP9E_SET_SVC_LAYER_ID, &id);
      }
    }
    if (vpx_codec_encode(&ctx_, &img, pts, static_cast<unsigned long>(duration), flags, VPX_DL_REALTIME) !=
        VPX_CODEC_OK)
      return WEBRTC_VIDEO_CODEC_ERROR;
    if (num_spatial_layers() > 1 && num_temporal_layers() > 1) {
      // The library ran the pattern (restarting it at key frames, as we do); say so should it not agree.
      vpx_svc_layer_id_t id{};
      // Asked after encoding, so the answer concerns the picture just coded. A mismatch is only
      // logged; FillCodecSpecific still reports our own pattern.
      vpx_codec_control(&ctx_, VP9E_GET_SVC_LAYER_ID, &id);
      if (id.temporal_layer_id != TemporalPatternAt(num_temporal_layers(), pattern_index()).temporal_idx)
        LUM_LOG(LS_WARNING) << "libvpx encoded temporal layer " << id.temporal_layer_id << " at place "
                            << pattern_index() << " of the pattern";
    }
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&ctx_, &iter)) {
      if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* p = static_cast<const uint8_t*>(pkt->data.frame.buf);
      // The packet's memory belongs to the library and lasts only until the next call on the
      // context, hence the copy. Several packets are joined in the order they come.
      bytes->insert(bytes->end(), p, p + pkt->data.frame.sz);
      *key = *key || (pkt->data.frame.flags & VPX_FRAME_IS_KEY);
    }
    return WEBRTC_VIDEO_CODEC_OK;
  }

  // VP8: temporal layers; VP9 also two or three spatial layers (each twice the size of the one below),
  // predicted from the one below always or on key pictures only (_KEY).
  bool SupportsMode(ScalabilityMode mode) const override {
    if (IsTemporalLayersMode(mode)) return true;
    // L2T1-L3T3 and their _KEY forms; not the 1.5 ratio of the "h" forms, nor S (simulcast) modes.
    const std::string_view name = ScalabilityModeToString(mode);
    // So VP9 accepts L3T3 and L3T3_KEY but refuses L2T1h and S2T1, while VP8 refuses them all.
    return type_ == VideoCodecType::kVP9 && name[0] == 'L' && name.back() != 'h';
  }
  bool InterLayerOnKeyOnly() const {
    return codec().scalability_mode && ScalabilityModeToString(*codec().scalability_mode).ends_with("_KEY");
  }

  void FillCodecSpecific(bool key, CodecSpecificInfo* csi) const override {
    const TemporalPatternFrame f = TemporalPatternAt(num_temporal_layers(), pattern_index());
    if (num_temporal_layers() > 1) {
      csi->vp8.temporal_idx = csi->vp9.temporal_idx = f.temporal_idx;
      csi->vp8.layer_sync = csi->vp9.temporal_up_switch = !key && f.up_switch;
      // A negative update slot means the frame is stored in no buffer, matching LayerFlags, so no
      // later frame depends on it.
      csi->vp8.non_reference = !key && f.update_slot < 0;
    }
    if (type_ == VideoCodecType::kVP9) {
      csi->vp9.num_spatial_layers = num_spatial_layers();
      // In L3T3 this is true for all pictures; in L3T3_KEY it is true for key pictures only.
      csi->vp9.inter_layer_predicted = num_spatial_layers() > 1 && (key || !InterLayerOnKeyOnly());
      // Non-flexible mode: the scalability structure rides on key frames.
      csi->vp9.inter_pic_predicted = !key;
      csi->vp9.ss_data_available = key;
      csi->vp9.width = codec().width;
      csi->vp9.height = codec().height;
      csi->vp9.num_ref_pics = key ? 0 : 1;
    }
  }

 private:
  // The rate of the whole stream and, with temporal layers, of each layer with those below it.
  void SetTargetRate(vpx_codec_enc_cfg_t& cfg, uint32_t bps) const {
    // Rounds down to kbit/s but never to zero: 1,500,999 bit/s gives 1500, and 500 gives 1.
    cfg.rc_target_bitrate = std::max(1u, bps / 1000);
    if (cfg.ss_number_layers > 1) {
      // Each spatial layer by its share of the pixels, the lowest given at least a tenth; within it the
      // temporal layers as without spatial ones, each with those below it.
      const unsigned n = cfg.ss_number_layers;
      const unsigned t = std::max(1u, cfg.ts_number_layers);
      // Any count but two takes the three-entry list, so at most three spatial layers fit. At
      // 1,000,000 bit/s three layers get 100,000, 250,000 and 650,000.
      const std::vector<double> shares = n == 2 ? std::vector<double>{0.25, 0.75} : std::vector<double>{0.1, 0.25, 0.65};
      for (unsigned l = 0; l < n; ++l) {
        const std::vector<uint32_t> parts = SplitTemporalRate(static_cast<int>(t), static_cast<uint32_t>(bps * shares[l]));
        unsigned sum = 0;
        for (unsigned k = 0; k < t; ++k) {
          sum += parts[k] / 1000;
          // Rates are stored spatial layer by spatial layer and are cumulative within each. With
          // three temporal layers, parts of 60, 20 and 20 kbit/s are stored as 60, 80, 100, and
          // the middle spatial layer starts at index 3.
          cfg.layer_target_bitrate[l * t + k] = std::max(1u, sum);
        }
      }
      return;
    }
    if (cfg.ts_number_layers <= 1) return;
    unsigned sum = 0;
    const std::vector<uint32_t> parts = SplitTemporalRate(static_cast<int>(cfg.ts_number_layers), bps);
    for (size_t l = 0; l < parts.size(); ++l) {
      sum += parts[l] / 1000;
      cfg.ts_target_bitrate[l] = std::max(1u, sum);
      // Both arrays get the same sums because VP8 reads the first and VP9 the second.
      cfg.layer_target_bitrate[l] = cfg.ts_target_bitrate[l];
    }
  }

  // Slot 0 (the base layer's) is the last frame buffer, slot 1 (layer 1's) the golden one.
  vpx_enc_frame_flags_t LayerFlags(const TemporalPatternFrame& f) const {
    vpx_enc_frame_flags_t flags = VP8_EFLAG_NO_REF_ARF | VP8_EFLAG_NO_UPD_ARF;
    // Exactly one buffer stays readable, and the alternate one is never read or written. Reference
    // slot 0 with update slot 1, for example, predicts from the last frame and stores into golden
    // only.
    flags |= f.reference_slot == 0 ? VP8_EFLAG_NO_REF_GF : VP8_EFLAG_NO_REF_LAST;
    if (f.update_slot != 0) flags |= VP8_EFLAG_NO_UPD_LAST;
    if (f.update_slot != 1) flags |= VP8_EFLAG_NO_UPD_GF;
    // A frame that nothing refers to must leave no trace in the entropy state either, or dropping
    // it would break decoding of the next one. For VP9 the error-resilient setting made in Open
    // covers this.
    if (f.update_slot < 0 && type_ == VideoCodecType::kVP8) flags |= VP8_EFLAG_NO_UPD_ENTROPY;
    return flags;
  }

  const VideoCodecType type_;
  vpx_codec_ctx_t ctx_{};
  // The configuration last built or adjusted here; SetRates starts from it, so it must keep the
  // layer setup made in Open.
  vpx_codec_enc_cfg_t cfg_{};
  bool initialized_ = false;
};

}  // namespace

// The encoder returned holds no library context until Open succeeds, and rates set before that are
// ignored.
std::unique_ptr<VideoEncoder> CreateVp8Encoder() { return std::make_unique<VpxEncoder>(VideoCodecType::kVP8); }
std::unique_ptr<VideoEncoder> CreateVp9Encoder() { return std::make_unique<VpxEncoder>(VideoCodecType::kVP9); }

}  // namespace lumeric
