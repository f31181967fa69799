// The record a track keeps of the service's track record: the sid and kind rules and what applying a
// record changes.
#include <gtest/gtest.h>

#include "room/track/track_state.h"

namespace velmora::room {
namespace {

namespace vp = velmora_protocol;

// Checks how numbers and texts from the service become a track's typed state, and how a whole
// record is then applied. The first test covers the single conversions, where a sid or kind can be
// refused but an unknown source cannot. The second starts from a new local record, applies a good
// TrackInfo and then two bad ones to the same record, so the order of its steps matters.
TEST(TrackState, SidAndKindRules) {
  const std::pair<const char*, bool> sids[] = {{"TR_", true}, {"TR_abc", true}, {"TR", false},
                                               {"tr_abc", false}, {" TR_abc", false}, {"", false}};
  for (const auto& [text, valid] : sids) {
    const auto sid = track_sid_from(text);
    ASSERT_EQ(sid.ok(), valid) << text;
    EXPECT_EQ(valid ? sid.value().value : sid.error(), text) << "a rejected text comes back unchanged";
  }
  EXPECT_EQ(track_kind_from(0).value(), TrackKind::Audio);
  EXPECT_EQ(track_kind_from(1).value(), TrackKind::Video);
  EXPECT_EQ(track_kind_from(2).error().text(), "data tracks are not implemented yet");
  // Kind 2 is the refused one; other unknown numbers, negative ones included, become Audio without
  // an error.
  EXPECT_EQ(track_kind_from(3).value(), TrackKind::Audio);
  EXPECT_EQ(track_kind_from(-1).value(), TrackKind::Audio);
  EXPECT_EQ(track_source_from(3), TrackSource::ScreenShare);
  EXPECT_EQ(track_source_from(4), TrackSource::ScreenShareAudio);
  EXPECT_EQ(track_source_from(5), TrackSource::Unknown);
  EXPECT_EQ(track_source_from(-3), TrackSource::Unknown);
}

TEST(TrackState, ApplyingTheServicesRecord) {
  TrackRecord record = new_local_video_track_record("dide-vovezo");
  // The placeholder sid has the TR_ prefix too, so its form does not tell it apart from an
  // assigned one.
  EXPECT_EQ(record.sid.value, "TR_unknown");
  EXPECT_EQ(record.kind, TrackKind::Video);

  vp::TrackInfo info;
  info.sid = "TR_VQx9";
  info.type = 1;
  info.name = "renamed";
  info.source = 3;
  info.muted = true;
  // 7 and -1 are not known features and are dropped without failing the record; 1 and 6 stay, in
  // that order.
  info.audio_features = {1, 7, -1, 6};
  ASSERT_TRUE(apply_track_info(record, info));
  TrackRecord expected{rtc_engine::TrackSid{"TR_VQx9"},
                       "renamed",
                       {vp::AudioTrackFeature::TfNoDtx, vp::AudioTrackFeature::TfPreconnectBuffer},
                       TrackKind::Video,
                       false,
                       TrackSource::ScreenShare};
  EXPECT_EQ(record, expected) << "the muted flag is not applied";

  // A data track or a bad sid is refused whole: nothing of the record changes.
  vp::TrackInfo data = info;
  data.type = 2;
  // Both bad records also carry a new name, so a name written before the sid or kind check would
  // show up in the final comparison.
  data.name = "other";
  EXPECT_EQ(apply_track_info(record, data).error().text(), "data tracks are not implemented yet");
  vp::TrackInfo bad_sid = info;
  bad_sid.sid = "PA_1";
  bad_sid.name = "other";
  EXPECT_EQ(apply_track_info(record, bad_sid).error().text(), "PA_1");
  EXPECT_EQ(record, expected);
}

}  // namespace
}  // namespace velmora::room
