// Dynacast: the wanted qualities chosen from the service's update, the encodings switched by them,
// their log texts, and the handler's refusals (nothing at all with the option off).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "room/session/dynacast.h"
#include "room_fixture.h"
#include "runtime/log_capture.h"

namespace velmora::room {
namespace {

using namespace testing;
using velmora_protocol::SubscribedCodec;
using velmora_protocol::SubscribedQuality;
using velmora_protocol::SubscribedQualityUpdate;

// Builds one wanted-quality entry from the raw number the service sends. The tables below show how
// numbers are read: 0 is Low, 1 is Medium, 2 is High, 3 matches no encoding, and 7 is printed as
// High.
SubscribedQuality q(int32_t quality, bool enabled) {
  SubscribedQuality s;
  s.quality = quality;
  s.enabled = enabled;
  return s;
}
std::vector<webrtc::RtpEncodingParameters> encodings(std::vector<std::pair<std::string, bool>> layers) {
  std::vector<webrtc::RtpEncodingParameters> out;
  for (auto& [rid, active] : layers) {
    webrtc::RtpEncodingParameters e;
    e.rid = rid;
    e.active = active;
    // A fixed bitrate gives the caller a value to compare after apply_layers, so a change beyond
    // the active flag would show.
    e.max_bitrate = 1000;
    out.push_back(e);
  }
  return out;
}

TEST(Dynacast, EncodingsFollowTheFirstEntryOfTheirQualityAndChangeOnlyWhenAFlagDiffers) {
  struct Case {
    std::string what;
    std::vector<std::pair<std::string, bool>> before;
    std::vector<SubscribedQuality> wanted;
    bool changed;
    std::string text;
  };
  // In the fourth case q takes the first Low entry (off) and ignores the second (on); f finds no
  // High entry, since 3 matches nothing, and stays on. In the case without a rid, the Low entry
  // switches the encoding off, yet layers_text labels it High: matching and naming treat an empty
  // rid differently.
  const std::vector<Case> cases = {
      {"three layers, high off", {{"q", true}, {"h", true}, {"f", true}}, {q(0, true), q(1, true), q(2, false)}, true,
       "q(Low)=ON, h(Medium)=ON, f(High)=off"},
      {"the same again", {{"q", true}, {"h", true}, {"f", false}}, {q(0, true), q(1, true), q(2, false)}, false,
       "q(Low)=ON, h(Medium)=ON, f(High)=off"},
      {"one encoding without a rid counts as low", {{"", true}}, {q(0, false)}, true, "(High)=off"},
      {"the first entry of a quality wins; Off matches nothing", {{"q", true}, {"f", true}},
       {q(0, false), q(0, true), q(3, false)}, true, "q(Low)=off, f(High)=ON"},
      {"a quality without entry keeps its flag", {{"h", false}}, {q(0, true)}, false, "h(Medium)=off"},
  };
  for (const auto& k : cases) {
    auto e = encodings(k.before);
    EXPECT_EQ(dynacast::apply_layers(e, k.wanted), k.changed) << k.what;
    EXPECT_EQ(dynacast::layers_text(e), k.text) << k.what;
    EXPECT_EQ(e[0].max_bitrate, 1000u) << k.what;  // nothing else touched
  }
}

// The same update object is reused through three stages: the plain quality list, a codec list with
// a match, and a codec list without one.
TEST(Dynacast, TheTrackCodecsQualitiesAreChosenWithTheirLogLines) {
  log::ScopedCapture capture;
  SubscribedQualityUpdate update;
  update.track_sid = "TR_v";
  update.subscribed_qualities = {q(0, true), q(7, false)};
  EXPECT_EQ(dynacast::wanted_qualities(update, VideoCodec::H264).size(), 2u);
  EXPECT_EQ(capture.sink().matching(kTarget, "dynacast: SFU quality update for TR_v (legacy): [Low=true, High=false]").size(), 1u);

  // The plain list with its two entries is still set here, so a result of one entry shows that the
  // codec list takes precedence once it is filled.
  update.subscribed_codecs = {SubscribedCodec{"vp8", {q(0, false)}}, SubscribedCodec{"H264", {q(2, true)}}};
  auto chosen = dynacast::wanted_qualities(update, VideoCodec::H264);  // matched once lowered
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_EQ(chosen[0].quality, 2);
  EXPECT_EQ(capture.sink()
                .matching(kTarget, "dynacast: SFU quality update for TR_v: subscribed_codecs=\"vp8:[Low=false]; "
                                   "H264:[High=true]\", looking for codec 'h264'")
                .size(),
            1u);

  // With vp8 as the sole codec, a search for av1 falls back to the first entry, whose Low=false is
  // what comes back.
  update.subscribed_codecs = {SubscribedCodec{"vp8", {q(0, false)}}};
  chosen = dynacast::wanted_qualities(update, VideoCodec::AV1);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_FALSE(chosen[0].enabled);
  EXPECT_EQ(capture.sink().matching(kTarget, "dynacast: codec 'av1' not found in subscribed_codecs, falling back to first").size(), 1u);
}

TEST(Dynacast, TheHandlerDoesNothingWithTheOptionOffAndNamesWhatItCannotFind) {
  log::ScopedCapture capture;
  for (const bool on : {false, true}) {
    // The capture outlives both runs, so lines of the previous run have to go before the next
    // count.
    capture.sink().clear();
    run_paused([on, &capture]() -> Task<void> {
      Connected c;
      // Set before connect, so the session starts with the option.
      c.options.dynacast = on;
      co_await c.connect();
      SubscribedQualityUpdate update;
      update.track_sid = "bad";
      engine_sends(*c.room,
                   rtc_engine::EngineEvent{rtc_engine::session_event::SubscribedQualityUpdate{update}});
      update.track_sid = "TR_unknown";
      engine_sends(*c.room,
                   rtc_engine::EngineEvent{rtc_engine::session_event::SubscribedQualityUpdate{update}});
      co_await settle();
      const auto lines = capture.sink().matching(kTarget, "dynacast:");
      if (!on) {
        EXPECT_TRUE(lines.empty());
      } else {
        // Indexing below needs the count checked first. gtest's own ASSERT macros use a plain
        // return, which a coroutine cannot contain.
        CO_ASSERT(lines.size() == 2u);
        EXPECT_EQ(lines[0].message, "dynacast: invalid track sid in subscribed quality update: bad");
        EXPECT_EQ(lines[1].message, "dynacast: local track publication not found for sid TR_unknown");
      }
      co_await c.finish();
    });
  }
}

}  // namespace
}  // namespace velmora::room
