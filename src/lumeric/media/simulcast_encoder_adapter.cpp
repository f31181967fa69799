/*
 * Makes several single-stream encoders look like one. InitEncode builds a Layer, with its own
 * encoder, for each active stream; Encode hands each layer the frame scaled to that layer's size,
 * and SetRates divides the total bitrate among the layers. A Layer is also its encoder's callback:
 * it stamps the image with the stream's index and passes it to the registered sink. Encode needs a
 * successful InitEncode and a callback, which may be registered before or after it.
 */
#include "lumeric/api/video/simulcast_encoder_adapter.h"

#include <algorithm>

namespace lumeric {

namespace {

class SimulcastEncoderAdapter : public VideoEncoder {
 public:
  SimulcastEncoderAdapter(const Environment& env, VideoEncoderFactory* factory, SdpVideoFormat format)
      : env_(env), factory_(factory), format_(std::move(format)) {}
  ~SimulcastEncoderAdapter() override { Release(); }

  // A null codec is refused before anything changes. Past that, the old layers go first, and a
  // layer that fails takes down the ones built before it, so a failed call leaves none.
  int InitEncode(const VideoCodec* codec, const Settings& settings) override {
    if (!codec) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    Release();
    codec_ = *codec;
    std::vector<VideoCodec::SimulcastStream> streams = codec->simulcast_streams;
    if (streams.empty())
      streams.push_back({codec->width, codec->height, codec->max_framerate, codec->min_bitrate_kbps,
                         codec->start_bitrate_kbps, codec->max_bitrate_kbps, true});
    for (size_t i = 0; i < streams.size(); ++i) {
      // Skipped streams still use up an index: with streams on, off, on the two layers carry 0 and
      // 2.
      if (!streams[i].active) continue;
      auto layer = std::make_unique<Layer>();
      layer->index = static_cast<int>(i);
      layer->stream = streams[i];
      layer->encoder = factory_->Create(env_, format_);
      if (!layer->encoder) {
        Release();
        return WEBRTC_VIDEO_CODEC_ERROR;
      }
      VideoCodec c = *codec;
      // Without its stream list the copy describes one plain stream, sized and rated by the lines
      // below.
      c.simulcast_streams.clear();
      c.width = streams[i].width;
      c.height = streams[i].height;
      c.max_framerate = streams[i].max_framerate;
      c.start_bitrate_kbps = streams[i].target_bitrate_kbps;
      c.max_bitrate_kbps = streams[i].max_bitrate_kbps;
      c.min_bitrate_kbps = streams[i].min_bitrate_kbps;
      if (const int r = layer->encoder->InitEncode(&c, settings); r != WEBRTC_VIDEO_CODEC_OK) {
        Release();
        return r;
      }
      // The encoder is given a raw pointer to its layer. The layer lives on the heap, so moving
      // the unique_ptr into layers_ does not change that address.
      layer->encoder->RegisterEncodeCompleteCallback(layer.get());
      layer->sink = callback_;
      layers_.push_back(std::move(layer));
    }
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int RegisterEncodeCompleteCallback(EncodedImageCallback* callback) override {
    callback_ = callback;
    // Layers built before this call hold the earlier sink, perhaps null, and must be updated.
    for (auto& l : layers_) l->sink = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }

  int Release() override {
    layers_.clear();
    return WEBRTC_VIDEO_CODEC_OK;
  }

  // frame_types, when given, has one entry per encoding (or one for all).
  int Encode(const VideoFrame& frame, const std::vector<VideoFrameType>* frame_types) override {
    if (layers_.empty() || !callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    for (auto& l : layers_) {
      std::vector<VideoFrameType> types;
      // An index past the end takes the last entry: with one entry for three streams, all read
      // entry 0.
      if (frame_types && !frame_types->empty())
        types.push_back((*frame_types)[std::min<size_t>(static_cast<size_t>(l->index), frame_types->size() - 1)]);
      VideoFrame scaled = frame;
      scoped_refptr<VideoFrameBuffer> buffer = frame.video_frame_buffer();
      // The whole picture is scaled with no cropping, so a stream of another aspect ratio gets a
      // stretched one.
      if (buffer && (buffer->width() != l->stream.width || buffer->height() != l->stream.height)) {
        scoped_refptr<VideoFrameBuffer> s =
            buffer->CropAndScale(0, 0, buffer->width(), buffer->height(), l->stream.width, l->stream.height);
        if (!s) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
        scaled.set_video_frame_buffer(s);
      }
      // The first failure ends the call; layers before it have already encoded this frame.
      if (const int r = l->encoder->Encode(scaled, types.empty() ? nullptr : &types); r != WEBRTC_VIDEO_CODEC_OK)
        return r;
    }
    return WEBRTC_VIDEO_CODEC_OK;
  }

  // Lower encodings first, each up to its target; what is left goes to the highest, up to its maximum.
  void SetRates(const RateControlParameters& rates) override {
    uint64_t left = rates.bitrate_bps;
    std::vector<uint32_t> share(layers_.size(), 0);
    for (size_t i = 0; i < layers_.size(); ++i) {
      // With 2000 kbps and targets of 500 and 1000, the shares are 500 and 1000 and 500 is left
      // over; with 700 they are 500 and 200. A target of zero counts as 1 kbps.
      const uint64_t want = uint64_t(std::max(layers_[i]->stream.target_bitrate_kbps, 1)) * 1000;
      share[i] = static_cast<uint32_t>(std::min(left, want));
      left -= share[i];
    }
    if (!layers_.empty() && left > 0) {
      const int max_kbps = layers_.back()->stream.max_bitrate_kbps;
      // Without a maximum the cap is the largest value the 32-bit share can hold.
      const uint64_t cap = max_kbps > 0 ? uint64_t(max_kbps) * 1000 : UINT32_MAX;
      share.back() = static_cast<uint32_t>(std::min<uint64_t>(cap, share.back() + left));
    }
    for (size_t i = 0; i < layers_.size(); ++i) {
      RateControlParameters p{share[i], std::min<double>(rates.framerate_fps, layers_[i]->stream.max_framerate)};
      layers_[i]->encoder->SetRates(p);
    }
  }

  EncoderInfo GetEncoderInfo() const override {
    EncoderInfo info;
    info.supports_simulcast = true;
    info.implementation_name = "SimulcastEncoderAdapter (";
    for (size_t i = 0; i < layers_.size(); ++i) {
      const EncoderInfo li = layers_[i]->encoder->GetEncoderInfo();
      info.implementation_name += (i ? ", " : "") + li.implementation_name;
      info.is_hardware_accelerated = info.is_hardware_accelerated || li.is_hardware_accelerated;
      // Native handles count as supported only when each layer's encoder takes them, while one
      // hardware encoder is enough for the flag above.
      info.supports_native_handle = i == 0 ? li.supports_native_handle : info.supports_native_handle && li.supports_native_handle;
    }
    info.implementation_name += ")";
    return info;
  }

 private:
  struct Layer : EncodedImageCallback {
    int index = 0;
    VideoCodec::SimulcastStream stream;
    std::unique_ptr<VideoEncoder> encoder;
    EncodedImageCallback* sink = nullptr;
    Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo* info) override {
      EncodedImage copy = image;
      copy.simulcast_index = index;
      return sink ? sink->OnEncodedImage(copy, info) : Result{Result::ERROR_SEND_FAILED};
    }
  };

  Environment env_;
  // Not owned: it must outlive every later InitEncode call.
  VideoEncoderFactory* factory_;
  SdpVideoFormat format_;
  VideoCodec codec_;
  EncodedImageCallback* callback_ = nullptr;
  std::vector<std::unique_ptr<Layer>> layers_;
};

}  // namespace

std::unique_ptr<VideoEncoder> CreateSimulcastEncoderAdapter(const Environment& env, VideoEncoderFactory* factory,
                                                            const SdpVideoFormat& format) {
  return std::make_unique<SimulcastEncoderAdapter>(env, factory, format);
}

}  // namespace lumeric
