// The options a local track is published with, and the small value types they are made of.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/native/rtp_parameters.h"
#include "webrtc/native/video_encoder_backend.h"

namespace velmora::room {

enum class VideoCodec : uint8_t { VP8 = 0, H264 = 1, VP9 = 2, AV1 = 3, H265 = 4 };
enum class TrackKind : uint8_t { Audio = 0, Video = 1 };
enum class TrackSource : uint8_t { Unknown = 0, Camera = 1, Microphone = 2, ScreenShare = 3, ScreenShareAudio = 4 };

// "vp8", "h264", "vp9", "av1", "h265" ("vp8" for a number outside the list).
std::string_view codec_name(VideoCodec codec);

struct VideoEncoding {
  uint64_t max_bitrate = 0;  // bit/s
  double max_framerate = 0;  // frames/s
  bool operator==(const VideoEncoding&) const = default;
};

struct AudioEncoding {
  uint64_t max_bitrate = 0;  // bit/s
  bool operator==(const AudioEncoding&) const = default;
};

// A layer's bitrate and frame rate, and its size in pixels.
struct VideoPreset {
  VideoEncoding encoding;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const VideoPreset&) const = default;
};

struct TrackPublishOptions {
  std::optional<VideoEncoding> video_encoding;
  std::optional<AudioEncoding> audio_encoding;
  std::string stream;
  std::optional<std::vector<VideoPreset>> simulcast_layers;
  std::optional<std::string> scalability_mode;
  bool dtx = true;
  bool red = true;
  bool simulcast = true;
  bool preconnect_buffer = false;
  bool packet_trailer_user_timestamp = false;
  bool packet_trailer_frame_id = false;
  bool packet_trailer_user_data = false;
  VideoCodec video_codec = VideoCodec::VP8;
  TrackSource source = TrackSource::Unknown;
  std::optional<webrtc::DegradationPreference> degradation_preference;
  webrtc::VideoEncoderBackend video_encoder_backend = webrtc::VideoEncoderBackend::Auto;
  bool operator==(const TrackPublishOptions&) const = default;
};

// The options the program publishes the desktop track with: one H.264 layer of at most 3,000,000 bit/s
// and 20 frames a second, a screen share, no simulcast; every other option at its default.
TrackPublishOptions desktop_track_publish_options();

// The packet-trailer features (velmora_protocol::PacketTrailerFeature numbers) of the three trailer
// flags that are set: user timestamp, frame id, user data, in that order.
std::vector<int32_t> packet_trailer_features_from_options(const TrackPublishOptions& options);

// The sender's degradation preference: the option when given, else by source (a camera keeps its frame
// rate, a screen share its resolution, any other source balances the two).
webrtc::DegradationPreference degradation_preference_for(const TrackPublishOptions& options);

// The preference's name: "MaintainFramerateAndResolution", "MaintainFramerate", "MaintainResolution",
// "Balanced".
std::string_view degradation_preference_name(webrtc::DegradationPreference preference);

}  // namespace velmora::room
