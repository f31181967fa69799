// The shared runtime object: one per process while anyone holds it, made again after the last holder.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "rtc_engine/vx_runtime.h"
#include "runtime/log_capture.h"

namespace velmora::rtc_engine {
namespace {

constexpr const char* kTarget = "velmora::rtc_engine::vx_runtime";

TEST(VxRuntime, SharedWhileHeldAndMadeAgainAfterTheLastHolder) {
  log::ScopedCapture capture(log::Level::Debug);
  auto first = VxRuntime::instance();
  auto second = VxRuntime::instance();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->pc_factory().glue(), second->pc_factory().glue());
  EXPECT_EQ(capture.sink().matching(kTarget, "VxRuntime::new()").size(), 1u);

  first.reset();
  EXPECT_TRUE(capture.sink().matching(kTarget, "VxRuntime::drop()").empty());
  second.reset();
  EXPECT_EQ(capture.sink().matching(kTarget, "VxRuntime::drop()").size(), 1u);

  auto again = VxRuntime::instance();
  EXPECT_EQ(capture.sink().matching(kTarget, "VxRuntime::new()").size(), 2u);
  EXPECT_NE(again->pc_factory().glue(), nullptr);
}

TEST(VxRuntime, ConcurrentCallersGetOneObject) {
  log::ScopedCapture capture(log::Level::Debug);
  std::vector<std::shared_ptr<VxRuntime>> got(8);
  std::vector<std::thread> threads;
  for (auto& slot : got) threads.emplace_back([&slot] { slot = VxRuntime::instance(); });
  for (auto& t : threads) t.join();
  for (const auto& r : got) EXPECT_EQ(r, got.front());
  EXPECT_EQ(capture.sink().matching(kTarget, "VxRuntime::new()").size(), 1u);
}

TEST(VxRuntime, ReleaseRacingANewDemandNeverHandsOutADyingObject) {
  // One thread drops the last reference while others ask; each caller gets a live object, and the
  // number of objects made equals the number destroyed plus the one alive at the end.
  log::ScopedCapture capture(log::Level::Debug);
  for (int round = 0; round < 5; ++round) {
    auto held = VxRuntime::instance();
    std::vector<std::shared_ptr<VxRuntime>> got(4);
    std::vector<std::thread> threads;
    threads.emplace_back([&held] { held.reset(); });
    for (auto& slot : got) threads.emplace_back([&slot] { slot = VxRuntime::instance(); });
    for (auto& t : threads) t.join();
    for (const auto& r : got) {
      ASSERT_NE(r, nullptr);
      EXPECT_NE(r->pc_factory().glue(), nullptr);
    }
  }
  const auto made = capture.sink().matching(kTarget, "VxRuntime::new()").size();
  const auto dropped = capture.sink().matching(kTarget, "VxRuntime::drop()").size();
  EXPECT_EQ(made, dropped);
}

}  // namespace
}  // namespace velmora::rtc_engine
