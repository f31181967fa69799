// The record a publication keeps of the service's track record.
#include <gtest/gtest.h>

#include "room/publication/publication_record.h"

namespace velmora::room {
namespace {

namespace vp = velmora_protocol;

// Baseline record that publication_record_from accepts. Tests change single fields of a fresh
// copy, so a differing result can be traced to the field that was changed.
vp::TrackInfo video_info() {
  vp::TrackInfo info;
  info.sid = "TR_pub1";
  info.type = 1;
  info.name = "dide-vovezo";
  info.width = 1920;
  info.height = 1080;
  info.mime_type = "video/H264";
  info.source = 3;
  info.muted = true;
  info.encryption = 1;
  return info;
}

TEST(PublicationRecord, BuiltFromTheTrackRecord) {
  vp::TrackInfo info = video_info();
  // Feature numbers without a listed value are dropped and the rest keep their order: 1 becomes
  // TfNoDtx, while 7 leaves no entry.
  info.audio_features = {1, 7};
  info.packet_trailer_features = {2, 3, 0};
  info.stream = "kept";
  const auto built = publication_record_from(info);
  ASSERT_TRUE(built);
  const PublicationRecord& r = built.value();
  EXPECT_EQ(r.sid.value, "TR_pub1");
  EXPECT_EQ(r.name, "dide-vovezo");
  EXPECT_EQ(r.mime_type, "video/H264");
  EXPECT_EQ(r.kind, TrackKind::Video);
  EXPECT_EQ(r.dimension, (TrackDimension{1920, 1080}));
  EXPECT_TRUE(r.muted);
  EXPECT_EQ(r.encryption_type, vp::EncryptionType::Gcm);
  EXPECT_EQ(r.source, TrackSource::ScreenShare);
  EXPECT_EQ(r.audio_features, (std::vector{vp::AudioTrackFeature::TfNoDtx}));
  EXPECT_EQ(r.packet_trailer_features,
            (std::vector{vp::PacketTrailerFeature::PtfUserData, vp::PacketTrailerFeature::PtfUserTimestamp}));
  EXPECT_FALSE(r.simulcasted);
  // Comparing the encoded bytes covers fields the record has no member for here, such as stream.
  EXPECT_EQ(vp::encode_to_vec(r.proto_info), vp::encode_to_vec(info)) << "the whole record is kept";

  // Unlisted numbers do not refuse the record: encryption 3 falls back to None and source 5 to
  // Unknown, and the conversion still succeeds.
  info.encryption = 3;
  info.source = 5;
  const auto unlisted = publication_record_from(info);
  EXPECT_EQ(unlisted.value().encryption_type, vp::EncryptionType::None);
  EXPECT_EQ(unlisted.value().source, TrackSource::Unknown);
}

TEST(PublicationRecord, Simulcasted) {
  vp::SimulcastCodecInfo two_layers;
  two_layers.layers.resize(2);
  vp::SimulcastCodecInfo one_layer;
  one_layer.layers.resize(1);
  struct Case {
    const char* what;
    bool simulcast;
    size_t layers;
    std::vector<vp::SimulcastCodecInfo> codecs;
    bool simulcasted;
  };
  // One sign is enough: the flag, two layers on the track, or two layers in some codec. The last
  // row puts the two-layer codec second, so looking at the first codec alone would miss it.
  const Case cases[] = {
      {"nothing", false, 0, {}, false},
      {"one layer, one one-layer codec", false, 1, {one_layer}, false},
      {"the flag", true, 0, {}, true},
      {"two layers", false, 2, {}, true},
      {"a codec of two layers", false, 1, {one_layer, two_layers}, true},
  };
  for (const Case& c : cases) {
    vp::TrackInfo info = video_info();
    info.simulcast = c.simulcast;
    info.layers.resize(c.layers);
    info.codecs = c.codecs;
    EXPECT_EQ(publication_record_from(info).value().simulcasted, c.simulcasted) << c.what;
  }
}

TEST(PublicationRecord, DataTracksAndBadSidsAreRefused) {
  vp::TrackInfo info = video_info();
  // Type 2 is a data track, which is refused even though its sid is well formed.
  info.type = 2;
  EXPECT_EQ(publication_record_from(info).error().text(), "data tracks are not implemented yet");
  info = video_info();
  // A sid with nothing after the "TR" is refused, and the error text is the refused sid itself.
  info.sid = "TR";
  EXPECT_EQ(publication_record_from(info).error().text(), "TR");
}

}  // namespace
}  // namespace velmora::room
