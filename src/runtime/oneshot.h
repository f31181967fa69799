// One-shot channel: one value from one sender to one receiver, used for replies. The receiver learns
// when the sender went without sending; the sender can tell (and wait until) the receiver has gone.
#pragma once

#include "runtime/channel_error.h"
#include "runtime/sync_detail.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace velmora::runtime::oneshot {

using runtime::SendError;

enum class TryRecvError { Empty, Closed };

namespace detail {

class Core : public runtime::detail::Parking {
 public:
  ~Core() override;
  bool receiver_gone();
  void drop_sender();
  void drop_receiver();

 protected:
  static constexpr std::uintptr_t kValue = 0;
  static constexpr std::uintptr_t kReceiverGone = 1;

  // Under the lock, when the value is stored.
  void sent_locked(runtime::detail::WakeBatch& wake) noexcept;
  bool try_acquire_locked(std::uintptr_t tag) override;
  boost::asio::awaitable<void> wait_value();
  boost::asio::awaitable<void> wait_receiver_gone();

  bool has_value_ = false;
  bool sender_done_ = false;  // sent or dropped
  bool receiver_gone_ = false;
  runtime::detail::WaitList value_waiters_;
  runtime::detail::WaitList gone_waiters_;
};

template <class T>
class State final : public Core {
 public:
  std::optional<SendError<T>> send(T&& value) {
    runtime::detail::WakeBatch wake;
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return SendError<T>{std::move(value)};
    value_.emplace(std::move(value));
    sent_locked(wake);
    return std::nullopt;
  }

  std::variant<T, TryRecvError> try_recv() {
    std::lock_guard lock(mutex_);
    if (value_) return take_locked();
    return sender_done_ ? TryRecvError::Closed : TryRecvError::Empty;
  }

  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (value_) co_return take_locked();
        if (sender_done_) co_return std::nullopt;
      }
      co_await wait_value();
    }
  }

  boost::asio::awaitable<void> closed() { return wait_receiver_gone(); }

 private:
  T take_locked() {
    T value = std::move(*value_);
    value_.reset();
    has_value_ = false;
    return value;
  }
  std::optional<T> value_;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  // Sends the value and uses the sender up; gives the value back when the receiver is gone.
  std::optional<SendError<T>> send(T value) {
    if (!share_) return SendError<T>{std::move(value)};
    auto state = share_.release();
    return state->send(std::move(value));
  }
  // Whether the receiver is gone (nothing sent from now on can arrive).
  bool is_closed() const { return !share_ || share_->receiver_gone(); }
  // Completes when the receiver is gone (at once for a sender already used).
  boost::asio::awaitable<void> closed() const {
    if (share_) return share_->closed();
    return []() -> boost::asio::awaitable<void> { co_return; }();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Sender(std::shared_ptr<detail::State<T>> state) : share_(std::move(state)) {}
  runtime::detail::SenderShare<detail::State<T>> share_;
};

// `recv` gives the value, or std::nullopt when the sender went without sending.
template <class T>
class Receiver {
 public:
  boost::asio::awaitable<std::optional<T>> recv() { return share_->recv(); }
  std::variant<T, TryRecvError> try_recv() { return share_->try_recv(); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();
  explicit Receiver(std::shared_ptr<detail::State<T>> state) : share_(std::move(state)) {}
  runtime::detail::ReceiverShare<detail::State<T>> share_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace velmora::runtime::oneshot
