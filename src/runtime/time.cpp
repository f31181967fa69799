#include "runtime/time.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>
#include <stdexcept>

#include "runtime/runtime_core.h"

namespace asio = boost::asio;

namespace velmora::runtime {

namespace {

// The paused clock of the calling thread's runtime, or null when time runs normally.
detail::VirtualClock* paused_clock() {
  auto* core = detail::current_core();
  if (!core || !core->clock || !core->clock->paused()) return nullptr;
  return core->clock.get();
}

asio::awaitable<void> yield_now() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

}  // namespace

Instant Instant::now() {
  if (auto* clock = paused_clock()) return Instant(clock->now());
  return Instant(std::chrono::steady_clock::now());
}

Duration Instant::duration_since(Instant earlier) const {
  if (tp_ <= earlier.tp_) return Duration::zero();
  return std::chrono::duration_cast<Duration>(tp_ - earlier.tp_);
}

Instant Instant::operator+(Duration d) const {
  using Rep = TimePoint::duration::rep;
  Rep base = tp_.time_since_epoch().count();
  Rep add = std::chrono::duration_cast<TimePoint::duration>(d).count();
  Rep out;
  if (__builtin_add_overflow(base, add, &out)) {
    out = add > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
  }
  return Instant(TimePoint(TimePoint::duration(out)));
}

Instant Instant::operator-(Duration d) const {
  if (d == Duration::min()) return *this + Duration::max();
  return *this + (-d);
}

std::int64_t wall_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t wall_clock_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

asio::awaitable<void> sleep(Duration d) { co_await sleep_until(Instant::now() + d); }

namespace {

asio::awaitable<void> virtual_wait(std::shared_ptr<detail::VirtualClock> clock, Instant deadline) {
  if (!clock) co_return;  // already due
  // Named, not a temporary of the co_await expression (g++ 12 destroys those closures twice).
  auto initiation = [clock, deadline](auto handler) {
    clock->add(deadline.time_point(), detail::Completion(std::move(handler)));
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(initiation,
                                                                                                   asio::use_awaitable);
  co_await std::move(op);
}

asio::awaitable<void> real_wait(Instant deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline.time_point());
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// Not a coroutine itself: it picks the clock when called, and hands back the wait on that clock.
asio::awaitable<void> sleep_until(Instant deadline) {
  auto* core = detail::current_core();
  if (core && core->clock && core->clock->paused()) {
    if (deadline.time_point() <= core->clock->now()) return virtual_wait(nullptr, deadline);
    return virtual_wait(core->clock, deadline);
  }
  return real_wait(deadline);
}

namespace detail {
asio::awaitable<void> deadline_branch(Instant deadline) {
  if (deadline <= Instant::now()) {
    co_await yield_now();
  } else {
    co_await sleep_until(deadline);
  }
}
}  // namespace detail

Interval::Interval(Instant start, Duration period, MissedTickBehavior behavior)
    : next_(start), period_(period), behavior_(behavior) {
  if (period <= Duration::zero()) throw std::invalid_argument("an interval's period must be positive");
}

asio::awaitable<Instant> Interval::tick() {
  co_await sleep_until(next_);
  Instant scheduled = next_;
  Instant now = Instant::now();
  if (behavior_ == MissedTickBehavior::Skip && now > scheduled) {
    auto late = now.duration_since(scheduled).count();
    auto p = period_.count();
    next_ = now + Duration(p - late % p);
  } else {
    next_ = scheduled + period_;
  }
  co_return scheduled;
}

void Interval::reset() { next_ = Instant::now() + period_; }

void pause() {
  auto* core = detail::current_core();
  if (!core || !core->clock) throw std::logic_error("the clock can be paused only on a current-thread runtime");
  core->clock->pause();
}

bool is_paused() { return paused_clock() != nullptr; }

asio::awaitable<void> advance(Duration d) {
  auto* clock = paused_clock();
  if (!clock) throw std::logic_error("advance needs a paused clock");
  clock->advance_to((Instant(clock->now()) + d).time_point());
  co_await yield_now();
}

namespace detail {

bool VirtualClock::paused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

void VirtualClock::pause() {
  std::lock_guard lock(mutex_);
  if (!paused_) {
    paused_ = true;
    now_ = std::chrono::steady_clock::now();
  }
}

TimePoint VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void VirtualClock::add(TimePoint deadline, Completion handler) {
  auto slot = handler.get_cancellation_slot();
  std::uint64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    if (slot.is_connected()) {
      slot.assign([weak = self_, deadline, id](asio::cancellation_type) {
        if (auto c = weak.lock()) c->cancel(deadline, id);
      });
    }
    waits_.emplace(deadline, std::make_pair(id, std::move(handler)));
  }
}

void VirtualClock::cancel(TimePoint deadline, std::uint64_t id) {
  std::optional<Completion> h;
  {
    std::lock_guard lock(mutex_);
    auto [b, e] = waits_.equal_range(deadline);
    for (auto it = b; it != e; ++it) {
      if (it->second.first == id) {
        h.emplace(std::move(it->second.second));
        waits_.erase(it);
        break;
      }
    }
  }
  if (h) post_completion(std::move(*h), asio::error::operation_aborted);
}

std::size_t VirtualClock::advance_to(TimePoint to) {
  std::vector<Completion> due;
  {
    std::lock_guard lock(mutex_);
    if (to > now_) now_ = to;
    auto end = waits_.upper_bound(now_);
    for (auto it = waits_.begin(); it != end; ++it) due.push_back(std::move(it->second.second));
    waits_.erase(waits_.begin(), end);
  }
  for (auto& h : due) post_completion(std::move(h), {});
  return due.size();
}

bool VirtualClock::next_deadline(TimePoint& out) const {
  std::lock_guard lock(mutex_);
  if (waits_.empty()) return false;
  out = waits_.begin()->first;
  return true;
}

void VirtualClock::clear() {
  std::multimap<TimePoint, std::pair<std::uint64_t, Completion>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(waits_);
  }
}

}  // namespace detail
}  // namespace velmora::runtime
