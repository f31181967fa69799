#include <gtest/gtest.h>

#include <memory>
#include <type_traits>
#include <utility>

#include "runtime/broadcast.h"
#include "runtime/oneshot.h"
#include "runtime/sync_detail.h"
#include "runtime/watch.h"

namespace velmora::runtime {
namespace {

// A state that counts its senders (copies join) and its receivers (they only move).
struct Counted {
  int senders = 0;
  int receivers = 0;
  void add_sender() { ++senders; }
  void drop_sender() { --senders; }
  void drop_receiver() { --receivers; }
};
using CopiedShare = detail::SenderShare<Counted>;
using MovedShare = detail::ReceiverShare<Counted>;

static_assert(std::is_copy_constructible_v<CopiedShare> && !std::is_copy_constructible_v<MovedShare>);
// The handles keep the copies they had: only a broadcast sender and a watch receiver are copied.
static_assert(std::is_copy_constructible_v<broadcast::Sender<int>> && std::is_copy_constructible_v<watch::Receiver<int>>);
static_assert(!std::is_copy_constructible_v<oneshot::Sender<int>> && !std::is_copy_constructible_v<oneshot::Receiver<int>>);
static_assert(!std::is_copy_constructible_v<watch::Sender<int>> && !std::is_copy_constructible_v<broadcast::Receiver<int>>);
static_assert(std::is_nothrow_move_constructible_v<oneshot::Sender<int>> &&
              std::is_nothrow_move_assignable_v<watch::Sender<int>>);

TEST(Share, LeavesOnceForEachHolderAndNeverWhenMovedFromOrReleased) {
  auto a = std::make_shared<Counted>(Counted{1, 1});
  auto b = std::make_shared<Counted>(Counted{1, 1});
  {
    CopiedShare first(a);
    CopiedShare copy(first);
    EXPECT_EQ(a->senders, 2);
    CopiedShare moved(std::move(copy));
    EXPECT_EQ(a->senders, 2);
    CopiedShare other(b);
    other = first;  // a copy in, and b's share goes at once
    EXPECT_EQ(a->senders, 3);
    EXPECT_EQ(b->senders, 0);
    CopiedShare last(b);
    ++b->senders;
    last = std::move(other);  // b's share goes at once here too
    EXPECT_EQ(a->senders, 3);
    EXPECT_EQ(b->senders, 0);
  }
  EXPECT_EQ(a->senders, 0);
  {
    MovedShare kept(a);
    MovedShare swapped(b);
    kept = std::move(swapped);  // the share a moved into `swapped`: it goes with that object
    EXPECT_EQ(a->receivers, 1);
    EXPECT_EQ(b->receivers, 1);
    MovedShare released(std::move(kept));
    EXPECT_EQ(released.release(), b);
  }
  EXPECT_EQ(a->receivers, 0);
  EXPECT_EQ(b->receivers, 1);
}

}  // namespace
}  // namespace velmora::runtime
