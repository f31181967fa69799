// Broadcast channel: every receiver gets its own copy of every value sent after it subscribed. The
// channel keeps the newest `capacity` values (the capacity rounded up to a power of two); a receiver
// that falls further behind skips to the oldest value kept and learns how many it missed. A value is
// released once every receiver that was there when it was sent has read it or gone.
#pragma once

#include "runtime/channel_error.h"
#include "runtime/sync_detail.h"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::runtime::broadcast {

using runtime::SendError;

struct RecvError {
  enum class Kind { Empty, Closed, Lagged };
  Kind kind;
  std::uint64_t missed = 0;  // for Lagged: how many values were skipped
  std::string message() const;
};

template <class T>
class Receiver;

namespace detail {

class Core : public runtime::detail::Parking {
 public:
  // Rounds up to a power of two; throws std::invalid_argument for 0 or a capacity too large.
  static std::size_t ring_size(std::size_t capacity);

  explicit Core(std::size_t ring_size);
  ~Core() override;

  void add_sender();
  void drop_sender();
  void add_receiver_locked() noexcept { ++receivers_; }
  std::size_t receiver_count();
  boost::asio::awaitable<void> wait_no_receivers();

 protected:
  static constexpr std::uintptr_t kNoReceivers = ~std::uintptr_t{0};

  // Under the lock: where a receiver at `next` stands. Fills `error` unless a value is there to read,
  // moving `next` past what was overwritten when it lagged.
  bool check_locked(std::uint64_t& next, std::optional<RecvError>& error) const noexcept;
  void sent_locked(runtime::detail::WakeBatch& wake) noexcept;
  void receiver_gone_locked(runtime::detail::WakeBatch& wake) noexcept;
  bool try_acquire_locked(std::uintptr_t tag) override;
  boost::asio::awaitable<void> wait_value(std::uint64_t next);

  const std::size_t mask_;
  std::uint64_t tail_ = 0;  // position of the next value sent
  std::size_t senders_ = 1;
  std::size_t receivers_ = 1;
  runtime::detail::WaitList value_waiters_;
  runtime::detail::WaitList gone_waiters_;
};

template <class T>
class State final : public Core {
 public:
  explicit State(std::size_t ring) : Core(ring), ring_(ring) {}

  std::optional<SendError<T>> send(T&& value) {
    std::optional<T> replaced;  // destroyed after the lock is released
    runtime::detail::WakeBatch wake;
    std::lock_guard lock(mutex_);
    if (receivers_ == 0) return SendError<T>{std::move(value)};
    auto& slot = ring_[tail_ & mask_];
    replaced.swap(slot.value);
    slot.value.emplace(std::move(value));
    slot.unread = receivers_;
    sent_locked(wake);
    return std::nullopt;
  }

  std::variant<T, RecvError> try_recv(std::uint64_t& next) {
    std::optional<RecvError> error;
    std::lock_guard lock(mutex_);
    if (!check_locked(next, error)) return *error;
    return take_locked(next);
  }

  boost::asio::awaitable<std::variant<T, RecvError>> recv(std::uint64_t& next) {
    for (;;) {
      {
        std::optional<RecvError> error;
        std::lock_guard lock(mutex_);
        if (check_locked(next, error)) co_return take_locked(next);
        if (error->kind != RecvError::Kind::Empty) co_return *error;
      }
      co_await wait_value(next);
    }
  }

  std::uint64_t subscribe() {
    std::lock_guard lock(mutex_);
    add_receiver_locked();
    return tail_;
  }

  // A receiver at `next` goes: the values it never read no longer wait for it.
  void drop_receiver(std::uint64_t next) {
    std::vector<T> released;  // destroyed after the lock is released
    runtime::detail::WakeBatch wake;
    std::lock_guard lock(mutex_);
    const std::uint64_t kept = mask_ + 1;
    for (std::uint64_t pos = std::max(next, tail_ > kept ? tail_ - kept : 0); pos < tail_; ++pos) {
      auto& slot = ring_[pos & mask_];
      if (--slot.unread == 0) {
        released.push_back(std::move(*slot.value));
        slot.value.reset();
      }
    }
    receiver_gone_locked(wake);
  }

 private:
  struct Slot {
    std::optional<T> value;
    std::size_t unread = 0;  // receivers that have still to read it; the last one takes it
  };

  T take_locked(std::uint64_t& next) {
    auto& slot = ring_[next++ & mask_];
    if (--slot.unread != 0) return *slot.value;
    T value = std::move(*slot.value);
    slot.value.reset();
    return value;
  }

  std::vector<Slot> ring_;
};

}  // namespace detail

// Sends to every receiver; copies of the sender share the channel, which closes when the last one goes.
template <class T>
class Sender {
 public:
  // Fails (giving the value back) when there is no receiver.
  std::optional<SendError<T>> send(T value) const { return share_->send(std::move(value)); }
  Receiver<T> subscribe() const { return Receiver<T>(share_.state(), share_->subscribe()); }
  std::size_t receiver_count() const { return share_->receiver_count(); }
  // Completes once no receiver is left.
  boost::asio::awaitable<void> closed() const { return share_->wait_no_receivers(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::State<T>> state) : share_(std::move(state)) {}
  runtime::detail::SenderShare<detail::State<T>> share_;
};

// `recv` gives the next value, Lagged (with the count missed) after falling behind, or Closed once every
// sender is gone and everything kept was read. (It leaves the channel at its place, `next_`, so it
// holds the state itself rather than a share.)
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    std::swap(state_, other.state_);
    std::swap(next_, other.next_);
    return *this;
  }
  ~Receiver() {
    if (state_) state_->drop_receiver(next_);
  }

  boost::asio::awaitable<std::variant<T, RecvError>> recv() { return state_->recv(next_); }
  std::variant<T, RecvError> try_recv() { return state_->try_recv(next_); }
  // A new receiver of the same channel that starts with the next value sent.
  Receiver resubscribe() const { return Receiver(state_, state_->subscribe()); }

 private:
  friend class Sender<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  Receiver(std::shared_ptr<detail::State<T>> state, std::uint64_t next) : state_(std::move(state)), next_(next) {}
  std::shared_ptr<detail::State<T>> state_;
  std::uint64_t next_ = 0;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(detail::Core::ring_size(capacity));
  return {Sender<T>(state), Receiver<T>(state, 0)};
}

}  // namespace velmora::runtime::broadcast
