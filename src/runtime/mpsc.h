// Multi-producer, single-consumer channels: unbounded (`unbounded_channel`) and bounded (`channel`),
// each with strong senders that keep it open and weak senders that do not. The channel closes when the
// last strong sender or the receiver goes; the receiver still drains what was queued before the last
// sender went. Messages from one sender arrive in the order it sent them.
#pragma once

#include "runtime/channel_error.h"
#include "runtime/sync_detail.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace velmora::runtime::mpsc {

using runtime::SendError;

enum class TrySendErrorKind { Full, Closed };

template <class T>
struct TrySendError {
  TrySendErrorKind kind;
  T value;
  std::string_view message() const {
    return kind == TrySendErrorKind::Full ? "no available capacity" : "channel closed";
  }
};

enum class TryRecvError { Empty, Disconnected };

namespace detail {

// The part of a channel that does not depend on the message type: counts, closing, waiting.
class ChanCore : public runtime::detail::Parking {
 public:
  explicit ChanCore(std::size_t capacity);  // 0 for unbounded
  // The capacity of a bounded channel; throws std::invalid_argument for 0.
  static std::size_t checked_capacity(std::size_t capacity);
  ~ChanCore() override;

  void add_sender();
  void drop_sender();
  bool try_upgrade();
  bool is_closed();

 protected:
  static constexpr std::uintptr_t kRecv = 0;
  static constexpr std::uintptr_t kSend = 1;

  bool closed_locked() const noexcept { return senders_ == 0 || rx_closed_; }
  bool has_room_locked() const noexcept {
    return capacity_ == 0 || (len_ + reserved_ < capacity_ && send_waiters_.empty());
  }
  // Under the lock, after a message went in or came out.
  void pushed_locked(runtime::detail::WakeBatch& wake) noexcept;
  void popped_locked(runtime::detail::WakeBatch& wake) noexcept;
  // Under the lock, when the receiver closes or goes.
  void close_locked(runtime::detail::WakeBatch& wake) noexcept;

  bool try_acquire_locked(std::uintptr_t tag) override;
  void give_back(std::uintptr_t tag, std::uintptr_t info) override;


  const std::size_t capacity_;
  std::size_t len_ = 0;
  std::size_t reserved_ = 0;  // slots handed to woken senders that have not pushed yet
  std::size_t senders_ = 1;
  bool rx_closed_ = false;
  runtime::detail::WaitList recv_waiters_;
  runtime::detail::WaitList send_waiters_;
};

template <class T>
class Chan final : public ChanCore {
 public:
  using ChanCore::ChanCore;

  std::optional<SendError<T>> send_now(T&& value) {
    runtime::detail::WakeBatch wake;
    std::lock_guard lock(mutex_);
    if (rx_closed_) return SendError<T>{std::move(value)};
    push_locked(std::move(value), wake);
    return std::nullopt;
  }

  std::optional<TrySendError<T>> try_send(T&& value) {
    runtime::detail::WakeBatch wake;
    std::lock_guard lock(mutex_);
    if (rx_closed_) return TrySendError<T>{TrySendErrorKind::Closed, std::move(value)};
    if (!has_room_locked()) return TrySendError<T>{TrySendErrorKind::Full, std::move(value)};
    push_locked(std::move(value), wake);
    return std::nullopt;
  }

  boost::asio::awaitable<std::optional<SendError<T>>> send_waiting(T value) {
    if (auto refused = try_send(std::move(value))) {
      if (refused->kind == TrySendErrorKind::Closed) co_return SendError<T>{std::move(refused->value)};
      value = std::move(refused->value);
      co_await park(send_waiters_, kSend);  // on success a slot is reserved for us unless the channel closed
      runtime::detail::WakeBatch wake;
      std::lock_guard lock(mutex_);
      if (rx_closed_) co_return SendError<T>{std::move(value)};
      --reserved_;
      push_locked(std::move(value), wake);
    }
    co_return std::nullopt;
  }

