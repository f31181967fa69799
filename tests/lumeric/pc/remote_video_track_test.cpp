#include "lumeric/pc/remote_video_track.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumeric {
namespace {

struct NullSink : VideoSinkInterface<VideoFrame> {
  void OnFrame(const VideoFrame&) override {}
};

// The receive side hears the current state when it starts listening, then only the changes between
// no sink and some: the first sink added, the last one removed. Updating a sink's wants, a second
// sink, removing one of two or a sink never added change nothing.
TEST(RemoteVideoTrack, TellsWhenItGainsItsFirstSinkAndLosesItsLast) {
  auto track = make_ref_counted<RemoteVideoTrack>("v");
  NullSink a, b;
  std::vector<bool> heard;
  track->SetOnSinksChanged([&](bool has) { heard.push_back(has); });
  EXPECT_EQ(heard, std::vector<bool>{false});

  track->AddOrUpdateSink(&a, {});
  VideoSinkWants smaller;
  smaller.max_pixel_count = 320 * 240;
  track->AddOrUpdateSink(&a, smaller);
  track->AddOrUpdateSink(&b, {});
  track->RemoveSink(&a);
  track->RemoveSink(&a);
  EXPECT_EQ(heard, (std::vector<bool>{false, true}));
  track->RemoveSink(&b);
  EXPECT_EQ(heard, (std::vector<bool>{false, true, false}));

  // A listener set while a sink is attached hears so at once.
  track->AddOrUpdateSink(&a, {});
  std::vector<bool> later;
  track->SetOnSinksChanged([&](bool has) { later.push_back(has); });
  EXPECT_EQ(later, std::vector<bool>{true});
  EXPECT_EQ(heard.size(), 4u);
  track->RemoveSink(&a);
  EXPECT_EQ(later, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace lumeric
