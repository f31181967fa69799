/*
 * Turns a local track's description and its publish options into the add-track request and the
 * matching sender encodings. The fields common to both kinds are filled first; audio then leaves
 * with a single encoding, while video goes on to settle its encodings, derive the advertised
 * layers from them and, for layered video, add a codec entry. Nothing is sent or stored here.
 */
#include "room/track/add_track_request.h"

#include "rtc_engine/add_track_exchange.h"

#include <algorithm>

#include "room/track/video_encoding.h"

namespace velmora::room {
namespace {

namespace vp = velmora_protocol;

constexpr uint64_t kDefaultAudioBitrate = 48'000;

// True for one encoding that carries several spatial layers itself: "L3T3" has three and counts,
// "L1T3" has only temporal layers and does not. Two or more encodings are left to the simulcast
// test.
bool spatially_scalable(const std::vector<webrtc::RtpEncodingParameters>& encodings) {
  return encodings.size() == 1 && encodings.front().scalability_mode &&
         spatial_layers_of_scalability_mode(*encodings.front().scalability_mode) >= 2;
}

}  // namespace

AddTrackPlan build_add_track_plan(
    const LocalTrackDescription& track, const TrackPublishOptions& options, vp::EncryptionType encryption,
    const std::optional<std::vector<webrtc::RtpEncodingParameters>>& ready_encodings) {
  AddTrackPlan plan;
  vp::AddTrackRequest& r = plan.request;
  r.cid = track.cid;
  r.name = track.name;
  r.type = static_cast<int32_t>(track.kind == TrackKind::Video ? vp::TrackType::Video : vp::TrackType::Audio);
  r.muted = track.muted;
  r.disable_dtx = !options.dtx;
  r.source = static_cast<int32_t>(options.source);
  r.sid.clear();
  r.stereo = false;
  // Redundant audio is turned off under any encryption, even when the option asks for it.
  r.disable_red = encryption != vp::EncryptionType::None || !options.red;
  r.encryption = static_cast<int32_t>(encryption);
  r.stream = options.stream;
  r.backup_codec_policy = 0;
  if (options.preconnect_buffer) r.audio_features.push_back(static_cast<int32_t>(vp::AudioTrackFeature::TfPreconnectBuffer));
  r.packet_trailer_features = packet_trailer_features_from_options(options);

  if (track.kind == TrackKind::Audio) {
    webrtc::RtpEncodingParameters e;
    e.active = true;
    e.max_bitrate = options.audio_encoding ? options.audio_encoding->max_bitrate : kDefaultAudioBitrate;
    e.priority = webrtc::Priority::Low;
    plan.encodings.push_back(std::move(e));
    // Leaves before the size and layers are touched, so an audio request keeps their defaults.
    return plan;
  }

  r.width = track.width;
  r.height = track.height;
  plan.encodings = ready_encodings ? *ready_encodings : compute_video_encodings(track.width, track.height, options);
  // Derived from the final encodings, ready-made or computed, so what is advertised matches what
  // the sender is given.
  r.layers = video_layers_from_encodings(track.width, track.height, plan.encodings);
  // Simulcast needs both the option and two encodings: a small video that yields one plain
  // encoding gets no codec entry. A single spatially scalable encoding gets one even with
  // simulcast off.
  if ((options.simulcast && plan.encodings.size() >= 2) || spatially_scalable(plan.encodings)) {
    vp::SimulcastCodec codec;
    codec.codec = std::string(codec_name(options.video_codec));
    codec.cid = track.cid;
    codec.layers = r.layers;
    codec.video_layer_mode = 0;
    r.simulcast_codecs.push_back(std::move(codec));
  }
  return plan;
}

std::vector<webrtc::RtpCodecCapability> video_codec_preferences(
    std::string_view codec, const std::vector<webrtc::RtpCodecCapability>& capabilities) {
  return rtc_engine::publisher_codec_preferences(std::string(codec), capabilities);
}

}  // namespace velmora::room
