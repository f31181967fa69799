// Dispatch by kind: a visitor made of lambdas, one for each alternative of a variant, and the kinds it
// leaves alone on purpose, so that a kind nobody handles is a compile error, not a silent fall-through:
//
//   co_return co_await std::visit(Overloaded{[&](Join join) { return on_join(std::move(join)); },
//                                            Ignore<std::monostate, Pong>::giving([] { return ready(Done{}); })},
//                                 std::move(message));
//
// A branch of a coroutine's dispatch is no coroutine itself: it returns the Task of a named coroutine
// that takes its arguments by value (a lambda coroutine's captures would be gone when it resumes).
// `ready` is the Task of a branch that is done at once.
#pragma once

#include <type_traits>
#include <utility>

#include "runtime/runtime.h"

namespace velmora::runtime {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Takes exactly the listed kinds and does nothing with them; `giving(result)` is the same for a visitor
// whose branches give a value: each listed kind gives `result()`.
template <class... Kinds>
struct Ignore {
  template <class Kind>
  static constexpr bool kListed = (std::is_same_v<std::remove_cvref_t<Kind>, Kinds> || ...);

  template <class Kind>
    requires kListed<Kind>
  constexpr void operator()(const Kind&) const noexcept {}

  template <class Result>
  struct Giving {
    Result result;
    template <class Kind>
      requires kListed<Kind>
    auto operator()(const Kind&) const {
      return result();
    }
  };
  template <class Result>
  static Giving<Result> giving(Result result) {
    return Giving<Result>{std::move(result)};
  }
};

// A Task that is done at once, with `value`.
template <class T>
Task<T> ready(T value) {
  co_return std::move(value);
}
inline Task<void> ready() { co_return; }

}  // namespace velmora::runtime
