// The C++ client of the local room service: start with a fresh secret, tokens, control calls.
#include "room_service_client.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <thread>

using velmora::e2e::RoomService;
using velmora::e2e::RoomServiceError;

namespace {

TEST(RoomServiceClient, StartsAndAnswersControlCalls) {
  auto service = RoomService::start();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(service->url().rfind("ws://127.0.0.1:", 0), 0u);
  const std::string token = service->token("demo", "desktop");
  // Two dots mean three parts, the shape of a JWT.
  EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2);

  EXPECT_TRUE(service->control("participants").at("rooms").as_array().empty());
  service->control("refuse", {{"status", 503}, {"body", "busy"}});
  service->control("refuse", {{"status", 0}});
  try {
    service->control("close_room");
    FAIL() << "expected an error";
  } catch (const RoomServiceError& e) {
    // control() builds this text from the HTTP status and the "error" member of the answer.
    EXPECT_STREQ(e.what(), "400: no room");
  }
  try {
    service->control("no_such_op");
    FAIL() << "expected an error";
  } catch (const RoomServiceError& e) {
    EXPECT_STREQ(e.what(), "404: unknown op no_such_op");
  }
}

TEST(RoomServiceClient, ViewerLinesAreKept) {
  RoomService::Options options;
  options.viewer_folder = ::testing::TempDir() + "room-service-viewer";
  auto service = RoomService::start(options);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The drainer thread adds lines as they arrive, so the first may come after start() has
  // returned; hence the polling.
  while (service->output().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(service->output().empty());
  EXPECT_EQ(service->output().back(), "viewer: waiting for a participant");
  // Ends the service and waits for it first, so that it cannot write into the folder while it is
  // being removed.
  service.reset();
  std::filesystem::remove_all(options.viewer_folder);
}

}  // namespace
