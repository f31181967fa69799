// Time: monotonic instants, the wall clock, sleeps, time limits, intervals, and the pausable test clock.
//
// Every timer of the system goes through this file, so that a paused clock governs them all. On a runtime
// built with `start_paused(true)` time stands still: timers fire only when a task calls `advance`, or when
// every task is idle (no handler ready to run) and the earliest timer is due, in which case the clock jumps
// to it (auto-advance). A 15 s rule is thus tested in microseconds of real time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "runtime/outcome.h"
#include "runtime/select.h"

namespace velmora::runtime {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// A point of the monotonic clock (the paused clock when the calling thread runs a task of a paused
// runtime). Differences saturate at zero; sums saturate at the end of the clock's range.
class Instant {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  Instant() = default;
  explicit Instant(TimePoint tp) : tp_(tp) {}
  static Instant now();

  // Time from `earlier` to this instant, zero when `earlier` is later.
  Duration duration_since(Instant earlier) const;
  Duration elapsed() const { return now().duration_since(*this); }
  Instant operator+(Duration d) const;
  Instant operator-(Duration d) const;
  Instant& operator+=(Duration d) { return *this = *this + d; }
  Duration operator-(Instant earlier) const { return duration_since(earlier); }
  auto operator<=>(const Instant&) const = default;

  TimePoint time_point() const { return tp_; }

 private:
  TimePoint tp_{};
};

// The wall clock since the Unix epoch (never paused).
std::int64_t wall_clock_ms();
std::int64_t wall_clock_us();

// Cancellable: a cancelled sleep ends with boost::system::system_error (operation_aborted).
boost::asio::awaitable<void> sleep(Duration d);
boost::asio::awaitable<void> sleep_until(Instant deadline);

// The error of a time limit that ran out.
struct Elapsed {
  std::string to_string() const { return "deadline has elapsed"; }
  bool operator==(const Elapsed&) const = default;
};
template <class T>
using TimeoutResult = Outcome<T, Elapsed>;

// Runs `task` with a time limit. When the limit passes first, the task is cancelled (its awaited operation
// is aborted and the coroutine unwound) and Elapsed is returned. When the task and the limit are ready
// together, the task wins: it is looked at before the clock.
template <class T>
boost::asio::awaitable<TimeoutResult<T>> timeout_at(Instant deadline, boost::asio::awaitable<T> task);
template <class T>
boost::asio::awaitable<TimeoutResult<T>> timeout(Duration limit, boost::asio::awaitable<T> task) {
  return timeout_at(Instant::now() + limit, std::move(task));
}

// What an interval does with ticks it missed because its task was late.
enum class MissedTickBehavior {
  Burst,  // the missed ticks are delivered back to back, then the grid is kept
  Skip,   // the missed ticks are dropped; the next tick is the next grid point after now
};

// Ticks every `period`, the first tick at once (or at `start`). `tick()` gives the instant the tick was
// scheduled for and is cancellation-safe: a cancelled tick is delivered by the next call.
class Interval {
 public:
  Interval(Instant start, Duration period, MissedTickBehavior behavior = MissedTickBehavior::Burst);
  explicit Interval(Duration period, MissedTickBehavior behavior = MissedTickBehavior::Burst)
      : Interval(Instant::now(), period, behavior) {}

  boost::asio::awaitable<Instant> tick();
  // The next tick comes one period from now.
  void reset();
  Duration period() const { return period_; }
  MissedTickBehavior missed_tick_behavior() const { return behavior_; }
  void set_missed_tick_behavior(MissedTickBehavior b) { behavior_ = b; }

 private:
  Instant next_;
  Duration period_;
  MissedTickBehavior behavior_;
};

// The test clock. `pause` stops the clock of the calling task's runtime (a current-thread runtime; it
// throws std::logic_error otherwise); `advance` moves a paused clock forward, fires every timer now due and
// lets the woken tasks run before it returns.
void pause();
bool is_paused();
boost::asio::awaitable<void> advance(Duration d);

// --- implementation of the templates ---

namespace detail {
// Sleeps until `deadline`; when the deadline has already passed, still lets handlers that are ready run
// first, so a task that is ready at the deadline wins the race against it.
boost::asio::awaitable<void> deadline_branch(Instant deadline);
}  // namespace detail

template <class T>
boost::asio::awaitable<TimeoutResult<T>> timeout_at(Instant deadline, boost::asio::awaitable<T> task) {
  auto r = co_await detail::race_in_order(std::move(task), detail::deadline_branch(deadline));
  if (r.index() == 1) co_return TimeoutResult<T>::failure(Elapsed{});
  if constexpr (std::is_void_v<T>) {
    co_return TimeoutResult<T>::success();
  } else {
    co_return TimeoutResult<T>::success(std::move(r.template get<0>()));
  }
}

}  // namespace velmora::runtime
