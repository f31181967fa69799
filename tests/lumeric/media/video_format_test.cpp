/*
 * Checks how video formats and scalability modes are written, parsed and compared. Three relations
 * between formats are kept apart: equality looks at all parameters, IsSameCodec only at those that
 * identify the codec, and the fuzzy match uses both to choose from a list. The tests need no
 * encoder.
 */
#include "lumeric/api/video/video_format.h"

#include <gtest/gtest.h>

namespace lumeric {
namespace {

TEST(ScalabilityMode, NamesRoundTripAndGiveLayerCounts) {
  for (std::string_view name : {"L1T1", "L1T3", "L3T3", "L2T2_KEY", "S3T3h"}) {
    std::optional<ScalabilityMode> m = ScalabilityModeFromString(name);
    ASSERT_TRUE(m) << name;
    // Going from text to mode and back must give the same text, suffixes such as _KEY and h
    // included.
    EXPECT_EQ(ScalabilityModeToString(*m), name);
  }
  EXPECT_EQ(ScalabilityModeToNumSpatialLayers(ScalabilityMode::kL3T2_KEY), 3);
  EXPECT_EQ(ScalabilityModeToNumTemporalLayers(ScalabilityMode::kL3T2_KEY), 2);
  EXPECT_EQ(ScalabilityModeToNumTemporalLayers(ScalabilityMode::kS3T3h), 3);
  // Parsing is case-sensitive, and there are no modes with four spatial layers.
  EXPECT_FALSE(ScalabilityModeFromString("l1t1"));
  EXPECT_FALSE(ScalabilityModeFromString("L4T1"));
}

TEST(SdpVideoFormat, EqualityIgnoresNameCaseAndModesButNotParameters) {
  SdpVideoFormat a = CreateH264ConstrainedBaselineFormat();
  // Takes a copy of the parameters, so the change to b below leaves a as it was.
  SdpVideoFormat b("h264", a.parameters);
  EXPECT_EQ(a, b);
  b.parameters["packetization-mode"] = "0";
  EXPECT_NE(a, b);
}

// Two formats and whether they count as the same codec.
struct SameCodecCase {
  SdpVideoFormat a, b;
  bool same;
};

TEST(SdpVideoFormat, SameCodecComparesIdentifyingParametersWithDefaults) {
  // The level is the last byte of profile-level-id, and hex digits match in either case. 42e01f
  // and 42401f differ in their constraint bits, but both mean constrained baseline. Absent keys
  // take their defaults: packetization mode 0, VP9 profile 0, AV1 profile 0.
  const SameCodecCase cases[] = {
      // H.264: level and other keys do not matter; profile and packetization mode do.
      {SdpVideoFormat("H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}),
       SdpVideoFormat("H264", {{"profile-level-id", "42E034"}, {"packetization-mode", "1"}, {"x", "y"}}), true},
      {SdpVideoFormat("H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}),
       SdpVideoFormat("H264", {{"profile-level-id", "42401f"}, {"packetization-mode", "1"}}), true},
      {SdpVideoFormat("H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}),
       SdpVideoFormat("H264", {{"profile-level-id", "42e01f"}}), false},
      {SdpVideoFormat("H264", {{"profile-level-id", "42e01f"}}),
       SdpVideoFormat("H264", {{"profile-level-id", "640c1f"}}), false},
      {SdpVideoFormat("VP9"), SdpVideoFormat("VP9", {{"profile-id", "0"}}), true},
      {SdpVideoFormat("VP9"), SdpVideoFormat("VP9", {{"profile-id", "2"}}), false},
      {SdpVideoFormat("AV1", {{"profile", "1"}}), SdpVideoFormat("AV1"), false},
      {SdpVideoFormat("VP8"), SdpVideoFormat("vp8", {{"x", "1"}}), true},
      {SdpVideoFormat("VP8"), SdpVideoFormat("VP9"), false},
  };
  // Compares both ways round, since the relation has to be symmetric even when only one side
  // spells out a default.
  for (const SameCodecCase& c : cases) {
    EXPECT_EQ(c.a.IsSameCodec(c.b), c.same) << c.a.ToString() << " / " << c.b.ToString();
    EXPECT_EQ(c.b.IsSameCodec(c.a), c.same) << c.b.ToString() << " / " << c.a.ToString();
  }
}

TEST(SdpVideoFormat, FuzzyMatchPrefersTheEqualEntry) {
  const std::vector<SdpVideoFormat> supported = {
      SdpVideoFormat("VP8"),
      SdpVideoFormat("H264", {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}, {"a", "1"}}),
      CreateH264ConstrainedBaselineFormat(),
  };
  // Entry 1 is the same codec and comes earlier, but its extra parameter makes it unequal, so the
  // equal entry 2 wins.
  EXPECT_EQ(FuzzyMatchSdpVideoFormat(supported, CreateH264ConstrainedBaselineFormat()), supported[2]);
  SdpVideoFormat other_level("H264", {{"profile-level-id", "42e033"}, {"packetization-mode", "1"}});
  // The level differs from both H264 entries, so none is equal and the first of the same codec is
  // taken.
  EXPECT_EQ(FuzzyMatchSdpVideoFormat(supported, other_level), supported[1]);
  EXPECT_FALSE(FuzzyMatchSdpVideoFormat(supported, SdpVideoFormat("AV1")));
}

TEST(SdpVideoFormat, TextForm) {
  // Parameters come out sorted by key; a format without modes has no square brackets.
  EXPECT_EQ(CreateH264ConstrainedBaselineFormat({ScalabilityMode::kL1T1, ScalabilityMode::kL1T3}).ToString(),
            "H264 {level-asymmetry-allowed=1, packetization-mode=1, profile-level-id=42e01f} [L1T1, L1T3]");
  EXPECT_EQ(SdpVideoFormat("VP8").ToString(), "VP8 {}");
}

}  // namespace
}  // namespace lumeric
