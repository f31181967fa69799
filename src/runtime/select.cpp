#include "runtime/select.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <random>

#include "runtime/runtime_core.h"

namespace asio = boost::asio;

namespace velmora::runtime::detail {

namespace {

std::minstd_rand& thread_rng() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return rng;
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Lives on its strand: the branches, their completions and every cancellation run there.
struct RaceState : std::enable_shared_from_this<RaceState> {
  RaceState(asio::strand<asio::any_io_executor> s, std::size_t n)
      : strand(std::move(s)), signals(new asio::cancellation_signal[n]), running(n, false) {}

  asio::strand<asio::any_io_executor> strand;
  std::unique_ptr<asio::cancellation_signal[]> signals;
  std::vector<bool> running;
  std::size_t remaining = 0;
  std::size_t winner = kNone;
  std::exception_ptr error;
  bool cancelled = false;  // the race itself was cancelled
  bool completed = false;
  std::optional<Completion> handler;

  void cancel_running() {
    for (std::size_t i = 0; i < running.size(); ++i) {
      if (running[i]) signals[i].emit(asio::cancellation_type::terminal);
    }
  }

  // The first branch to end takes the race, at the moment it ends (on the strand, before its
  // completion is delivered), and the others are cancelled.
  void ended(std::size_t i, std::exception_ptr e) {
    if (winner != kNone || cancelled) return;
    winner = i;
    error = e;
    running[i] = false;
    cancel_running();
  }

  void branch_done(std::size_t i) {
    running[i] = false;
    --remaining;
    if (remaining == 0 && !completed) {
      completed = true;
      boost::system::error_code ec;
      if (winner == kNone) ec = asio::error::operation_aborted;
      post_completion(std::move(*handler), ec);
      handler.reset();
    }
  }
};

// A branch whose start comes after the race was decided never begins: the operation it would have
// run (a receive that would take a queued value, say) is not started, so it loses nothing.
asio::awaitable<void> unless_decided(std::shared_ptr<RaceState> st, std::size_t i, asio::awaitable<void> branch) {
  if (st->winner != kNone || st->cancelled) co_return;
  std::exception_ptr error;
  try {
    co_await std::move(branch);
  } catch (...) {
    error = std::current_exception();
  }
  st->ended(i, error);
}

}  // namespace

asio::awaitable<RaceResult> race(std::vector<asio::awaitable<void>> branches, bool random_order) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < branches.size(); ++i) {
    if (branches[i].valid()) order.push_back(i);
  }
  if (order.empty()) co_return RaceResult{kNone, nullptr};
  if (random_order) std::shuffle(order.begin(), order.end(), thread_rng());

  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<RaceState>(asio::make_strand(ex), branches.size());
  auto initiation = [&](auto handler) {
        // The slot is taken from the type-erased handler: wrapping installs its own cancellation state.
        st->handler.emplace(std::move(handler));
        auto slot = st->handler->get_cancellation_slot();
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<RaceState>(st)](asio::cancellation_type) {
            if (auto s = weak.lock()) {
              asio::dispatch(s->strand, [s] {
                if (s->completed) return;
                s->cancelled = true;
                s->cancel_running();
              });
            }
          });
        }
        asio::dispatch(st->strand, [st, order, branches = std::move(branches)]() mutable {
          for (std::size_t i : order) {
            st->running[i] = true;
            ++st->remaining;
          }
          for (std::size_t i : order) {
            asio::co_spawn(st->strand, unless_decided(st, i, std::move(branches[i])),
                           asio::bind_cancellation_slot(st->signals[i].slot(), [st, i](std::exception_ptr) {
                             st->branch_done(i);
                           }));
          }
        });
      };
  // Named, not a temporary of the co_await expression (g++ 12 destroys those closures twice).
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(initiation,
                                                                                                   asio::use_awaitable);
  co_await std::move(op);
  co_return RaceResult{st->winner, st->error};
}

}  // namespace velmora::runtime::detail
