// The event loop of a long-lived task: read a channel until told to close, and handle each event in a
// task of its own, watched: a handler that runs 10 s gets one line at error level (the loop's own line
// and the event's text), and the loop waits for it to end before it reads on.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "runtime/log.h"
#include "runtime/runtime.h"
#include "runtime/select.h"

namespace velmora::runtime {

// The line for a handler that is taking too long: written to `target` as `line` + the event's text.
struct SlowHandler {
  std::string_view target;
  std::string_view line;  // such as "rtc_event is taking too much time: "
};

// What an exception escaping a handler does: nothing (it was logged when the handler's task ended), or
// end the loop with std::logic_error("Tasks should not panic: <message>").
enum class HandlerEnd { Ignore, PanicIsFatal };

// Runs `handler` in a task of its own and waits for it to end. Once it has run 10 s (on the runtime's
// clock) `slow.line` + `text()` is written at error level, once; `text` is called only then, and only
// when the line is written.
Task<void> run_watched(Task<void> handler, SlowHandler slow, std::function<std::string()> text,
                       HandlerEnd end = HandlerEnd::Ignore);

namespace detail {
// Waits for `closing` and then sets `seen`: also when it ends in a branch that loses a select, so that
// a close taken there is not lost.
Task<void> close_seen(Task<void> closing, bool& seen);
// The loop's select branches (at namespace scope: g++ 12 crashes on a block-scope enum in some
// coroutine templates).
inline constexpr std::size_t kLoopEvent = 0;
inline constexpr std::size_t kLoopClosed = 1;
}  // namespace detail

// Reads `events` (`recv()` gives an optional event; none once the channel has ended) until `closed()`
// ends; a closed event channel leaves the loop waiting for `closed()` alone. `closed` makes a new wait
// each round; a close that ends while an event wins the round still ends the loop, after that event.
// Each event goes to `route(Event&&)`, which gives the handler's Task, or a std::optional of it with
// none for an event it handled itself. The handler runs under run_watched; the event's text for the
// slow line is `describe(const Event&)`, made before the event moves into `route` and only when an
// error line to `slow.target` could be written.
template <class Rx, class Closed, class Describe, class Route>
Task<void> event_loop(Rx& events, Closed closed, SlowHandler slow, Describe describe, Route route,
                      HandlerEnd end = HandlerEnd::Ignore) {
  bool events_open = true;
  bool closed_seen = false;
  while (!closed_seen) {
    // (Awaitables are made in statements of their own: g++ 12 may destroy the temporaries of a
    // co_await expression twice.)
    auto receiving = branch_if(events_open, events.recv());
    auto closing = detail::close_seen(closed(), closed_seen);
    auto selecting = select(std::move(receiving), std::move(closing));
    auto r = co_await std::move(selecting);
    if (r.index() == detail::kLoopClosed) break;
    auto& event = r.template get<detail::kLoopEvent>();
    if (!event) {
      events_open = false;
      continue;
    }
    std::string text;
    if (log::enabled(log::Level::Error, slow.target)) text = describe(std::as_const(*event));
    std::optional<Task<void>> handler = route(std::move(*event));
    if (!handler) continue;
    auto watched = run_watched(std::move(*handler), slow, [&text] { return std::move(text); }, end);
    co_await std::move(watched);
  }
}

}  // namespace velmora::runtime
