#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/overloaded.h"
#include "runtime_test_util.h"

namespace velmora::runtime {
namespace {

struct Join {
  std::string name;
};
struct Leave {};
struct Pong {};
using Kind = std::variant<std::monostate, Join, Leave, Pong>;

Task<std::string> on_join(Join join) { co_return "joined " + join.name; }

// A visitor that handles some kinds and ignores the others is complete only when every kind is listed
// somewhere: the one left out has no overload.
TEST(Dispatch, IgnoreTakesExactlyItsKinds) {
  auto handled = Overloaded{[](const Join&) {}, Ignore<std::monostate, Leave, Pong>{}};
  auto incomplete = Overloaded{[](const Join&) {}, Ignore<std::monostate, Leave>{}};
  static_assert(std::is_invocable_v<decltype(handled), Pong&>);
  static_assert(std::is_invocable_v<decltype(handled), Leave&&>);
  static_assert(!std::is_invocable_v<decltype(incomplete), Pong&>);
  static_assert(!std::is_invocable_v<Ignore<Leave>, int>);
  std::visit(handled, Kind{Pong{}});
}

// A coroutine's dispatch: each branch gives a Task, the ignored kinds one that is done at once.
TEST(Dispatch, CoroutineBranchesAndReadyResults) {
  auto rt = testing::paused_runtime();
  auto dispatch = [](Kind kind) -> Task<std::string> {
    co_return co_await std::visit(
        Overloaded{[](Join join) { return on_join(std::move(join)); },
                   [](Leave) { return runtime::ready(std::string("left")); },
                   Ignore<std::monostate, Pong>::giving([] { return runtime::ready(std::string()); })},
        std::move(kind));
  };
  EXPECT_EQ(rt->block_on(dispatch(Join{"ada"})), "joined ada");
  EXPECT_EQ(rt->block_on(dispatch(Leave{})), "left");
  EXPECT_EQ(rt->block_on(dispatch(Pong{})), "");
  EXPECT_EQ(rt->block_on(dispatch(std::monostate{})), "");
}

}  // namespace
}  // namespace velmora::runtime
