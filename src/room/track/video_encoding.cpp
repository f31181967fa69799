/*
 * Chooses the encodings a video track is published with and describes them as layers for the
 * service. compute_video_encodings finds the full-size preset, adds lower simulcast presets where
 * the size allows it, and has into_rtp_encodings turn them into sender parameters.
 * video_layers_from_encodings then works back from those parameters to a size, quality and bitrate
 * per layer. Presets must run from low to high on the way, since the layer names are given out by
 * position.
 */
#include "room/track/video_encoding.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora::room {
namespace {

namespace vp = velmora_protocol;

constexpr VideoPreset preset(uint32_t width, uint32_t height, uint64_t bitrate, double framerate) {
  return VideoPreset{VideoEncoding{bitrate, framerate}, width, height};
}

// Truncates toward zero; a negative or undefined value gives 0, one beyond the range the maximum.
template <class Float>
uint64_t saturating_u64(Float value) {
  // Written as a negated comparison so that NaN, which compares false with everything, also ends
  // here. The upper bound below is 2^64 itself, because the largest 64-bit integer has no exact
  // floating-point form.
  if (!(value > Float(0))) return 0;
  if (value >= Float(18446744073709551616.0)) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

uint32_t saturating_u32(double value) {
  if (!(value > 0.0)) return 0;
  if (value >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

// Scales the preset tables' bitrates for codecs that get a smaller budget: 3,000,000 becomes
// 2,100,000 for AV1. An encoding set in the options does not pass through here.
uint64_t bitrate_for_codec(uint64_t bitrate, VideoCodec codec) {
  float factor;
  switch (codec) {
    case VideoCodec::AV1: factor = 0.7f; break;
    case VideoCodec::VP9: factor = 0.85f; break;
    default: return bitrate;
  }
  const float product = static_cast<float>(bitrate) * factor;
  return saturating_u64(product);
}

// Takes bitrate and frame rate from the first row wider than the long side, but keeps the track's
// own size. The comparison is strict: a 1280x720 camera track takes the 1920 row, so 3,000,000 at
// 30 before the codec factor. A size beyond the last row takes the last row.
VideoPreset initial_preset(uint32_t width, uint32_t height, const TrackPublishOptions& options) {
  if (options.video_encoding) return VideoPreset{*options.video_encoding, width, height};
  std::span<const VideoPreset> table;
  if (options.source == TrackSource::ScreenShare) {
    table = SCREEN_SHARE_PRESETS;
  } else if (is_aspect_16_9(width, height)) {
    table = CAMERA_PRESETS_16_9;
  } else {
    table = CAMERA_PRESETS_4_3;
  }
  const uint32_t long_side = std::max(width, height);
  const auto row = std::find_if(table.begin(), table.end(), [&](const VideoPreset& p) { return p.width > long_side; });
  const VideoPreset& chosen = row == table.end() ? table.back() : *row;
  return VideoPreset{VideoEncoding{bitrate_for_codec(chosen.encoding.max_bitrate, options.video_codec),
                                   chosen.encoding.max_framerate},
                     width, height};
}

}  // namespace

// The rows of each table must stay in order of rising width, since the search in initial_preset
// stops at the first match.
const std::array<VideoPreset, 9> CAMERA_PRESETS_4_3 = {
    preset(160, 120, 80'000, 15),      preset(240, 180, 100'000, 15),     preset(320, 240, 150'000, 15),
    preset(480, 360, 225'000, 20),     preset(640, 480, 300'000, 20),     preset(720, 540, 450'000, 25),
    preset(960, 720, 1'500'000, 30),   preset(1440, 1080, 2'500'000, 30), preset(1920, 1440, 3'500'000, 30),
};

const std::array<VideoPreset, 9> CAMERA_PRESETS_16_9 = {
    preset(160, 90, 90'000, 15),       preset(320, 180, 160'000, 15),     preset(384, 216, 180'000, 15),
    preset(640, 360, 450'000, 20),     preset(960, 540, 800'000, 25),     preset(1280, 720, 1'700'000, 30),
    preset(1920, 1080, 3'000'000, 30), preset(2560, 1440, 5'000'000, 30), preset(3840, 2160, 8'000'000, 30),
};

const std::array<VideoPreset, 5> SCREEN_SHARE_PRESETS = {
    preset(640, 360, 200'000, 3),      preset(1280, 720, 400'000, 5),     preset(1280, 720, 1'000'000, 15),
    preset(1920, 1080, 1'500'000, 15), preset(1920, 1080, 3'000'000, 30),
};

const std::array<std::string_view, 3> LAYER_RIDS = {"q", "h", "f"};

// Picks the nearer of the two ratios, with the boundary near 1.556, so 3:2 counts as 4:3. Using
// the long and short sides makes portrait sizes work alike. For 0x0 the ratio is NaN, the
// comparison is false and the answer is 4:3.
bool is_aspect_16_9(uint32_t width, uint32_t height) {
  const float long_side = static_cast<float>(std::max(width, height));
  const float short_side = static_cast<float>(std::min(width, height));
  const float ratio = long_side / short_side;
  const float d16 = std::fabs(ratio - 16.0f / 9.0f);
  const float d4 = std::fabs(ratio - 4.0f / 3.0f);
  return d4 > d16;
}

std::vector<webrtc::RtpEncodingParameters> compute_video_encodings(uint32_t width, uint32_t height,
                                                                   const TrackPublishOptions& options) {
  const VideoPreset initial = initial_preset(width, height, options);
  // A scalability mode takes precedence over simulcast: its layers travel inside a single
  // encoding. One preset goes in, so front() exists.
  if (options.scalability_mode) {
    auto encodings = into_rtp_encodings(width, height, std::span(&initial, 1));
    encodings.front().scalability_mode = *options.scalability_mode;
    return encodings;
  }
  if (!options.simulcast) return into_rtp_encodings(width, height, std::span(&initial, 1));

  const std::vector<VideoPreset> lower =
      options.simulcast_layers
          ? *options.simulcast_layers
          : compute_default_simulcast_presets(options.source == TrackSource::ScreenShare, initial);
  const size_t n = lower.size();
  const uint32_t long_side = std::max(width, height);
  std::vector<VideoPreset> presets;
  // Uses the highest of the lower presets, which are the last ones in the list. A 1280x720 camera
  // track gets 320x180, 640x360 and itself; a 640x480 one gets 480x360 and itself.
  if (n >= 2 && long_side >= 960) {
    presets = {lower[n - 2], lower[n - 1], initial};
  } else if (n >= 1 && long_side >= 480) {
    presets = {lower[n - 1], initial};
  } else {
    // Below 480 pixels, and also for an empty layer list given with a larger size: the full size alone.
    presets = {initial};
  }
  return into_rtp_encodings(width, height, presets);
}

// For a screen share, bitrate is divided by 4 for the halved sides and by the drop in frame rate.
// From 1920x1080 at 3,000,000 and 30 frames, steps is 10 and the divisor 40; the resulting 75,000
// is raised to the floor of 150,000, for a 960x540 layer at 3 frames.
std::vector<VideoPreset> compute_default_simulcast_presets(bool screen_share, const VideoPreset& initial) {
  if (screen_share) {
    // At least one step of 3 frames a second, so that a rate below 3 never divides by zero.
    const uint64_t steps = std::max<uint64_t>(1, saturating_u64(initial.encoding.max_framerate / 3.0));
    const uint64_t divisor = steps > std::numeric_limits<uint64_t>::max() / 4 ? std::numeric_limits<uint64_t>::max()
                                                                               : steps * 4;
    const uint64_t bitrate = std::max<uint64_t>(150'000, initial.encoding.max_bitrate / divisor);
    return {VideoPreset{VideoEncoding{bitrate, 3.0}, initial.width / 2, initial.height / 2}};
  }
  if (is_aspect_16_9(initial.width, initial.height)) {
    return {preset(320, 180, 160'000, 15), preset(640, 360, 450'000, 20)};
  }
  return {preset(240, 180, 100'000, 15), preset(480, 360, 225'000, 20)};
}

std::vector<webrtc::RtpEncodingParameters> into_rtp_encodings(uint32_t width, uint32_t height,
                                                              std::span<const VideoPreset> presets) {
  const size_t count = std::min(presets.size(), LAYER_RIDS.size());
  std::vector<webrtc::RtpEncodingParameters> encodings;
  encodings.reserve(count);
  const double own_short = static_cast<double>(std::min(width, height));
  for (size_t i = 0; i < count; ++i) {
    const VideoPreset& p = presets[i];
    // Compares short sides, so a landscape preset also fits a portrait track. 0/0 gives NaN, read
    // below as no scaling, and a preset larger than the track is held at 1.0 so that nothing is
    // scaled up.
    const double quotient = own_short / static_cast<double>(std::min(p.width, p.height));
    webrtc::RtpEncodingParameters e;
    e.rid = std::string(LAYER_RIDS[i]);
    e.active = true;
    e.max_bitrate = p.encoding.max_bitrate;
    e.max_framerate = p.encoding.max_framerate;
    e.scale_resolution_down_by = std::isnan(quotient) ? 1.0 : std::max(1.0, quotient);
    e.priority = webrtc::Priority::Low;
    encodings.push_back(std::move(e));
  }
  // Names are already assigned, so the swap moves each layer with its rid. For 1280x720 with three
  // presets the result is f at scale 1, h at 2 and q at 4, the full size first.
  if (encodings.size() >= 2) std::swap(encodings.front(), encodings.back());
  return encodings;
}

std::vector<vp::VideoLayer> video_layers_from_encodings(
    uint32_t width, uint32_t height, std::span<const webrtc::RtpEncodingParameters> encodings) {
  auto layer = [](vp::VideoQuality quality, uint32_t w, uint32_t h, uint32_t bitrate) {
    vp::VideoLayer l;
    l.quality = static_cast<int32_t>(quality);
    l.width = w;
    l.height = h;
    l.bitrate = bitrate;
    return l;
  };
  if (encodings.empty()) return {layer(vp::VideoQuality::High, width, height, 0)};

  if (encodings.size() == 1 && encodings.front().scalability_mode) {
    // The cap of 32 keeps the shift below the width of a 32-bit integer, beyond which shifting is
    // undefined. For L3T3 at 1280x720 and 3,000,000, the layers are 320x180, 640x360 and 1280x720
    // with 1,000,000 each, rated Low, Medium and High.
    const uint32_t k = std::min<uint32_t>(32, spatial_layers_of_scalability_mode(*encodings.front().scalability_mode));
    if (k >= 2) {
      const auto bitrate = static_cast<uint32_t>(encodings.front().max_bitrate.value_or(0) / k);
      std::vector<vp::VideoLayer> layers;
      layers.reserve(k);
      for (uint32_t i = 0; i < k; ++i) {
        const uint32_t shift = k - 1 - i;  // at most 31
        const auto quality = i == k - 1 ? vp::VideoQuality::High
                             : i == k - 2 ? vp::VideoQuality::Medium
                                          : vp::VideoQuality::Low;
        layers.push_back(layer(quality, width >> shift, height >> shift, bitrate));
      }
      return layers;
    }
  }

  std::vector<vp::VideoLayer> layers;
  layers.reserve(encodings.size());
  for (const webrtc::RtpEncodingParameters& e : encodings) {
    const auto quality = e.rid == "q" ? vp::VideoQuality::Low
                         : e.rid == "h" ? vp::VideoQuality::Medium
                                        : vp::VideoQuality::High;
    // An encoding without a scale counts as full size. The saturating conversion keeps odd scales
    // defined: a scale of 0 gives infinity and so the maximum.
    const double scale = e.scale_resolution_down_by.value_or(1.0);
    layers.push_back(layer(quality, saturating_u32(width / scale), saturating_u32(height / scale),
                           static_cast<uint32_t>(e.max_bitrate.value_or(0))));
  }
  return layers;
}

// Reads the number after the leading L, so "L3T3_KEY" gives 3. Any other form, such as "S2T1" or
// an L without digits, counts as one layer. The range check after each digit stops a long number
// before the 64-bit value can overflow.
uint32_t spatial_layers_of_scalability_mode(std::string_view mode) {
  if (mode.empty() || mode.front() != 'L') return 1;
  uint64_t value = 0;
  size_t digits = 0;
  for (size_t i = 1; i < mode.size() && mode[i] >= '0' && mode[i] <= '9'; ++i, ++digits) {
    value = value * 10 + static_cast<uint64_t>(mode[i] - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return 1;
  }
  if (digits == 0 || value < 2) return 1;
  return static_cast<uint32_t>(value);
}

}  // namespace velmora::room
