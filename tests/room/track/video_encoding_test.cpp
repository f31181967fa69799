// Sender encodings and advertised layers of a video track: the preset choice by size, source and
// codec, the simulcast split and its boundaries, the scalability mode, and the layer derivation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "room/track/video_encoding.h"

namespace velmora::room {
namespace {

namespace vp = velmora_protocol;
using Q = vp::VideoQuality;

// Checks the path from a track's size and publish options to sender encodings, and from those to
// the layers advertised to the service. compute_video_encodings picks a preset for the full size,
// adds smaller simulcast presets where allowed and turns them into encodings;
// video_layers_from_encodings then works from the size and those encodings alone. The intermediate
// steps are also tested directly, with sizes and rates chosen at their boundaries. This helper
// switches simulcast off, so a case sees the preset choice by itself.
TrackPublishOptions single(TrackSource source = TrackSource::Camera, VideoCodec codec = VideoCodec::VP8) {
  TrackPublishOptions o;
  o.simulcast = false;
  o.source = source;
  o.video_codec = codec;
  return o;
}

struct Enc {
  std::string rid;
  uint64_t bitrate;
  double framerate;
  double scale;
};

// A wrong count stops this helper before it indexes past the shorter list, but the calling test
// goes on. The scale is compared exactly, so expected values must be computed with the same
// division. Scalability mode is not compared here.
void expect_encodings(const std::vector<webrtc::RtpEncodingParameters>& got, const std::vector<Enc>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].rid, want[i].rid);
    EXPECT_TRUE(got[i].active);
    EXPECT_EQ(got[i].max_bitrate, want[i].bitrate);
    EXPECT_EQ(got[i].max_framerate, want[i].framerate);
    EXPECT_EQ(got[i].scale_resolution_down_by, want[i].scale);
    EXPECT_EQ(got[i].priority, webrtc::Priority::Low);
    EXPECT_FALSE(got[i].ssrc.has_value());
  }
}

struct Layer {
  Q quality;
  uint32_t width, height, bitrate;
};

// The order of layers counts. The fields that Enc-derived layers leave unset, such as ssrc and
// rid, are required to stay at their defaults.
void expect_layers(const std::vector<vp::VideoLayer>& got, const std::vector<Layer>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].quality, static_cast<int32_t>(want[i].quality));
    EXPECT_EQ(got[i].width, want[i].width);
    EXPECT_EQ(got[i].height, want[i].height);
    EXPECT_EQ(got[i].bitrate, want[i].bitrate);
    EXPECT_EQ(got[i].ssrc, 0u);
    EXPECT_EQ(got[i].spatial_layer, 0);
    EXPECT_EQ(got[i].repair_ssrc, 0u);
    EXPECT_TRUE(got[i].rid.empty());
  }
}

