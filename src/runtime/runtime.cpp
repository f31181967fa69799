/*
 * Runs coroutine tasks on Asio contexts, either all on the thread that calls block_on or spread
 * over a pool of workers. Builder::build makes the shared core and starts the workers, and
 * block_on_void drives one task to its end. A thread-local pointer, set by CurrentScope in each
 * worker and during block_on, is how Handle::current finds its core. Handles share ownership of
 * the core, so Runtime shuts it down explicitly instead of waiting for the last owner to go.
 */
#include "runtime/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>

#include <stdexcept>
#include <system_error>

#include "runtime/log.h"
#include "runtime/runtime_core.h"

namespace asio = boost::asio;

namespace velmora::runtime {
namespace detail {

namespace {
thread_local RuntimeCore* t_current = nullptr;
constexpr const char* kTarget = "velmora::runtime";
}  // namespace

RuntimeCore* current_core() { return t_current; }
CurrentScope::CurrentScope(RuntimeCore* core) : previous_(t_current) { t_current = core; }
// Restores the earlier pointer instead of clearing it, so scopes can nest.
CurrentScope::~CurrentScope() { t_current = previous_; }

void post_completion(Completion h, boost::system::error_code ec) {
  // The executor must be read before `h` is moved into the lambda. blocking.never asks for the
  // handler to be queued, not run inside this call.
  auto ex = asio::prefer(asio::get_associated_executor(h), asio::execution::blocking.never);
  ex.execute([h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

RuntimeCore::RuntimeCore(Runtime::Flavor f, bool paused) : flavor(f) {
  if (f == Runtime::Flavor::CurrentThread) {
    clock = std::make_shared<VirtualClock>();
    clock->self_ = clock;
    if (paused) clock->pause();
  }
}

RuntimeCore::~RuntimeCore() { shutdown(); }

void RuntimeCore::shutdown() {
  {
    std::lock_guard lock(shutdown_mutex_);
    // Both Runtime and ~RuntimeCore come here, so only the first call does the work.
    if (shut_down_) return;
    shut_down_ = true;
    closed = true;
  }
  work.reset();
  // Must come before the joins: a worker returns from run() only once the context has stopped or
  // run out of work.
  ctx.stop();
  for (auto& w : workers) {
    // A thread cannot join itself, so a worker that ends up here is detached.
    if (w.get_id() == std::this_thread::get_id()) {
      VX_ERROR(kTarget, std::string("runtime dropped from one of its own worker threads"));
      w.detach();
    } else if (w.joinable()) {
      w.join();
    }
  }
  workers.clear();
  if (clock) clock->clear();
  // Destroys every handler still queued and every task parked on a channel, lock or join (the
  // context's services drop them), so that frames that keep each other alive are freed.
  ctx.shutdown();
  main_ctx.shutdown();
}

}  // namespace detail

std::optional<Handle> Handle::try_current() {
  auto* core = detail::current_core();
  if (!core) return std::nullopt;
  return Handle(core->shared_from_this());
}

Handle Handle::current() {
  auto h = try_current();
  if (!h) throw std::logic_error("there is no runtime on this thread: spawn must be called from a runtime task");
  return *h;
}

Executor Handle::executor() const { return core_->ctx.get_executor(); }

bool Handle::is_running() const {
  return !core_->closed;
}

BuildResult Runtime::Builder::build() const {
  BuildResult out;
  auto fail = [&](const std::string& why) {
    out.error = "failed to build the runtime: " + why;
    return std::move(out);
  };
  if (flavor_ == Flavor::MultiThread && paused_) return fail("the clock can be paused only on a current-thread runtime");
  if (flavor_ == Flavor::MultiThread && explicit_workers_ && workers_ == 0)
    return fail("the number of worker threads must be at least 1");
  auto core = std::make_shared<detail::RuntimeCore>(flavor_, paused_);
  if (flavor_ == Flavor::MultiThread) {
    core->work.emplace(core->ctx.get_executor());
    // An explicit 0 was refused above, so 0 here means no count was set: the hardware count is
    // used, or 1 when the library reports 0 for unknown.
    std::size_t n = workers_ ? workers_ : std::max(1u, std::thread::hardware_concurrency());
    try {
      for (std::size_t i = 0; i < n; ++i) {
        detail::RuntimeCore* raw = core.get();
        core->workers.emplace_back([raw] {
          detail::CurrentScope scope(raw);
          for (;;) {
            // An exception from a handler leaves run() without stopping the context, so the loop
            // enters it again and the worker lives on. A normal return ends the thread.
            try {
              raw->ctx.run();
              return;
            } catch (const std::exception& e) {
              VX_ERROR(detail::kTarget, std::string("a handler failed: ") + e.what());
            }
          }
        });
      }
    } catch (const std::system_error& e) {
      // Joins the workers that did start, for example three when the fourth thread cannot be
      // created.
      core->shutdown();
      return fail(e.what());
    }
  }
  out.runtime.reset(new Runtime(std::move(core)));
  return out;
}

Runtime::Runtime(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}
Runtime::~Runtime() {
  if (core_) core_->shutdown();
}
Runtime::Runtime(Runtime&&) noexcept = default;
Runtime& Runtime::operator=(Runtime&& other) noexcept {
  // Without this check, self-assignment would shut down the runtime it is meant to keep.
  if (this != &other) {
    if (core_) core_->shutdown();
    core_ = std::move(other.core_);
  }
  return *this;
}

Handle Runtime::handle() const { return Handle(core_); }

void Runtime::block_on_void(Task<void> task) {
  if (detail::current_core()) throw std::logic_error("block_on called from inside a runtime");
  auto& core = *core_;
  detail::CurrentScope scope(&core);
  std::exception_ptr failure;
  bool done = false;
  if (core.flavor == Flavor::CurrentThread) {
    // Every task runs here. With the clock paused, an idle scheduler (no handler ready) lets the clock
    // jump to the earliest timer.
    core.ctx.restart();
    // Keeps the context from stopping for lack of work while the task waits for something outside
    // it.
    auto guard = asio::make_work_guard(core.ctx);
    asio::co_spawn(asio::make_strand(core.ctx), std::move(task), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    while (!done) {
      if (core.ctx.poll_one() > 0) continue;
      // With the guard held, only an explicit stop, as in shutdown, leads here; `done` is still
      // false, so the call ends in the logic_error below.
      if (core.ctx.stopped()) break;
      detail::TimePoint next;
      if (core.clock->paused() && core.clock->next_deadline(next)) {
        // One deadline for each idle pass: timers due at 5 ms and 9 ms take two jumps, and
        // handlers that are ready run in between.
        core.clock->advance_to(next);
        continue;
      }
      // Nothing is ready and the clock may not jump, so block until a handler arrives instead of
      // spinning.
      core.ctx.run_one();
    }
  } else {
    // The task keeps to this thread (its own scheduler); what it spawns goes to the workers.
    auto& local = core.main_ctx;
    local.restart();
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard(local.get_executor());
    asio::co_spawn(local, std::move(task), [&](std::exception_ptr e) {
      failure = e;
      done = true;
      // Lets run() return once the task has ended; while the guard lives, it would keep waiting
      // for work.
      guard.reset();
    });
    local.run();
  }
  if (!done) throw std::logic_error("the runtime was shut down while block_on was running");
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velmora::runtime
