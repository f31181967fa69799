// Waiting in a test's task until a condition holds: checked every `step` on the runtime's clock (the
// paused one or the wall clock), for at most `limit`.
#pragma once

#include <functional>

#include <gtest/gtest.h>

#include "runtime/task.h"
#include "runtime/time.h"

namespace velmora::testing {

inline runtime::Task<bool> poll_until(std::function<bool()> condition, runtime::Duration limit,
                                      runtime::Duration step) {
  const runtime::Instant end = runtime::Instant::now() + limit;
  while (!condition()) {
    if (runtime::Instant::now() >= end) co_return false;
    co_await runtime::sleep(step);
  }
  co_return true;
}

}  // namespace velmora::testing

// (The condition is made in a statement of its own: g++ 12 may destroy the argument temporaries of a
// co_await expression twice.) A condition that never holds fails the test.
#define WAIT_UNTIL_EVERY(step, limit, ...)                                                                     \
  do {                                                                                                         \
    auto waiting_ = ::velmora::testing::poll_until([&] { return static_cast<bool>(__VA_ARGS__); }, limit, step); \
    const bool held_ = co_await std::move(waiting_);                                                           \
    EXPECT_TRUE(held_) << "never: " #__VA_ARGS__;                                                              \
  } while (false)
