/*
 * Maps publish options to the values that signalling and the sender need: codec names, trailer
 * feature numbers and a degradation preference, plus the preset for the desktop track. The
 * functions are independent, keep no state and give a fallback for values they do not list.
 */
#include "room/track/publish_options.h"

#include "protocol/messages/enums.h"

namespace velmora::room {

std::string_view codec_name(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return "h264";
    case VideoCodec::VP9: return "vp9";
    case VideoCodec::AV1: return "av1";
    case VideoCodec::H265: return "h265";
    // VP8 shares the fallback below the switch. With no default label, a compiler can warn when a
    // new codec is left out here.
    case VideoCodec::VP8: break;
  }
  return "vp8";
}

TrackPublishOptions desktop_track_publish_options() {
  TrackPublishOptions options;
  options.video_encoding = VideoEncoding{3'000'000, 20.0};
  options.video_codec = VideoCodec::H264;
  options.source = TrackSource::ScreenShare;
  // Simulcast is on by default, so it must be switched off explicitly to keep the desktop at one
  // layer.
  options.simulcast = false;
  return options;
}

std::vector<int32_t> packet_trailer_features_from_options(const TrackPublishOptions& options) {
  using velmora_protocol::PacketTrailerFeature;
  // Stays empty with default options, since all three flags start as false.
  std::vector<int32_t> features;
  if (options.packet_trailer_user_timestamp) features.push_back(static_cast<int32_t>(PacketTrailerFeature::PtfUserTimestamp));
  if (options.packet_trailer_frame_id) features.push_back(static_cast<int32_t>(PacketTrailerFeature::PtfFrameId));
  if (options.packet_trailer_user_data) features.push_back(static_cast<int32_t>(PacketTrailerFeature::PtfUserData));
  return features;
}

webrtc::DegradationPreference degradation_preference_for(const TrackPublishOptions& options) {
  // An explicit preference wins over the source, even for a camera or a screen share.
  if (options.degradation_preference) return *options.degradation_preference;
  switch (options.source) {
    case TrackSource::Camera:
      return webrtc::DegradationPreference::MaintainFramerate;
    case TrackSource::ScreenShare:
      return webrtc::DegradationPreference::MaintainResolution;
    // Takes in unknown sources as well as the two audio ones.
    default:
      return webrtc::DegradationPreference::Balanced;
  }
}

std::string_view degradation_preference_name(webrtc::DegradationPreference preference) {
  switch (preference) {
    case webrtc::DegradationPreference::MaintainFramerateAndResolution:
      return "MaintainFramerateAndResolution";
    case webrtc::DegradationPreference::MaintainFramerate:
      return "MaintainFramerate";
    case webrtc::DegradationPreference::MaintainResolution:
      return "MaintainResolution";
    // Balanced leaves the switch and shares its name with any number outside the enumeration.
    case webrtc::DegradationPreference::Balanced:
      break;
  }
  return "Balanced";
}

}  // namespace velmora::room
