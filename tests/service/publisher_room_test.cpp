// The program end to end, in a loopback-only network namespace: velmora-publisher captures a private
// Xvfb desktop of known colours that keeps changing and publishes it to the local room service, whose
// media peer decodes it (size and colours checked); "TORVEL_FAST_READY" comes once, then
// "TORVEL_FAST_ALIVE" every 2 s; closing the room through the control interface ends the program with
// "TORVEL_FAST_STOPPED" and exit code 1 within 1 s.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "publisher_fixture.h"
#include "room_service_client.h"
#include "xvfb_server.h"

namespace {

using namespace velmora::service_test;

TEST(PublisherWithRoomService, PublishesTheDesktopStaysAliveAndStopsWhenTheRoomCloses) {
  auto service = velmora::e2e::RoomService::start();
  auto xvfb = velmora::testing_support::XvfbServer::start("1024x768x24");
  ASSERT_TRUE(xvfb);
  Painter painter(xvfb->display());
  std::this_thread::sleep_for(300ms);

  Publisher publisher({"TORVEL_FAST_PUBLISHER_ENABLE=1", "DISPLAY=" + xvfb->display(), "VELMORA_URL=" + service->url(),
                       "VELMORA_TOKEN=" + service->token("demo", "desktop")});
  ASSERT_TRUE(publisher.wait_for_line("TORVEL_FAST_READY", 20s)) << "no ready line";

  // The media peer decodes the desktop at its size, in its colour, and follows a change of colour.
  auto decoded = [&] {
    const boost::json::value stats = service->control("stats", {{"participant", "desktop"}});
    const auto& video = stats.at("video");
    return !video.is_null() && video.at("framesDecoded").to_number<int64_t>() > 10 &&
           video.at("width").to_number<int64_t>() == 1024 && video.at("height").to_number<int64_t>() == 768 &&
           std::string(video.at("codec").as_string()).find("H264") != std::string::npos;
  };
  const auto decode_end = Clock::now() + 20s;
  while (!decoded() && Clock::now() < decode_end) std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(decoded()) << boost::json::serialize(service->control("stats", {{"participant", "desktop"}}));
  std::string last;
  EXPECT_TRUE(picture_becomes(*service, 250, 0, 0, 10s, &last)) << last;
  painter.colour("#0000ff", "#0000f0");
  EXPECT_TRUE(picture_becomes(*service, 0, 0, 250, 10s, &last)) << last;

  // Alive every 2 s after the ready line.
  std::this_thread::sleep_for(5s);
  {
    const auto lines = publisher.out();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "TORVEL_FAST_READY");
    for (size_t i = 1; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].text, "TORVEL_FAST_ALIVE");
      const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(lines[i].at - lines[i - 1].at);
      EXPECT_GE(gap.count(), 1900) << "line " << i;
      EXPECT_LE(gap.count(), 2300) << "line " << i;
    }
  }

  // The room closed by the service: the stopped line and exit code 1 within 1 s.
  const auto closed_at = Clock::now();
  service->control("close_room", {{"room", "demo"}});
  EXPECT_EQ(publisher.wait_exit(5s), 1);
  EXPECT_LT(publisher.ended_at() - closed_at, 1s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(publisher.ended_at() - closed_at).count() << " ms";
  const auto err = publisher.err();
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].text, "TORVEL_FAST_STOPPED");
}

}  // namespace
