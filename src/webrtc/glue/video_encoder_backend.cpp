/*
 * Carries a sender's encoder choice as a text parameter of the video format.
 * SetVideoEncoderBackend installs a selector, which remembers the format of the encoder last
 * reported and answers with that format and the preferred backend's text. Writing and reading the
 * parameter use one table of texts, so a backend from 1 to 6 reads back as the number that was
 * written.
 */
#include "webrtc/glue/video_encoder_backend.h"

#include <string_view>

#include "lumeric/api/rtp_transceiver.h"
#include "lumeric/base/logging.h"

namespace velmora_ffi {

namespace {

// Indexed by backend number, so the order must follow the kBackend constants: kBackendNvenc is 3
// and kTexts[3] is "nvenc".
constexpr const char* kTexts[] = {"auto", "software", "hardware", "nvenc", "vaapi", "videotoolbox", "preencoded"};

class FixedVideoEncoderSelector final : public lumeric::VideoEncoderSelectorInterface {
 public:
  explicit FixedVideoEncoderSelector(uint32_t backend) : preferred_(backend) {}

  void OnCurrentEncoder(const lumeric::SdpVideoFormat& format) override {
    current_ = format;
    const std::optional<uint32_t> backend = VideoEncoderBackendOf(format);
    // With preference 1, a reported "nvenc" or a format without the parameter leaves this false
    // and the next bitrate or resolution report asks for "software"; a reported "software"
    // silences both.
    matched_ = backend && *backend == preferred_;
  }

  std::optional<lumeric::SdpVideoFormat> OnAvailableBitrate(int64_t) override { return AskOnce(); }
  std::optional<lumeric::SdpVideoFormat> OnResolutionChange(const lumeric::RenderResolution&) override {
    return AskOnce();
  }

  std::optional<lumeric::SdpVideoFormat> OnEncoderBroken() override {
    if (!current_) return std::nullopt;
    matched_ = true;
    return WithVideoEncoderBackend(*current_, preferred_);
  }

 private:
  std::optional<lumeric::SdpVideoFormat> AskOnce() {
    if (matched_ || !current_) return std::nullopt;
    matched_ = true;
    return WithVideoEncoderBackend(*current_, preferred_);
  }

  const uint32_t preferred_;
  // True when no request is due: the reported encoder has the preferred backend, or it was already
  // asked for.
  bool matched_ = false;
  std::optional<lumeric::SdpVideoFormat> current_;
};

}  // namespace

const char* VideoEncoderBackendText(uint32_t backend) {
  // A number past the table, such as 7, becomes "auto", which VideoEncoderBackendOf reads as no
  // preference.
  return backend < std::size(kTexts) ? kTexts[backend] : kTexts[0];
}

std::optional<uint32_t> VideoEncoderBackendOf(const lumeric::SdpVideoFormat& format) {
  const auto it = format.parameters.find(kVideoEncoderBackendKey);
  if (it == format.parameters.end()) return std::nullopt;
  for (uint32_t b = kBackendSoftware; b <= kBackendPreEncoded; ++b)
    if (it->second == kTexts[b]) return b;
  return std::nullopt;
}

lumeric::SdpVideoFormat WithVideoEncoderBackend(lumeric::SdpVideoFormat format, uint32_t backend) {
  format.parameters[kVideoEncoderBackendKey] = VideoEncoderBackendText(backend);
  return format;
}

lumeric::SdpVideoFormat WithoutVideoEncoderBackend(lumeric::SdpVideoFormat format) {
  format.parameters.erase(kVideoEncoderBackendKey);
  return format;
}

std::unique_ptr<lumeric::VideoEncoderSelectorInterface> CreateFixedVideoEncoderSelector(uint32_t backend) {
  return std::make_unique<FixedVideoEncoderSelector>(backend);
}

void SetVideoEncoderBackend(lumeric::RtpSenderInterface& sender, uint32_t backend) {
  if (sender.media_type() != lumeric::MediaType::VIDEO) {
    LUM_LOG(LS_WARNING) << "Ignoring video encoder backend preference on non-video sender.";
    return;
  }
  // A selector for 0 could never match, because VideoEncoderBackendOf returns 1 to 6 or nothing,
  // so it would ask for a switch after each reported encoder.
  if (backend == kBackendAuto) {
    sender.SetEncoderSelector(nullptr);
    return;
  }
  sender.SetEncoderSelector(CreateFixedVideoEncoderSelector(backend));
}

}  // namespace velmora_ffi
