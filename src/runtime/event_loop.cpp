#include "runtime/event_loop.h"

#include <stdexcept>
#include <variant>

#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace velmora::runtime {

namespace {

// How long a handler runs before the slow-handler line.
constexpr Duration kSlowHandlerAfter = std::chrono::seconds(10);

// Runs the handler and then says so; an exception escaping it drops `done` unsent, which also ends
// the wait for it.
Task<void> signalling_end(Task<void> handler, oneshot::Sender<std::monostate> done) {
  co_await std::move(handler);
  (void)done.send(std::monostate{});
}

}  // namespace

Task<void> run_watched(Task<void> handler, SlowHandler slow, std::function<std::string()> text, HandlerEnd end) {
  auto [done_tx, done_rx] = oneshot::channel<std::monostate>();
  auto running = spawn(signalling_end(std::move(handler), std::move(done_tx)));
  auto watching = timeout(kSlowHandlerAfter, done_rx.recv());
  auto watched = co_await std::move(watching);
  if (!watched) VX_ERROR(slow.target, std::string(slow.line) + text());
  auto joining = running.join();
  auto joined = co_await std::move(joining);
  if (end == HandlerEnd::PanicIsFatal && !joined.ok() && joined.error().is_panic())
    throw std::logic_error("Tasks should not panic: " + joined.error().panic_message());
}

namespace detail {

Task<void> close_seen(Task<void> closing, bool& seen) {
  co_await std::move(closing);
  seen = true;
}

}  // namespace detail

}  // namespace velmora::runtime
