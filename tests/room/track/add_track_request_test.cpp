// The add-track request a published track sends, with its sender encodings: the desktop track's own
// request byte for byte, the field rules, the simulcast-codec entry, audio tracks, and the codec
// preferences and degradation preference of a video sender.
#include <gtest/gtest.h>

#include <string>

#include "protocol/messages/message.h"
#include "room/track/add_track_request.h"
#include "room/track/video_encoding.h"

namespace velmora::room {
namespace {

namespace vp = velmora_protocol;

// Checks what build_add_track_plan derives from a track description, its publish options and an
// encryption type: the request for the service and the encodings for the local sender. The first
// test compares the encoded request with literal bytes, and the later ones vary options and
// compare single fields. Codec and degradation preferences come from separate functions that take
// the options or the codec name, so they are checked beside the plan and not through it. This id
// is 36 characters long, and the expected bytes below depend on that length.
const std::string kCid = "3f0e2c1a-5b7d-4e8f-9a0b-1c2d3e4f5a6b";

// The false is the muted flag; a test that needs a muted track sets it on the returned copy.
LocalTrackDescription video_track(uint32_t width, uint32_t height) {
  return LocalTrackDescription{kCid, "dide-vovezo", TrackKind::Video, false, width, height};
}

// Copies by range, so zero bytes would survive and two requests can be compared as strings.
std::string bytes_of(const vp::AddTrackRequest& request) {
  const auto bytes = vp::encode_to_vec(request);
  return std::string(bytes.begin(), bytes.end());
}

// Without an fmtp argument the capability has no format parameters at all, which is a different
// case from parameters naming another profile.
webrtc::RtpCodecCapability capability(std::string mime, std::optional<std::string> fmtp = {}) {
  return webrtc::RtpCodecCapability{std::move(mime), 90000, std::nullopt, std::move(fmtp)};
}

TEST(AddTrackRequest, DesktopTrackGolden) {
  const TrackPublishOptions options = desktop_track_publish_options();
  const AddTrackPlan plan = build_add_track_plan(video_track(1920, 1080), options, vp::EncryptionType::None);

  // cid, name, type video, 1920 x 1080, source ScreenShare, one Low layer of the full size at
  // 3,000,000 bit/s; dtx and red on, so neither disable flag is written; no simulcast codec.
  const std::string layer = std::string("\x10\x80\x0f\x18\xb8\x08\x20\xc0\x8d\xb7\x01", 11);
  // The split between the length byte and the name is needed: written as one literal, the escape
  // \x0b would also swallow the "d" of "dide", since d is a hex digit. The length bytes must
  // follow the text: 0x24 is 36 for the cid, 0x0b is 11 for the name, and the last 0x0b is 11 for
  // the layer. Changing either string or the layer means changing its length byte too.
  const std::string expected = std::string("\x0a\x24") + kCid + std::string("\x12\x0b") + "dide-vovezo" +
                               std::string("\x18\x01\x20\x80\x0f\x28\xb8\x08\x40\x03\x4a\x0b", 12) + layer;
  EXPECT_EQ(bytes_of(plan.request), expected);
  EXPECT_TRUE(plan.request.simulcast_codecs.empty());

  // Fatal on a wrong size, because the next line takes a reference to the first element.
  ASSERT_EQ(plan.encodings.size(), 1u);
  const webrtc::RtpEncodingParameters& e = plan.encodings[0];
  // A lone encoding gets the lowest rid, which is why the layer in the request is Low although it
  // has the full size.
  EXPECT_EQ(e.rid, "q");
  EXPECT_TRUE(e.active);
  EXPECT_EQ(e.max_bitrate, 3'000'000u);
  EXPECT_EQ(e.max_framerate, 20.0);
  EXPECT_EQ(e.scale_resolution_down_by, 1.0);
  EXPECT_FALSE(e.scalability_mode.has_value());
  EXPECT_EQ(e.priority, webrtc::Priority::Low);

  EXPECT_EQ(degradation_preference_for(options), webrtc::DegradationPreference::MaintainResolution);

  const std::vector<webrtc::RtpCodecCapability> capabilities{
      capability("video/VP8"),
      capability("video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f"),
      capability("video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"),
      capability("video/rtx", "apt=96"),
      capability("video/H264"),
      capability("video/h264", "profile-level-id=42e01f;packetization-mode=0"),
  };
  // The codec is matched without regard to case, so "video/h264" counts, while VP8 and rtx are
  // left out. Entries whose parameters contain profile 42e01f come first, in their original order
  // (2, then 5), followed by the other H264 entries in theirs (1, then 4). The entry with no
  // parameters is kept, not rejected.
  EXPECT_EQ(video_codec_preferences(codec_name(options.video_codec), capabilities),
            (std::vector<webrtc::RtpCodecCapability>{capabilities[2], capabilities[5], capabilities[1],
                                                     capabilities[4]}));
}

TEST(AddTrackRequest, FieldsFollowTheOptions) {
  TrackPublishOptions options;
  options.dtx = false;
  options.red = true;
  options.stream = "main";
  options.preconnect_buffer = true;
  options.packet_trailer_user_data = true;
  options.packet_trailer_user_timestamp = true;
  options.source = TrackSource::Camera;
  LocalTrackDescription track = video_track(320, 180);
  track.muted = true;

  // RED is asked for in the options but encryption is on, so this one request shows which of the
  // two wins.
  vp::AddTrackRequest r = build_add_track_plan(track, options, vp::EncryptionType::Gcm).request;
  EXPECT_EQ(r.cid, kCid);
  EXPECT_EQ(r.name, "dide-vovezo");
  EXPECT_EQ(r.type, 1);
  EXPECT_TRUE(r.muted);
  // The request carries the negative flag, so dtx = false in the options becomes true here.
  EXPECT_TRUE(r.disable_dtx);
  EXPECT_TRUE(r.disable_red) << "encryption forces red off";
  EXPECT_EQ(r.encryption, static_cast<int32_t>(vp::EncryptionType::Gcm));
  EXPECT_EQ(r.source, 1);
  EXPECT_EQ(r.stream, "main");
  EXPECT_TRUE(r.sid.empty());
  EXPECT_FALSE(r.stereo);
  EXPECT_EQ(r.backup_codec_policy, 0);
  EXPECT_EQ(r.audio_features, (std::vector<int32_t>{6}));  // the preconnect buffer, on a video track too
  // The numbers come in ascending order whatever order the options were set in: turning on the
  // frame id further down puts 1 between 0 and 2.
  EXPECT_EQ(r.packet_trailer_features, (std::vector<int32_t>{0, 2}));

  options.red = false;
  // Without encryption the flag is simply the opposite of options.red, as this pair of checks
  // shows.
  EXPECT_TRUE(build_add_track_plan(track, options, vp::EncryptionType::None).request.disable_red);
  options.red = true;
  EXPECT_FALSE(build_add_track_plan(track, options, vp::EncryptionType::None).request.disable_red);
  options.packet_trailer_frame_id = true;
  EXPECT_EQ(build_add_track_plan(track, options, vp::EncryptionType::None).request.packet_trailer_features,
            (std::vector<int32_t>{0, 1, 2}));
}

TEST(AddTrackRequest, SimulcastCodecEntry) {
  struct Case {
    const char* what;
    uint32_t width, height;
    bool simulcast;
    std::optional<std::string> mode;
    size_t entry_layers;  // 0: no entry
  };
  // In these cases the entry appears when the request advertises more than one layer, whether they
  // come from simulcast or from a mode with several spatial layers. A 320 wide track yields one
  // encoding even with simulcast on, and L1T3 has one spatial layer, so neither gets an entry.
  const Case cases[] = {
      {"simulcast with three encodings", 1280, 720, true, {}, 3},
      {"simulcast with one encoding", 320, 180, true, {}, 0},
      {"no simulcast, L3T3", 1280, 720, false, "L3T3", 3},
      {"no simulcast, L1T3", 1280, 720, false, "L1T3", 0},
      {"no simulcast, no mode", 1280, 720, false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrackPublishOptions options;
    options.simulcast = c.simulcast;
    options.scalability_mode = c.mode;
    options.video_codec = VideoCodec::VP9;
    const vp::AddTrackRequest r = build_add_track_plan(video_track(c.width, c.height), options, vp::EncryptionType::None).request;
    if (c.entry_layers == 0) {
      EXPECT_TRUE(r.simulcast_codecs.empty());
      // The checks below index the first entry, which does not exist in these cases.
      continue;
    }
    ASSERT_EQ(r.simulcast_codecs.size(), 1u);
    const vp::SimulcastCodec& codec = r.simulcast_codecs[0];
    EXPECT_EQ(codec.codec, "vp9");
    EXPECT_EQ(codec.cid, kCid);
    EXPECT_EQ(codec.video_layer_mode, 0);
    EXPECT_EQ(codec.layers.size(), c.entry_layers);
    // The entry repeats the request's own layers in the same order; comparing encoded bytes covers
    // every field that is written.
    for (size_t i = 0; i < c.entry_layers; ++i) EXPECT_EQ(vp::encode_to_vec(codec.layers[i]), vp::encode_to_vec(r.layers[i]));
  }
}

// Encodings passed in by the caller are used as given, and the advertised layers are then derived
// from them instead of from the options.
TEST(AddTrackRequest, ReadyEncodingsReplaceComputedOnesForVideoOnly) {
  webrtc::RtpEncodingParameters ready;
  ready.rid = "f";
  ready.max_bitrate = 777;
  ready.scale_resolution_down_by = 2.0;
  const std::vector<webrtc::RtpEncodingParameters> list{ready};

  const AddTrackPlan video = build_add_track_plan(video_track(640, 480), {}, vp::EncryptionType::None, list);
  EXPECT_EQ(video.encodings, list);
  ASSERT_EQ(video.request.layers.size(), 1u);
  // Quality follows the rid, so "f" is High although it is the only encoding. The width is 640 /
  // 2.0 = 320, and the bitrate is the caller's 777.
  EXPECT_EQ(video.request.layers[0].quality, static_cast<int32_t>(vp::VideoQuality::High));
  EXPECT_EQ(video.request.layers[0].width, 320u);
  EXPECT_EQ(video.request.layers[0].bitrate, 777u);

  // The audio track is deliberately given a size, simulcast, a scalability mode and the ready
  // list, to show that none of them reaches its request or encodings.
  LocalTrackDescription mic{"mic-cid", "mic", TrackKind::Audio, false, 640, 480};
  TrackPublishOptions options;
  options.simulcast = true;
  options.scalability_mode = "L3T3";
  AddTrackPlan audio = build_add_track_plan(mic, options, vp::EncryptionType::None, list);
  EXPECT_EQ(audio.request.type, 0);
  EXPECT_EQ(audio.request.width, 0u);
  EXPECT_EQ(audio.request.height, 0u);
  EXPECT_TRUE(audio.request.layers.empty());
  EXPECT_TRUE(audio.request.simulcast_codecs.empty());
  // A default encoding with only the bitrate set: audio gets no rid, scale or frame rate. 48,000
  // is what applies when the options name no audio encoding.
  webrtc::RtpEncodingParameters expected;
  expected.max_bitrate = 48'000;
  EXPECT_EQ(audio.encodings, (std::vector<webrtc::RtpEncodingParameters>{expected}));

  // An explicit audio encoding replaces the 48,000 default.
  options.audio_encoding = AudioEncoding{64'000};
  audio = build_add_track_plan(mic, options, vp::EncryptionType::None);
  ASSERT_EQ(audio.encodings.size(), 1u);
  EXPECT_EQ(audio.encodings[0].max_bitrate, 64'000u);
}

TEST(AddTrackRequest, DegradationPreferenceAndCodecPreferences) {
  // Without an explicit preference the source decides: camera keeps frame rate, screen share keeps
  // resolution, and the remaining sources, audio ones included, are balanced.
  const std::pair<TrackSource, webrtc::DegradationPreference> by_source[] = {
      {TrackSource::Camera, webrtc::DegradationPreference::MaintainFramerate},
      {TrackSource::ScreenShare, webrtc::DegradationPreference::MaintainResolution},
      {TrackSource::Unknown, webrtc::DegradationPreference::Balanced},
      {TrackSource::Microphone, webrtc::DegradationPreference::Balanced},
      {TrackSource::ScreenShareAudio, webrtc::DegradationPreference::Balanced},
  };
  for (const auto& [source, preference] : by_source) {
    TrackPublishOptions options;
    options.source = source;
    EXPECT_EQ(degradation_preference_for(options), preference);
    // An explicit preference overrides the source, and this is checked for each source in the
    // table.
    options.degradation_preference = webrtc::DegradationPreference::MaintainFramerateAndResolution;
    EXPECT_EQ(degradation_preference_for(options),
              webrtc::DegradationPreference::MaintainFramerateAndResolution);
  }
  // The names the publish log line prints.
  EXPECT_EQ(degradation_preference_name(webrtc::DegradationPreference::MaintainFramerateAndResolution),
            "MaintainFramerateAndResolution");
  EXPECT_EQ(degradation_preference_name(webrtc::DegradationPreference::MaintainFramerate),
            "MaintainFramerate");
  EXPECT_EQ(degradation_preference_name(webrtc::DegradationPreference::MaintainResolution),
            "MaintainResolution");
  EXPECT_EQ(degradation_preference_name(webrtc::DegradationPreference::Balanced), "Balanced");

  const std::vector<webrtc::RtpCodecCapability> capabilities{
      capability("video/H264", "profile-level-id=42e01f"), capability("VIDEO/VP8"), capability("video/AV1"),
      capability("video/vp8", "profile-level-id=42e01f")};
  // Moving 42e01f entries to the front is not tied to H264: the VP8 entry carrying that parameter
  // comes before the plain one, although it is listed later.
  EXPECT_EQ(video_codec_preferences(codec_name(VideoCodec::VP8), capabilities),
            (std::vector<webrtc::RtpCodecCapability>{capabilities[3], capabilities[1]}));
  EXPECT_EQ(video_codec_preferences(codec_name(VideoCodec::AV1), capabilities),
            (std::vector<webrtc::RtpCodecCapability>{capabilities[2]}));
  // A codec that no capability offers gives an empty list, not the full list of capabilities.
  EXPECT_TRUE(video_codec_preferences(codec_name(VideoCodec::H265), capabilities).empty());
}

}  // namespace
}  // namespace velmora::room
