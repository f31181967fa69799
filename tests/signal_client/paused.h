// Runs a test body on a current-thread runtime whose clock is paused: time moves only when every task
// waits, straight to the next timer, so second-long rules take microseconds.
#pragma once

#include "runtime/runtime.h"
#include "runtime/time.h"

namespace velmora_test {

template <class F>
void run_paused(F body) {
  auto built = velmora::runtime::Runtime::Builder::current_thread().start_paused(true).build();
  built.runtime->block_on(body());
}

// The paused clock's time since `start`, in milliseconds.
inline long long ms_since(velmora::runtime::Instant start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(velmora::runtime::Instant::now() - start).count();
}

}  // namespace velmora_test

// Creates the operation in a statement of its own and then awaits it: g++ 12 may destroy the argument
// temporaries of a co_await expression twice.
#define CO_LET(var, operation)          \
  auto var##_operation = (operation); \
  auto var = co_await std::move(var##_operation)
#define CO_DO(operation)                      \
  do {                                        \
    auto do_operation_ = (operation);         \
    co_await std::move(do_operation_);        \
  } while (false)

// ASSERT_* returns, which a coroutine cannot: this one fails the test and leaves the coroutine.
#define CO_ASSERT_TRUE(condition)            \
  do {                                       \
    if (!(condition)) {                      \
      ADD_FAILURE() << "false: " #condition; \
      co_return;                             \
    }                                        \
  } while (false)