TEST(VideoEncodings, PresetChoiceBySizeSourceAndCodec) {
  struct Case {
    const char* what;
    uint32_t width, height;
    TrackPublishOptions options;
    uint64_t bitrate;
    double framerate;
  };
  // AV1 normally reduces the table's bitrate, so an explicit encoding on AV1 shows that both the
  // table and the codec factor are skipped.
  TrackPublishOptions explicit_av1 = single(TrackSource::Camera, VideoCodec::AV1);
  explicit_av1.video_encoding = VideoEncoding{1'234'567, 12.5};
  // Camera rows are found by the long side and must be larger than it, so 1280 takes the next row
  // and 3840, past the end, takes the last. The aspect goes to the nearer of 16:9 and 4:3: 1400 /
  // 900 lies exactly halfway and counts as 4:3, while 1920 / 1200 = 1.6 is 16:9. Screen rows
  // change at 640, 1280 and 1920. AV1 multiplies the bitrate by 0.7 (90,000 to 63,000) and VP9 by
  // 0.85 (3,000,000 to 2,550,000).
  const Case cases[] = {
      {"1280x720 skips the equal row", 1280, 720, single(), 3'000'000, 30},
      {"1920x1080 gets the 2560 row", 1920, 1080, single(), 5'000'000, 30},
      {"portrait by its long side", 720, 1280, single(), 3'000'000, 30},
      {"14:9 ties and is 4:3", 1400, 900, single(), 2'500'000, 30},
      {"1920x1200 is 16:9", 1920, 1200, single(), 5'000'000, 30},
      {"1440x900 is 16:9", 1440, 900, single(), 3'000'000, 30},
      {"1280x1024 is 4:3", 1280, 1024, single(), 2'500'000, 30},
      {"3840 gets the last row", 3840, 2160, single(), 8'000'000, 30},
      {"zero size is 4:3, first row", 0, 0, single(), 80'000, 15},
      {"screen 639", 639, 100, single(TrackSource::ScreenShare), 200'000, 3},
      {"screen 640", 640, 360, single(TrackSource::ScreenShare), 400'000, 5},
      {"screen 1279", 1279, 720, single(TrackSource::ScreenShare), 400'000, 5},
      {"screen 1280 never takes the 1,000,000 row", 1280, 720, single(TrackSource::ScreenShare), 1'500'000, 15},
      {"screen 1919", 1919, 1080, single(TrackSource::ScreenShare), 1'500'000, 15},
      {"screen 1920", 1920, 1080, single(TrackSource::ScreenShare), 3'000'000, 30},
      {"screen portrait, aspect ignored", 480, 640, single(TrackSource::ScreenShare), 400'000, 5},
      {"AV1 90,000 is exactly 63,000", 100, 56, single(TrackSource::Camera, VideoCodec::AV1), 63'000, 15},
      {"AV1 180,000 is exactly 126,000", 320, 180, single(TrackSource::Camera, VideoCodec::AV1), 126'000, 15},
      {"VP9 3,000,000", 1280, 720, single(TrackSource::Camera, VideoCodec::VP9), 2'550'000, 30},
      {"H.264 has no factor", 1280, 720, single(TrackSource::Camera, VideoCodec::H264), 3'000'000, 30},
      {"H.265 has no factor", 1280, 720, single(TrackSource::Camera, VideoCodec::H265), 3'000'000, 30},
      {"explicit encoding: no table, no factor", 1280, 720, explicit_av1, 1'234'567, 12.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_encodings(compute_video_encodings(c.width, c.height, c.options), {{"q", c.bitrate, c.framerate, 1.0}});
  }
}

TEST(VideoEncodings, WorkedExamples) {
  TrackPublishOptions camera;  // VP8, simulcast on
  camera.source = TrackSource::Camera;
  // Encodings run from the largest to the smallest. The scales come from the short sides: 720 /
  // 360 = 2 and 720 / 180 = 4.
  auto encodings = compute_video_encodings(1280, 720, camera);
  expect_encodings(encodings, {{"f", 3'000'000, 30, 1.0}, {"h", 450'000, 20, 2.0}, {"q", 160'000, 15, 4.0}});
  expect_layers(video_layers_from_encodings(1280, 720, encodings),
                {{Q::High, 1280, 720, 3'000'000}, {Q::Medium, 640, 360, 450'000}, {Q::Low, 320, 180, 160'000}});

  TrackPublishOptions screen;
  screen.source = TrackSource::ScreenShare;
  // Screen share adds a single smaller layer of half the size at 3 fps. Its bitrate would be
  // 3,000,000 / (4 * 30 / 3) = 75,000, which is raised to the floor of 150,000. With two encodings
  // the rids are "h" and "q", so the full size is advertised as Medium.
  encodings = compute_video_encodings(1920, 1080, screen);
  expect_encodings(encodings, {{"h", 3'000'000, 30, 1.0}, {"q", 150'000, 3, 2.0}});
  expect_layers(video_layers_from_encodings(1920, 1080, encodings),
                {{Q::Medium, 1920, 1080, 3'000'000}, {Q::Low, 960, 540, 150'000}});

  TrackPublishOptions fixed = single(TrackSource::Unknown, VideoCodec::H264);
  fixed.video_encoding = VideoEncoding{3'000'000, 20.0};
  encodings = compute_video_encodings(1366, 768, fixed);
  expect_encodings(encodings, {{"q", 3'000'000, 20, 1.0}});
  expect_layers(video_layers_from_encodings(1366, 768, encodings), {{Q::Low, 1366, 768, 3'000'000}});
}

TEST(VideoEncodings, SimulcastLayerCountAndLayerLists) {
  // The bitrates 1 to 5 and 7 are only markers that show which preset reached which encoding.
  const auto preset = [](uint32_t w, uint32_t h, uint64_t b) { return VideoPreset{{b, 10}, w, h}; };
  TrackPublishOptions five;
  five.simulcast_layers = std::vector<VideoPreset>{preset(100, 50, 1), preset(200, 100, 2), preset(300, 150, 3),
                                                   preset(400, 200, 4), preset(500, 250, 5)};
  TrackPublishOptions one;
  one.simulcast_layers = std::vector<VideoPreset>{preset(320, 180, 7)};
  // An empty list is not the same as an unset one: unset means the default presets, empty means no
  // smaller layers.
  TrackPublishOptions empty;
  empty.simulcast_layers = std::vector<VideoPreset>{};
  TrackPublishOptions svc;  // simulcast stays on, the mode wins
  svc.scalability_mode = "L3T3";

  struct Case {
    const char* what;
    uint32_t width, height;
    TrackPublishOptions options;
    std::vector<std::string> rids;
    std::vector<uint64_t> bitrates;
  };
  // The number of encodings depends on the size, with steps at 480 and 960, and on how many
  // presets there are. Smaller presets are taken from the end of the list, so five presets at 1280
  // give 5 and then 4. For the same reason 959, with room for one smaller layer, takes the 450,000
  // preset and not the 160,000 one. At 480 both encodings come to 450,000, since the full size
  // picks that bitrate as well.
  const Case cases[] = {
      {"959 gives two", 959, 540, TrackPublishOptions{}, {"h", "q"}, {800'000, 450'000}},
      {"960 gives three", 960, 540, TrackPublishOptions{}, {"f", "h", "q"}, {1'700'000, 450'000, 160'000}},
      {"479 gives one", 479, 270, TrackPublishOptions{}, {"q"}, {450'000}},
      {"480 gives two", 480, 270, TrackPublishOptions{}, {"h", "q"}, {450'000, 450'000}},
      {"of five layers only the last two", 1280, 720, five, {"f", "h", "q"}, {3'000'000, 5, 4}},
      {"one layer gives two at 960 and more", 1280, 720, one, {"h", "q"}, {3'000'000, 7}},
      {"an empty list gives the full size alone", 1280, 720, empty, {"q"}, {3'000'000}},
      {"a scalability mode wins over simulcast", 1280, 720, svc, {"q"}, {3'000'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto encodings = compute_video_encodings(c.width, c.height, c.options);
    // Fatal on a mismatch, since the loop reads the expected lists by the index of the actual
    // encodings.
    ASSERT_EQ(encodings.size(), c.rids.size());
    for (size_t i = 0; i < encodings.size(); ++i) {
      EXPECT_EQ(encodings[i].rid, c.rids[i]);
      EXPECT_EQ(encodings[i].max_bitrate, c.bitrates[i]);
    }
  }
  // The mode is carried on the single encoding; with plain simulcast it stays unset.
  const auto with_mode = compute_video_encodings(1280, 720, svc);
  EXPECT_EQ(with_mode[0].scalability_mode, "L3T3");
  EXPECT_FALSE(compute_video_encodings(1280, 720, TrackPublishOptions{})[0].scalability_mode.has_value());
}

TEST(VideoEncodings, DefaultSimulcastPresets) {
  const auto initial = [](uint32_t w, uint32_t h, uint64_t b, double fps) { return VideoPreset{{b, fps}, w, h}; };
  struct Case {
    const char* what;
    VideoPreset initial;
    uint64_t bitrate;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The divisor is 4 times the whole steps of 3 fps, with at least one step, and the result is at
  // least 150,000. At 30 fps that is 4 * 10 = 40, so 12,000,000 gives 300,000. At 5.9 fps it is
  // one step, so 2,000,000 gives 500,000. The odd size 1921 x 1081 shows that halving rounds down,
  // to 960 x 540.
  const Case screen[] = {
      {"3 Mbit/s at 30 fps is raised to 150,000", initial(1921, 1081, 3'000'000, 30), 150'000},
      {"12 Mbit/s at 30 fps divides by 40", initial(1921, 1081, 12'000'000, 30), 300'000},
      {"5.9 fps counts one step of 3", initial(1921, 1081, 2'000'000, 5.9), 500'000},
      {"below 3 fps counts as 3, no division by zero", initial(1921, 1081, 2'000'000, 2), 500'000},
      {"an undefined rate counts as 3", initial(1921, 1081, 2'000'000, nan), 500'000},
      {"an endless rate saturates the divisor", initial(1921, 1081, 2'000'000, INFINITY), 150'000},
  };
  for (const Case& c : screen) {
    SCOPED_TRACE(c.what);
    const auto presets = compute_default_simulcast_presets(true, c.initial);
    ASSERT_EQ(presets.size(), 1u);
    EXPECT_EQ(presets[0], (VideoPreset{{c.bitrate, 3.0}, 960, 540}));
  }
  // For a camera only the aspect of the initial preset matters: its bitrate and rate of 1 leave no
  // trace in the result. 1400 x 900 below falls on the 4:3 side, as in the preset choice.
  EXPECT_EQ(compute_default_simulcast_presets(false, initial(1280, 720, 1, 1)),
            (std::vector<VideoPreset>{{{160'000, 15}, 320, 180}, {{450'000, 20}, 640, 360}}));
  EXPECT_EQ(compute_default_simulcast_presets(false, initial(1400, 900, 1, 1)),
            (std::vector<VideoPreset>{{{100'000, 15}, 240, 180}, {{225'000, 20}, 480, 360}}));
}

TEST(VideoEncodings, IntoRtpEncodingsOrderAndScale) {
  // Presets go in from smallest to largest, the reverse of the order in which the encodings come
  // out.
  const VideoPreset p[] = {{{1, 1}, 320, 180}, {{2, 2}, 640, 360}, {{3, 3}, 1280, 720}, {{4, 4}, 100, 100}};
  // Scale from the short sides, never below 1; first and last change places.
  expect_encodings(into_rtp_encodings(1280, 720, std::span(p, 3)), {{"f", 3, 3, 1.0}, {"h", 2, 2, 2.0}, {"q", 1, 1, 4.0}});
  // 300 / 360 is below 1 and is held at 1, so a preset larger than the source does not enlarge it.
  // The smaller preset keeps the exact quotient 300 / 180.
  expect_encodings(into_rtp_encodings(1000, 300, std::span(p, 2)), {{"h", 2, 2, 1.0}, {"q", 1, 1, 300.0 / 180.0}});
  // A fourth preset has no rid: only three are used.
  EXPECT_EQ(into_rtp_encodings(1280, 720, std::span(p, 4)).size(), 3u);
  // 0 / 0 is undefined: scale 1.
  const VideoPreset zero{{5, 5}, 0, 0};
  expect_encodings(into_rtp_encodings(0, 0, std::span(&zero, 1)), {{"q", 5, 5, 1.0}});
  EXPECT_TRUE(into_rtp_encodings(1280, 720, {}).empty());
}

TEST(VideoEncodings, LayersFromEncodings) {
  // Optional arguments let a case leave bitrate or scale unset, which must be told apart from
  // zero.
  const auto enc = [](std::string rid, std::optional<uint64_t> bitrate, std::optional<double> scale,
                      std::optional<std::string> mode = {}) {
    webrtc::RtpEncodingParameters e;
    e.rid = std::move(rid);
    e.max_bitrate = bitrate;
    e.scale_resolution_down_by = scale;
    e.scalability_mode = std::move(mode);
    return e;
  };
  // With no encodings one layer is still advertised: High, at the full size and with bitrate 0.
  expect_layers(video_layers_from_encodings(1280, 720, {}), {{Q::High, 1280, 720, 0}});

  std::vector<webrtc::RtpEncodingParameters> one{enc("q", 1'500'000, 1.0, "L3T3")};
  // One encoding with three spatial layers becomes three advertised layers, smallest first. Each
  // step down halves the size, 1280 to 640 to 320, and the bitrate is split evenly: 1,500,000 / 3.
  // The rid "q" does not set the quality here.
  expect_layers(video_layers_from_encodings(1280, 720, one),
                {{Q::Low, 320, 180, 500'000}, {Q::Medium, 640, 360, 500'000}, {Q::High, 1280, 720, 500'000}});
  one = {enc("q", 1'000'001, 1.0, "L2T1h")};
  // Two spatial layers are Medium and High; Low is the one left out. Odd sizes and the bitrate
  // round down: 1281 to 640, 721 to 360, and 1,000,001 / 2 to 500,000.
  expect_layers(video_layers_from_encodings(1281, 721, one), {{Q::Medium, 640, 360, 500'000}, {Q::High, 1281, 721, 500'000}});
  one = {enc("q", std::nullopt, 1.0, "L2T1")};
  expect_layers(video_layers_from_encodings(64, 32, one), {{Q::Medium, 32, 16, 0}, {Q::High, 64, 32, 0}});
  one = {enc("q", 900'000, 1.0, "L1T3")};
  // One spatial layer falls back to the rule for plain encodings, so the rid "q" makes it Low at
  // the full size.
  expect_layers(video_layers_from_encodings(1280, 720, one), {{Q::Low, 1280, 720, 900'000}});

  // A mode naming 40 spatial layers: at most 32, the smallest shifted by 31 bits, no undefined shift.
  one = {enc("q", 3'200'000, 1.0, "L40T1")};
  // The widest possible width leaves 1 after a shift by 31, while 720 leaves 0. The bitrate is
  // divided by the capped count, 3,200,000 / 32 = 100,000, and not by the 40 in the mode.
  const auto many = video_layers_from_encodings(0xFFFFFFFFu, 720, one);
  ASSERT_EQ(many.size(), 32u);
  EXPECT_EQ(many.front().width, 1u);
  EXPECT_EQ(many.front().height, 0u);
  EXPECT_EQ(many.front().bitrate, 100'000u);
  EXPECT_EQ(many.back().quality, static_cast<int32_t>(Q::High));

  // One layer per encoding; quality by rid, size by the scale, bitrate's low 32 bits.
  const std::vector<webrtc::RtpEncodingParameters> several{
      enc("f", (uint64_t{1} << 32) + 5, std::nullopt), enc("h", 7, 3.0), enc("", 8, -2.0),
      enc("q", std::nullopt, std::numeric_limits<double>::quiet_NaN()), enc("x", 9, 0.0)};
  // 2^32 + 5 keeps only 5, and an unset scale counts as 1. 1280 / 3 is cut to 426. A negative or
  // undefined quotient becomes 0, and division by a scale of 0 saturates at the largest 32-bit
  // value. The rids "" and "x" are unknown and count as High.
  expect_layers(video_layers_from_encodings(1280, 720, several),
                {{Q::High, 1280, 720, 5},
                 {Q::Medium, 426, 240, 7},
                 {Q::High, 0, 0, 8},
                 {Q::Low, 0, 0, 0},
                 {Q::High, 0xFFFFFFFFu, 0xFFFFFFFFu, 9}});
}

TEST(VideoEncodings, SpatialLayersOfScalabilityMode) {
  // Only decimal digits directly after a capital L are read, and whatever follows them is ignored.
  // A leading zero is accepted, as in "L02T1". Anything without such digits, a count of 0, or a
  // number beyond 32 bits gives 1; 4294967295 is the last value that fits. The cap of 32 layers is
  // not applied here but when the layers are built.
  const std::pair<const char*, uint32_t> cases[] = {
      {"L3T3", 3},      {"L3T3_KEY", 3}, {"L2T1h", 2}, {"L1T3", 1},          {"L0T1", 1},
      {"L", 1},         {"S3T3", 1},     {"l3t3", 1},  {"", 1},              {"L02T1", 2},
      {"L12", 12},      {"L4294967295T1", 4294967295u},  {"L4294967296T1", 1}, {"L99999999999999999999", 1},
      {"L\xd9\xa3T1", 1},  // an Arabic-Indic three is not a digit here
  };
  for (const auto& [mode, layers] : cases) EXPECT_EQ(spatial_layers_of_scalability_mode(mode), layers) << mode;
}

}  // namespace
}  // namespace velmora::room
