#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/callback_slot.h"

namespace velmora::runtime {
namespace {

// Runs `on_release` when the last copy of the function holding it goes.
struct ReleaseProbe {
  std::function<void()> on_release;
  ~ReleaseProbe() { on_release(); }
};

// The old function's clean-up may reach the slot again (the last handle of what calls it going, say):
// it runs after the slot's lock is let go, so another thread can use the slot meanwhile.
TEST(CallbackSlot, ReleasesTheOldFunctionOutsideItsLock) {
  CallbackSlot<int> slot;
  bool slot_was_free = false;
  std::promise<void> used;
  std::thread other;
  auto probe = std::make_shared<ReleaseProbe>();
  probe->on_release = [&] {
    other = std::thread([&] {
      (void)slot.is_set();
      used.set_value();
    });
    slot_was_free = used.get_future().wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  };
  slot.set([probe = std::move(probe)](int) {});
  slot.set([](int) {});
  other.join();
  EXPECT_TRUE(slot_was_free);
}

TEST(CallbackSlot, CallsOnlyTheFunctionSetAndBuildsArgumentsOnlyForIt) {
  CallbackSlot<const std::string&> slot;
  std::vector<std::string> seen;
  int built = 0;
  auto deliver = [&](const char* text) {
    return slot.with([&](const auto& function) {
      ++built;
      function(std::string(text));
    });
  };
  EXPECT_FALSE(slot.is_set());
  EXPECT_FALSE(slot.call("nobody"));
  EXPECT_FALSE(deliver("nobody"));
  slot.set([&](const std::string& s) { seen.push_back("first " + s); });
  EXPECT_TRUE(slot.call("a"));
  slot.set([&](const std::string& s) { seen.push_back("second " + s); });
  EXPECT_TRUE(deliver("b"));
  slot.clear();
  EXPECT_FALSE(slot.is_set());
  EXPECT_FALSE(slot.call("c"));
  EXPECT_FALSE(deliver("c"));
  EXPECT_EQ(seen, (std::vector<std::string>{"first a", "second b"}));
  EXPECT_EQ(built, 1);
}

}  // namespace
}  // namespace velmora::runtime
