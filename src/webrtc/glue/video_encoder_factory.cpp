/*
 * Offers and makes video encoders from a software factory and a list of further factories, each
 * tagged with a backend number. The outer Create checks that the codec is offered and hands the
 * format, backend parameter included, to a simulcast adapter together with the internal factory.
 * The internal factory reads the backend, strips the parameter, tries the encoders of that backend
 * and then falls back to others, except that a failed pre-encoded request yields null. The
 * constructor puts just the pass-through factory in the list, so the loops that skip it find
 * nothing to use.
 */
#include "webrtc/glue/video_encoder_factory.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

#include "lumeric/base/logging.h"
#include "lumeric/api/video/simulcast_encoder_adapter.h"
#include "lumeric/api/video/software_encoder_factory.h"
#include "webrtc/glue/passthrough_video_encoder.h"
#include "webrtc/glue/video_encoder_backend.h"

namespace velmora_ffi {

using lumeric::SdpVideoFormat;

namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool IsH265Name(std::string_view n) { return EqualsIgnoreCase(n, "H265") || EqualsIgnoreCase(n, "HEVC"); }

// The entries a plain "hardware" request may use; leaving out pre-encoded keeps such a request
// from reaching the pass-through encoder.
bool IsHardwareKind(uint32_t backend) {
  return backend == kBackendHardware || backend == kBackendNvenc || backend == kBackendVaapi ||
         backend == kBackendVideoToolbox;
}

void LogPreferredHardwareEncoder() {
  const char* value = std::getenv("VELMORA_PREFERRED_HW_ENCODER");
  if (!value) return;
  const std::string_view v = value;
  // The comparison is exact, so "NVENC" is reported as invalid; no branch changes which encoder is
  // chosen.
  if (v == "nvenc") {
    LUM_LOG(LS_WARNING) << "VELMORA_PREFERRED_HW_ENCODER=nvenc requested, but NVENC support is not compiled in; "
                           "falling back to other encoders.";
  } else if (v == "vaapi") {
    LUM_LOG(LS_WARNING) << "VELMORA_PREFERRED_HW_ENCODER=vaapi requested, but VAAPI support is not compiled in; "
                           "falling back to other encoders.";
  } else {
    LUM_LOG(LS_WARNING) << "Ignoring invalid VELMORA_PREFERRED_HW_ENCODER=\"" << v
                        << "\"; expected \"nvenc\" or \"vaapi\".";
  }
}

}  // namespace

bool PassthroughNameMatch(const std::string& a, const std::string& b) {
  if (EqualsIgnoreCase(a, b)) return true;
  // For example "hevc" matches "H265", while "H264" and "HEVC" do not match.
  return a.size() == 4 && b.size() == 4 && IsH265Name(a) && IsH265Name(b);
}

VideoEncoderFactory::InternalFactory::InternalFactory() : software_(lumeric::CreateSoftwareVideoEncoderFactory()) {
  // The pass-through factory shares the list with real encoders, so each loop that serves a
  // request without this backend has to skip its entry.
  entries_.push_back({kBackendPreEncoded, std::make_unique<PassthroughVideoEncoderFactory>()});
  LogPreferredHardwareEncoder();
}

VideoEncoderFactory::InternalFactory::~InternalFactory() = default;

bool VideoEncoderFactory::InternalFactory::Takes(const Entry& entry, uint32_t backend) const {
  // A request for hardware (2) takes an nvenc entry (3), but a request for nvenc does not take an
  // entry tagged hardware.
  return entry.backend == backend || (backend == kBackendHardware && IsHardwareKind(entry.backend));
}

bool VideoEncoderFactory::InternalFactory::Matches(const Entry& entry, const SdpVideoFormat& offered,
                                                   const SdpVideoFormat& f) const {
  // Pass-through goes by name alone, so differing format parameters do not stop a match.
  return entry.backend == kBackendPreEncoded ? PassthroughNameMatch(offered.name, f.name) : offered.IsSameCodec(f);
}

std::vector<SdpVideoFormat> VideoEncoderFactory::InternalFactory::GetSupportedFormats() const {
  std::vector<SdpVideoFormat> formats;
  for (SdpVideoFormat& f : software_->GetSupportedFormats()) {
    bool seen = false;
    // Scalability modes are not compared: of two formats with equal name and parameters the first
    // stays.
    for (const SdpVideoFormat& g : formats) seen |= g.name == f.name && g.parameters == f.parameters;
    if (!seen) formats.push_back(std::move(f));
  }
  for (const Entry& e : entries_)
    if (e.backend != kBackendPreEncoded)
      for (SdpVideoFormat& f : e.factory->GetSupportedFormats()) formats.push_back(std::move(f));
  // Fixed before pass-through formats are added, so those are compared only with the formats of
  // real encoders. With VP8 and H264 collected, a pass-through H264 is added and a pass-through
  // H265 is left out.
  const size_t collected = formats.size();
  for (const Entry& e : entries_) {
    if (e.backend != kBackendPreEncoded) continue;
    for (SdpVideoFormat& f : e.factory->GetSupportedFormats()) {
      for (size_t i = 0; i < collected; ++i) {
        if (PassthroughNameMatch(formats[i].name, f.name)) {
          formats.push_back(std::move(f));
          // f has been moved from, so a second match must not add it again.
          break;
        }
      }
    }
  }
  return formats;
}

