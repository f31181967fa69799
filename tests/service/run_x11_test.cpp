#include <gtest/gtest.h>

#include "platform/capture/x11_backend.h"
#include "runtime/time.h"
#include "service/run.h"
#include "xvfb_server.h"

namespace velmora::service {
namespace {

// The URL is read only after the first frame has been converted and the video source created, so ending
// on the missing URL shows that the idle desktop gave its first frame.
TEST(RunOnX11, IdleDesktopGivesTheFirstFrameThenTheMissingUrlEndsTheRun) {
  auto server = testing_support::XvfbServer::start("1920x1080x24");
  ASSERT_TRUE(server);
  std::vector<std::string> reads;
  RunContext context{
      [&](const char* name) -> std::optional<std::string> {
        reads.emplace_back(name);
        if (std::string(name) == "TORVEL_FAST_PUBLISHER_ENABLE") return "1";
        return std::nullopt;
      },
      [&] { return platform::DesktopCapture::create(platform::make_x11_backend(server->display())); },
      make_room_service(),
      [](std::string_view) { ADD_FAILURE() << "no status line expected"; },
  };
  auto rt = runtime::Runtime::Builder::multi_thread().worker_threads(2).build();
  ASSERT_TRUE(rt.ok());
  const auto start = std::chrono::steady_clock::now();
  const std::string reason = rt.runtime->block_on(run(context));
  EXPECT_EQ(reason, "environment variable missing: VELMORA_URL");
  EXPECT_EQ(reads, (std::vector<std::string>{"TORVEL_FAST_PUBLISHER_ENABLE", "VELMORA_URL"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// The room client is in: a URL it cannot use ends the run at the connect, with the room's error.
TEST(RunOnX11, AnUnusableUrlEndsTheRunAtTheConnect) {
  auto server = testing_support::XvfbServer::start("1280x1024x24");
  ASSERT_TRUE(server);
  RunContext context{
      [&](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "TORVEL_FAST_PUBLISHER_ENABLE") return "1";
        return "x";
      },
      [&] { return platform::DesktopCapture::create(platform::make_x11_backend(server->display())); },
      make_room_service(),
      [](std::string_view) { ADD_FAILURE() << "no status line expected"; },
  };
  auto rt = runtime::Runtime::Builder::multi_thread().worker_threads(2).build();
  ASSERT_TRUE(rt.ok());
  EXPECT_EQ(rt.runtime->block_on(run(context)),
            "connect failure: engine: signal failure: failed to parse the url: relative URL without a base");
}

}  // namespace
}  // namespace velmora::service