  std::variant<T, TryRecvError> try_recv() {
    runtime::detail::WakeBatch wake;
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return closed_locked() ? TryRecvError::Disconnected : TryRecvError::Empty;
    return pop_locked(wake);
  }

  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      {
        runtime::detail::WakeBatch wake;
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) co_return pop_locked(wake);
        if (closed_locked()) co_return std::nullopt;
      }
      co_await park(recv_waiters_, kRecv);
    }
  }

  void close_receiver(bool drop_queued) {
    std::deque<T> dropped;  // destroyed after the lock is released
    runtime::detail::WakeBatch wake;
    std::lock_guard lock(mutex_);
    close_locked(wake);
    if (drop_queued) {
      dropped.swap(queue_);
      len_ = 0;
    }
  }

  std::size_t len() {
    std::lock_guard lock(mutex_);
    return len_;
  }

 private:
  void push_locked(T&& value, runtime::detail::WakeBatch& wake) {
    queue_.push_back(std::move(value));
    pushed_locked(wake);
  }
  T pop_locked(runtime::detail::WakeBatch& wake) {
    T value = std::move(queue_.front());
    queue_.pop_front();
    popped_locked(wake);
    return value;
  }

  std::deque<T> queue_;
};

}  // namespace detail

template <class T>
class Receiver;

namespace detail {

// What the strong senders of both kinds share: each copy counts as one sender of the channel.
template <class T>
class StrongHandle {
 public:
  StrongHandle(const StrongHandle& other) : chan_(other.chan_) {
    if (chan_) chan_->add_sender();
  }
  StrongHandle(StrongHandle&&) noexcept = default;
  StrongHandle& operator=(StrongHandle other) noexcept {
    std::swap(chan_, other.chan_);
    return *this;
  }
  ~StrongHandle() {
    if (chan_) chan_->drop_sender();
  }

  // Whether the receiver is gone or closed (no send can succeed any more).
  bool is_closed() const { return chan_->is_closed(); }

 protected:
  explicit StrongHandle(std::shared_ptr<Chan<T>> chan) : chan_(std::move(chan)) {}
  std::shared_ptr<Chan<T>> chan_;
};

// A sender that does not keep the channel open; `upgrade` gives a strong one while any strong one lives.
template <class Strong, class T>
class WeakHandle {
 public:
  std::optional<Strong> upgrade() const {
    if (!chan_->try_upgrade()) return std::nullopt;
    return Strong(chan_);
  }

 private:
  friend Strong;
  explicit WeakHandle(std::shared_ptr<Chan<T>> chan) : chan_(std::move(chan)) {}
  std::shared_ptr<Chan<T>> chan_;
};

}  // namespace detail

// Strong sender of a bounded channel: `send` waits for room, `try_send` tells full from closed.
template <class T>
class Sender : public detail::StrongHandle<T> {
 public:
  using Weak = detail::WeakHandle<Sender, T>;

  boost::asio::awaitable<std::optional<SendError<T>>> send(T value) const {
    return this->chan_->send_waiting(std::move(value));
  }
  std::optional<TrySendError<T>> try_send(T value) const { return this->chan_->try_send(std::move(value)); }
  Weak downgrade() const { return Weak(this->chan_); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  friend Weak;
  using detail::StrongHandle<T>::StrongHandle;
};

template <class T>
using WeakSender = typename Sender<T>::Weak;

// Strong sender of an unbounded channel; `send` never waits.
template <class T>
class UnboundedSender : public detail::StrongHandle<T> {
 public:
  using Weak = detail::WeakHandle<UnboundedSender, T>;

  std::optional<SendError<T>> send(T value) const { return this->chan_->send_now(std::move(value)); }
  Weak downgrade() const { return Weak(this->chan_); }

 private:
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  friend Weak;
  using detail::StrongHandle<T>::StrongHandle;
};

template <class T>
using WeakUnboundedSender = typename UnboundedSender<T>::Weak;

// The receiving end of either kind of channel. `recv` gives std::nullopt once the channel is closed and
// drained; dropping the receiver closes the channel and drops what is still queued.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    std::swap(chan_, other.chan_);
    return *this;
  }
  ~Receiver() {
    if (chan_) chan_->close_receiver(true);
  }

  boost::asio::awaitable<std::optional<T>> recv() { return chan_->recv(); }
  std::variant<T, TryRecvError> try_recv() { return chan_->try_recv(); }
  // Refuses further sends; what is queued can still be received.
  void close() { chan_->close_receiver(false); }
  std::size_t len() const { return chan_->len(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  template <class U>
  friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::Chan<T>> chan) : chan_(std::move(chan)) {}
  std::shared_ptr<detail::Chan<T>> chan_;
};

template <class T>
using UnboundedReceiver = Receiver<T>;

// A bounded channel holding at most `capacity` (at least 1) messages.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto chan = std::make_shared<detail::Chan<T>>(detail::ChanCore::checked_capacity(capacity));
  return {Sender<T>(chan), Receiver<T>(chan)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto chan = std::make_shared<detail::Chan<T>>(0);
  return {UnboundedSender<T>(chan), Receiver<T>(chan)};
}

}  // namespace velmora::runtime::mpsc
