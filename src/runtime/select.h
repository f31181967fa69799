// select: waits for the first of two or three tasks and cancels the others.
//
//   auto r = co_await select(rx.recv(), branch_if(!closed, other.recv()), sleep(1s));
//   switch (r.index()) { case 0: use(r.get<0>()); ... }
//
// Every enabled branch is started; the ready ones are looked at in a fresh random order on each call, so
// no branch is favoured. The first branch to end wins; the others are cancelled (their awaited operation
// ends with operation_aborted) and select returns once they have unwound, so nothing they held outlives it.
// A branch that had not begun when the winner ended never begins, so of branches that are ready at once
// only the winner takes its value (a receive of the others leaves theirs queued). A loser that had
// already completed when the winner ended loses its value: branches should be operations whose
// cancellation is harmless, such as waits and receives that keep undelivered values.
// An exception from the winning branch is rethrown. When every branch is disabled, `none()` is true.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::runtime {

// A branch that takes part only when `enabled` (a closed channel's branch is disabled).
// (Not an aggregate on purpose: g++ 12 destroys aggregate temporaries of a co_await expression twice.)
template <class T>
struct Branch {
  Branch(bool e, boost::asio::awaitable<T> t) : enabled(e), task(std::move(t)) {}
  bool enabled;
  boost::asio::awaitable<T> task;
};
template <class T>
Branch<T> branch_if(bool enabled, boost::asio::awaitable<T> task) {
  return Branch<T>(enabled, std::move(task));
}

template <class... R>
class Selected {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  // The winning branch, 0-based; npos when every branch was disabled.
  std::size_t index() const { return v_.index() == 0 ? npos : v_.index() - 1; }
  bool none() const { return v_.index() == 0; }
  template <std::size_t I>
  auto& get() {
    return std::get<I + 1>(v_);
  }

  std::variant<std::monostate, R...> v_;
};

namespace detail {

template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
struct BranchOf;
template <class T>
struct BranchOf<boost::asio::awaitable<T>> {
  using type = T;
  static Branch<T> make(boost::asio::awaitable<T>&& t) { return Branch<T>(true, std::move(t)); }
};
template <class T>
struct BranchOf<Branch<T>> {
  using type = T;
  static Branch<T> make(Branch<T>&& b) { return std::move(b); }
};
template <class A>
using BranchType = typename BranchOf<std::remove_cvref_t<A>>::type;

struct RaceResult {
  std::size_t winner;  // npos when no branch was enabled
  std::exception_ptr error;
};

// Runs the valid entries of `branches` together (started in a random order, or in the given order) and
// returns the first to end, after cancelling and awaiting the others. Cancelling the race cancels them all.
boost::asio::awaitable<RaceResult> race(std::vector<boost::asio::awaitable<void>> branches, bool random_order);

template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> task, std::optional<ValueOf<T>>& slot) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    slot.emplace();
  } else {
    slot.emplace(co_await std::move(task));
  }
}

template <class... T, std::size_t... I>
boost::asio::awaitable<Selected<ValueOf<T>...>> select_impl(bool random_order, std::index_sequence<I...>,
                                                            Branch<T>... branches) {
  std::tuple<std::optional<ValueOf<T>>...> slots;
  std::vector<boost::asio::awaitable<void>> tasks;
  tasks.reserve(sizeof...(T));
  (tasks.push_back(branches.enabled ? store_into<T>(std::move(branches.task), std::get<I>(slots))
                                    : boost::asio::awaitable<void>()),
   ...);
  RaceResult r = co_await race(std::move(tasks), random_order);
  if (r.error) std::rethrow_exception(r.error);
  Selected<ValueOf<T>...> out;
  ((r.winner == I ? (void)out.v_.template emplace<I + 1>(std::move(*std::get<I>(slots))) : (void)0), ...);
  co_return out;
}

// As select, but the branches are started in the order given (the first one is looked at first).
template <class... A>
auto race_in_order(A&&... a) {
  return select_impl<BranchType<A>...>(false, std::index_sequence_for<A...>{},
                                       BranchOf<std::remove_cvref_t<A>>::make(std::move(a))...);
}

}  // namespace detail

// Each argument is an awaitable<T> or a Branch<T>; the result holds the winner's value (void as monostate).
template <class A, class B, class... C>
  requires(sizeof...(C) <= 1)
auto select(A&& a, B&& b, C&&... c) {
  return detail::select_impl<detail::BranchType<A>, detail::BranchType<B>, detail::BranchType<C>...>(
      true, std::index_sequence_for<A, B, C...>{}, detail::BranchOf<std::remove_cvref_t<A>>::make(std::move(a)),
      detail::BranchOf<std::remove_cvref_t<B>>::make(std::move(b)),
      detail::BranchOf<std::remove_cvref_t<C>>::make(std::move(c))...);
}

}  // namespace velmora::runtime
