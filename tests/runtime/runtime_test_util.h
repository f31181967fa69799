// Helpers for the runtime's tests: runtimes to run on, and a probe that shows whether a task's frame
// (and what it holds) has been released.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "runtime/runtime.h"

namespace velmora::runtime::testing {

inline std::unique_ptr<Runtime> build(Runtime::Builder b) {
  auto r = b.build();
  EXPECT_TRUE(r.ok()) << r.error;
  return std::move(r.runtime);
}
inline std::unique_ptr<Runtime> paused_runtime() {
  return build(Runtime::Builder::current_thread().start_paused(true));
}
inline std::unique_ptr<Runtime> threaded_runtime(std::size_t workers = 4) {
  return build(Runtime::Builder::multi_thread().worker_threads(workers));
}

// Counts live guards; a task holding a Guard releases it when its frame unwinds.
struct Probe {
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
  struct Guard {
    std::shared_ptr<std::atomic<int>> live;
    explicit Guard(std::shared_ptr<std::atomic<int>> l) : live(std::move(l)) { ++*live; }
    Guard(Guard&& o) noexcept : live(std::move(o.live)) {}
    ~Guard() {
      if (live) --*live;
    }
  };
  Guard guard() const { return Guard(live); }
  int count() const { return *live; }
};

}  // namespace velmora::runtime::testing
