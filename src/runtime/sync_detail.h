// The waiting machinery shared by the channels, notify and the locks: a FIFO of parked coroutines under
// the primitive's own mutex, woken by posting to each waiter's executor once the mutex is released.
// Kept out of the templates so that every channel type shares one compiled copy.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

namespace velmora::runtime::detail {

class Waiter;
class Parking;
class ParkedWaiters;

// Parked operations in arrival order; guarded by the mutex of the Parking that owns it.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const noexcept { return head_ == nullptr; }
  // The tag the first waiter parked with (the list must not be empty).
  std::uintptr_t front_tag() const noexcept;

 private:
  friend class Parking;
  friend class ParkedWaiters;
  void push_back(Waiter* waiter) noexcept;
  void unlink(Waiter* waiter) noexcept;       // also leaves the context's registry
  void unlink_only(Waiter* waiter) noexcept;  // for the registry itself

  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// Waiters taken off their lists under the lock; their completions are posted when the batch goes out
// of scope, so declare it before the lock guard.
class WakeBatch {
 public:
  WakeBatch() = default;
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
  ~WakeBatch();

 private:
  friend class Parking;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// Base of every waitable primitive. A derived class says, under `mutex_`, whether an operation can go
// ahead at once (`try_acquire_locked`); if not, `park` queues the calling coroutine until someone hands
// it what it waits for (`wake_front`, `wake_all`). Cancellation (the per-operation cancellation slot)
// takes a parked waiter off its list and completes it with operation_aborted; a waiter already woken
// when the cancellation arrives gives back what it got (`give_back`) and also ends with
// operation_aborted, so a cancelled operation neither takes nor loses anything. When the execution
// context of a parked waiter shuts down, the waiter leaves its list and is destroyed unrun. A parked
// waiter is not outstanding work: it does not keep io_context::run from returning. As with any Asio
// I/O object, a primitive (or the handle that reaches it) must outlive the operations pending on it.
class Parking {
 public:
  Parking() = default;
  Parking(const Parking&) = delete;
  Parking& operator=(const Parking&) = delete;

 protected:
  virtual ~Parking() = default;

  // Under the lock: take what an operation of this tag waits for, or return false to park it.
  virtual bool try_acquire_locked(std::uintptr_t tag) = 0;
  // Under the lock, after a cancelled waiter left a list: hand on whatever it was blocking.
  virtual void regrant_locked(WakeBatch& wake);
  // Without the lock: a woken waiter was cancelled before it resumed; undo what `info` gave it.
  virtual void give_back(std::uintptr_t tag, std::uintptr_t info);

  // Parks the calling coroutine on `list` unless `try_acquire_locked(tag)` holds; returns the info its
  // waker passed. Throws boost::system::system_error(operation_aborted) when cancelled.
  boost::asio::awaitable<std::uintptr_t> park(WaitList& list, std::uintptr_t tag);

  // Under the lock: move the first waiter (or all of them) from `list` into `wake`.
  static void wake_front(WaitList& list, WakeBatch& wake, std::uintptr_t info = 0) noexcept;
  static void wake_all(WaitList& list, WakeBatch& wake, std::uintptr_t info = 0) noexcept;

  std::mutex mutex_;

 private:
  friend struct CancelPark;
  friend class ParkedWaiters;
  void cancel(Waiter* waiter);
  template <class Handler>
  void initiate(Handler handler, WaitList& list, std::uintptr_t tag);
};

// A move-only hold on a lock, released (by calling `Release{}(owner)`) when it goes or on `unlock`.
// An empty hold (default-made or moved from) releases nothing.
template <class Owner, class Release>
class Hold {
 public:
  Hold() = default;
  Hold(Hold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
  Hold& operator=(Hold&& other) noexcept {
    if (this != &other) {
      unlock();
      owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
  }
  ~Hold() { unlock(); }

  explicit operator bool() const noexcept { return owner_ != nullptr; }
  void unlock() {
    if (owner_) Release{}(std::exchange(owner_, nullptr));
  }

 protected:
  explicit Hold(Owner* owner) noexcept : owner_(owner) {}
  Owner* owner_ = nullptr;
};

// How a handle of a channel joins and leaves the state it shares with the other handles: as one of its
// senders or as one of its receivers. `join` exists only where the state counts that side's copies.
struct SenderSide {
  template <class State>
  static auto join(State& state) -> decltype(state.add_sender()) {
    state.add_sender();
  }
  template <class State>
  static void leave(State& state) {
    state.drop_sender();
  }
};
struct ReceiverSide {
  template <class State>
  static auto join(State& state) -> decltype(state.add_receiver()) {
    state.add_receiver();
  }
  template <class State>
  static void leave(State& state) {
    state.drop_receiver();
  }
};

// One handle's share of a channel's state: it leaves the state when it goes, unless it was moved from
// or gave the state up (`release`). It can be copied, as a new member of its side, where the side
// joins; otherwise it only moves, and a move-assignment swaps, so the share it held goes with the
// other object. A copyable share is assigned as a copy and a swap: the share it held goes at once.
template <class State, class Side>
class Share {
 public:
  static constexpr bool kCopyable = requires(State& state) { Side::join(state); };

  explicit Share(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
  Share(const Share& other)
    requires kCopyable
      : state_(other.state_) {
    if (state_) Side::join(*state_);
  }
  Share(Share&&) noexcept = default;
  Share& operator=(const Share& other)
    requires kCopyable
  {
    Share copy(other);
    state_.swap(copy.state_);
    return *this;
  }
  Share& operator=(Share&& other) noexcept {
    if constexpr (kCopyable) {
      Share taken(std::move(other));
      state_.swap(taken.state_);
    } else {
      state_.swap(other.state_);
    }
    return *this;
  }
  ~Share() {
    if (state_) Side::leave(*state_);
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }
  State* operator->() const noexcept { return state_.get(); }
  const std::shared_ptr<State>& state() const noexcept { return state_; }
  // Gives the state up without leaving it (a one-shot sender that sends leaves by sending).
  std::shared_ptr<State> release() noexcept { return std::move(state_); }

 private:
  std::shared_ptr<State> state_;
};

template <class State>
using SenderShare = Share<State, SenderSide>;
template <class State>
using ReceiverShare = Share<State, ReceiverSide>;

}  // namespace velmora::runtime::detail
