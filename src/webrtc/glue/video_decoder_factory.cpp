/*
 * Tells the native library which video formats can be decoded and makes the decoders for them. The
 * constructor tries the H.264 maker once and keeps the outcome in h264_available_, which the
 * format list and Create both read, so H.264 is neither offered nor made after a failed trial.
 * QueryCodecSupport answers from that same list, while Create goes by codec name alone.
 */
#include "webrtc/glue/video_decoder_factory.h"

#include <cctype>
#include <string_view>

#include "lumeric/base/logging.h"
#include "lumeric/api/video/software_decoder_factory.h"
#include "lumeric/api/video/software_encoder_factory.h"

namespace velmora_ffi {

using lumeric::SdpVideoFormat;
using lumeric::VideoCodecType;

namespace {

// Only name is upper-cased, so expected must be given in upper case: "vp9" matches "VP9", but no
// name matches an expected "vp9". The cast keeps std::toupper defined for chars that are negative.
bool NameIs(std::string_view name, std::string_view expected) {
  if (name.size() != expected.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(name[i])) != expected[i]) return false;
  return true;
}

// The formats of the native decoder of one codec, in its own order.
std::vector<SdpVideoFormat> DecoderFormats(std::string_view codec) {
  std::vector<SdpVideoFormat> out;
  for (SdpVideoFormat& f : lumeric::CreateSoftwareVideoDecoderFactory()->GetSupportedFormats())
    if (NameIs(f.name, codec)) out.push_back(std::move(f));
  return out;
}

std::vector<lumeric::ScalabilityMode> Av1EncoderModes() {
  for (const SdpVideoFormat& f : lumeric::CreateSoftwareVideoEncoderFactory()->GetSupportedFormats())
    if (NameIs(f.name, "AV1")) return f.scalability_modes;
  return {};
}

}  // namespace

VideoDecoderFactory::VideoDecoderFactory()
    : VideoDecoderFactory([] { return lumeric::CreateSoftwareVideoDecoder(VideoCodecType::kH264); }) {}

VideoDecoderFactory::VideoDecoderFactory(H264DecoderMaker h264) : h264_(std::move(h264)) {
  if (h264_) {
    std::unique_ptr<lumeric::VideoDecoder> probe = h264_();
    if (!probe) {
      LUM_LOG(LS_WARNING) << "H264Decoder::Create() returned null";
    } else {
      lumeric::VideoDecoder::Settings settings;
      settings.set_number_of_cores(1);
      settings.set_codec_type(VideoCodecType::kH264);
      // The probe is destroyed after this check; Create asks h264_ for a new decoder each time.
      if (probe->Configure(settings)) {
        h264_available_ = true;
        return;
      }
      LUM_LOG(LS_WARNING) << "Internal H264 decoder failed to configure; FFmpeg likely lacks the H.264 codec";
    }
  } else {
    LUM_LOG(LS_WARNING) << "Internal H264 decoder not compiled in (WEBRTC_USE_H264 off)";
  }
  // An empty maker, a null decoder and a failed Configure all end here, with h264_available_ still
  // false.
  LUM_LOG(LS_WARNING) << "Internal H264 decoder is unavailable, not advertising its formats";
}

std::vector<SdpVideoFormat> VideoDecoderFactory::GetSupportedFormats() const {
  std::vector<SdpVideoFormat> formats = {SdpVideoFormat("VP8")};
  for (SdpVideoFormat& f : DecoderFormats("VP9")) formats.push_back(std::move(f));
  if (h264_available_)
    for (SdpVideoFormat& f : DecoderFormats("H264")) formats.push_back(std::move(f));
  // AV1 is listed without asking the decoder factory; its scalability modes are those of the first
  // AV1 format of the software encoder factory, or none.
  formats.push_back(SdpVideoFormat("AV1", {{"profile", "0"}, {"level-idx", "5"}, {"tier", "0"}}, Av1EncoderModes()));
  return formats;
}

lumeric::CodecSupport VideoDecoderFactory::QueryCodecSupport(const SdpVideoFormat& format,
                                                             bool reference_scaling) const {
  const VideoCodecType type = lumeric::PayloadStringToCodecType(format.name);
  // This comes before the list is searched, so a listed VP8 format still gets a no when
  // reference_scaling is set.
  if (reference_scaling && type != VideoCodecType::kVP9 && type != VideoCodecType::kAV1) return {false, false};
  for (const SdpVideoFormat& f : GetSupportedFormats())
    if (format.IsSameCodec(f)) return {true, false};
  return {false, false};
}

std::unique_ptr<lumeric::VideoDecoder> VideoDecoderFactory::Create(const lumeric::Environment&,
                                                                   const SdpVideoFormat& format) {
  if (NameIs(format.name, "VP8")) return lumeric::CreateSoftwareVideoDecoder(VideoCodecType::kVP8);
  if (NameIs(format.name, "VP9")) return lumeric::CreateSoftwareVideoDecoder(VideoCodecType::kVP9);
  // With H.264 unavailable, the request matches no later name either and ends in the error and
  // null.
  if (NameIs(format.name, "H264") && h264_available_) return h264_();
  if (NameIs(format.name, "AV1")) return lumeric::CreateSoftwareVideoDecoder(VideoCodecType::kAV1);
  LUM_LOG(LS_ERROR) << "No VideoDecoder found for " << format.ToString();
  return nullptr;
}

}  // namespace velmora_ffi
