// The local room service, a private changing Xvfb desktop and the program started against them, for
// the whole-system tests of the program that start it more than once or with settings of their own.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "publisher_fixture.h"
#include "room_service_client.h"
#include "xvfb_server.h"

namespace velmora::service_test {

struct Rig {
  std::unique_ptr<velmora::e2e::RoomService> service = velmora::e2e::RoomService::start();
  std::unique_ptr<velmora::testing_support::XvfbServer> xvfb =
      velmora::testing_support::XvfbServer::start("640x480x24");
  std::optional<Painter> painter;

  // `paint`: the rig's own painter keeps the desktop changing (a test that paints the desktop
  // itself leaves it out).
  explicit Rig(bool paint = true) {
    EXPECT_TRUE(xvfb);
    if (xvfb && paint) painter.emplace(xvfb->display());
    std::this_thread::sleep_for(300ms);
  }
  // The program as the participant "desktop", with `extra` added to its environment.
  std::unique_ptr<Publisher> start_publisher(std::vector<std::string> extra = {}) const {
    std::vector<std::string> env{"TORVEL_FAST_PUBLISHER_ENABLE=1", "DISPLAY=" + xvfb->display(),
                                 "VELMORA_URL=" + service->url(), "VELMORA_TOKEN=" + service->token("demo", "desktop")};
    env.insert(env.end(), extra.begin(), extra.end());
    return std::make_unique<Publisher>(env);
  }
  // The sequence number of the program's last request that the service recorded; 0 before any.
  int64_t last_request() const {
    const auto answer = service->control("requests", {{"participant", "desktop"}});
    const auto& all = answer.at("requests").as_array();
    return all.empty() ? 0 : all.back().at("seq").to_number<int64_t>();
  }
  // The program's offers that the service received after request `since` (a resumption restarts ICE
  // with a new offer).
  int offers_since(int64_t since) const {
    const auto answer = service->control("requests", {{"participant", "desktop"}, {"since", since}});
    int n = 0;
    for (const auto& r : answer.at("requests").as_array())
      if (r.at("kind").as_string() == "offer") ++n;
    return n;
  }
  // Frames the media peer decoded of the desktop; -1 before any video.
  long long frames_decoded() const {
    try {
      const auto stats = service->control("stats", {{"participant", "desktop"}});
      const auto& video = stats.at("video");
      return video.is_null() ? -1 : video.at("framesDecoded").to_number<long long>();
    } catch (const velmora::e2e::RoomServiceError&) {
      return -1;
    }
  }
  // Waits until the media peer has decoded more than `frames` further frames.
  bool frames_flow(long long frames, std::chrono::milliseconds limit) const {
    const long long base = std::max(frames_decoded(), 0LL);
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (frames_decoded() > base + frames) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

// The program published: the ready line came and the media peer decodes its frames.
inline void expect_publishing(const Rig& setup, const Publisher& publisher) {
  ASSERT_TRUE(publisher.wait_for_line("TORVEL_FAST_READY", 20s)) << "no ready line";
  ASSERT_TRUE(setup.frames_flow(10, 20s)) << "the media peer decodes no frames";
}

}  // namespace velmora::service_test