std::vector<SdpVideoFormat> VideoEncoderFactory::InternalFactory::GetImplementations() const {
  std::vector<SdpVideoFormat> out;
  for (const Entry& e : entries_) {
    if (e.backend == kBackendPreEncoded) continue;
    for (const SdpVideoFormat& f : e.factory->GetImplementations()) {
      out.push_back(WithVideoEncoderBackend(f, e.backend));
      // An nvenc format is listed twice, as "nvenc" and as "hardware", since Takes serves it for
      // both requests; an entry tagged hardware has that text already.
      if (e.backend == kBackendNvenc || e.backend == kBackendVaapi || e.backend == kBackendVideoToolbox)
        out.push_back(WithVideoEncoderBackend(f, kBackendHardware));
    }
  }
  for (const SdpVideoFormat& f : software_->GetImplementations())
    out.push_back(WithVideoEncoderBackend(f, kBackendSoftware));
  return out;
}

lumeric::CodecSupport VideoEncoderFactory::InternalFactory::QueryCodecSupport(
    const SdpVideoFormat& format, std::optional<std::string> scalability_mode) const {
  const std::optional<uint32_t> backend = VideoEncoderBackendOf(format);
  const SdpVideoFormat f = WithoutVideoEncoderBackend(format);
  const std::vector<SdpVideoFormat> software = software_->GetSupportedFormats();
  // An empty backend equals no number, so a format without a preference skips both branches and
  // goes to the general answer below.
  if (backend == kBackendSoftware) {
    if (auto match = lumeric::FuzzyMatchSdpVideoFormat(software, f)) {
      // scalability_mode is copied, because the general answer may need it again.
      const lumeric::CodecSupport s = software_->QueryCodecSupport(*match, scalability_mode);
      if (s.is_supported) return s;
    }
  } else if (backend) {
    for (const Entry& e : entries_) {
      if (!Takes(e, *backend)) continue;
      for (const SdpVideoFormat& offered : e.factory->GetSupportedFormats())
        if (Matches(e, offered, f)) return {true, true};
    }
  }
  lumeric::CodecSupport answer;
  if (auto match = lumeric::FuzzyMatchSdpVideoFormat(software, f))
    answer = software_->QueryCodecSupport(*match, scalability_mode);
  if (!answer.is_supported) {
    for (const Entry& e : entries_) {
      if (e.backend == kBackendPreEncoded) continue;
      for (const SdpVideoFormat& offered : e.factory->GetSupportedFormats())
        if (offered.IsSameCodec(f)) return {true, true};
    }
  }
  return answer;
}

std::unique_ptr<lumeric::VideoEncoder> VideoEncoderFactory::InternalFactory::Create(const lumeric::Environment& env,
                                                                                    const SdpVideoFormat& format) {
  const std::optional<uint32_t> backend = VideoEncoderBackendOf(format);
  const SdpVideoFormat f = WithoutVideoEncoderBackend(format);
  bool warn = false;
  if (backend == kBackendSoftware) {
    if (auto match = lumeric::FuzzyMatchSdpVideoFormat(software_->GetSupportedFormats(), f))
      if (auto encoder = software_->Create(env, *match)) return encoder;
    warn = true;
  } else if (backend) {
    for (const Entry& e : entries_) {
      if (!Takes(e, *backend)) continue;
      for (const SdpVideoFormat& offered : e.factory->GetSupportedFormats()) {
        if (!Matches(e, offered, f)) continue;
        // A null encoder does not end the search, which goes on with the next offered format or
        // entry.
        if (auto encoder = e.factory->Create(env, f)) return encoder;
      }
    }
    // This has to come before the shared fallback, which would otherwise give a sender of encoded
    // frames a software encoder.
    if (*backend == kBackendPreEncoded) {
      LUM_LOG(LS_ERROR) << "Pre-encoded pass-through encoder is unavailable for " << f.ToString()
                        << "; refusing to fall back to a real encoder.";
      return nullptr;
    }
    warn = true;
  }
  if (warn) {
    // Reading *backend is valid here, as warn is set only in branches where backend holds a value.
    LUM_LOG(LS_WARNING) << "Requested video encoder backend " << VideoEncoderBackendText(*backend)
                        << " is unavailable for " << f.ToString() << "; falling back to another compatible encoder.";
  }
  // Serves formats without a preference as well as requests whose backend failed; real encoders
  // from the list go before software.
  for (const Entry& e : entries_) {
    if (e.backend == kBackendPreEncoded) continue;
    for (const SdpVideoFormat& offered : e.factory->GetSupportedFormats())
      if (offered.IsSameCodec(f)) return e.factory->Create(env, f);
  }
  if (auto match = lumeric::FuzzyMatchSdpVideoFormat(software_->GetSupportedFormats(), f))
    return software_->Create(env, *match);
  LUM_LOG(LS_ERROR) << "No VideoEncoder found for " << f.ToString();
  return nullptr;
}

VideoEncoderFactory::VideoEncoderFactory() : internal_(std::make_unique<InternalFactory>()) {}
VideoEncoderFactory::~VideoEncoderFactory() = default;

std::vector<SdpVideoFormat> VideoEncoderFactory::GetSupportedFormats() const { return internal_->GetSupportedFormats(); }
std::vector<SdpVideoFormat> VideoEncoderFactory::GetImplementations() const { return internal_->GetImplementations(); }
lumeric::CodecSupport VideoEncoderFactory::QueryCodecSupport(const SdpVideoFormat& format,
                                                             std::optional<std::string> scalability_mode) const {
  return internal_->QueryCodecSupport(format, std::move(scalability_mode));
}

std::unique_ptr<lumeric::VideoEncoder> VideoEncoderFactory::Create(const lumeric::Environment& env,
                                                                   const SdpVideoFormat& format) {
  // The adapter gets a plain pointer, so internal_ must outlive any adapter that still uses it. A
  // codec outside the list gives null.
  for (const SdpVideoFormat& f : internal_->GetSupportedFormats())
    if (f.IsSameCodec(format)) return lumeric::CreateSimulcastEncoderAdapter(env, internal_.get(), format);
  return nullptr;
}

}  // namespace velmora_ffi
