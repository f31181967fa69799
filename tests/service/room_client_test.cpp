// The publishing options the room client makes of the program's settings: for the desktop track
// exactly the desktop track's options of the member model (one H.264 layer of 3,000,000 bit/s at 20
// frames a second, a screen share, no simulcast, every other option at its default).
#include <gtest/gtest.h>

#include "room/track/publish_options.h"
#include "service/room_client.h"
#include "service/run.h"

namespace velmora::service {
namespace {

TEST(RoomClient, DesktopSettingsAreTheDesktopTrackOptions) {
  EXPECT_EQ(publish_options_from(desktop_publish_settings()), room::desktop_track_publish_options());
}

}  // namespace
}  // namespace velmora::service
