// Watch channel: one sender publishes the latest value; receivers read it at any time and wait for it
// to change. When the sender goes, waiting receivers learn it ("sender dropped") once they have seen the
// last value.
#pragma once

#include "runtime/channel_error.h"
#include "runtime/sync_detail.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>

namespace velmora::runtime::watch {

using runtime::SendError;

template <class T>
class Receiver;

namespace detail {

class Core : public runtime::detail::Parking {
 public:
  ~Core() override;

  void add_receiver();
  void drop_receiver();
  void drop_sender();
  std::size_t receiver_count();
  // Whether a value newer than `seen` is there.
  bool has_changed(std::uint64_t seen);
  // Returns the newest version when one newer than `seen` is there (at once or after waiting); nothing
  // once the sender is gone and `seen` is the newest.
  boost::asio::awaitable<std::optional<std::uint64_t>> changed(std::uint64_t seen);
  boost::asio::awaitable<void> wait_no_receivers();

 protected:
  static constexpr std::uintptr_t kNoReceivers = ~std::uintptr_t{0};

  // Under the value lock: a new value is in place.
  void published();
  std::uint64_t version();
  bool try_acquire_locked(std::uintptr_t tag) override;

  std::uint64_t version_ = 0;
  bool sender_gone_ = false;
  std::size_t receivers_ = 1;
  runtime::detail::WaitList change_waiters_;
  runtime::detail::WaitList gone_waiters_;
};

template <class T>
class State final : public Core {
 public:
  template <class... Args>
  explicit State(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Reads under the value lock; the version is taken with the value it belongs to.
  template <class F>
  auto read(F&& f, std::uint64_t* seen) {
    std::shared_lock lock(value_mutex_);
    if (seen) *seen = version();
    return f(static_cast<const T&>(value_));
  }

  // Changes the value under the value lock and tells the receivers when `f` returns true.
  template <class F>
  bool modify(F&& f) {
    std::unique_lock lock(value_mutex_);
    if (!f(value_)) return false;
    published();
    return true;
  }

 private:
  std::shared_mutex value_mutex_;
  T value_;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  // Stores the value and tells the receivers; refused (value given back) when there is no receiver.
  std::optional<SendError<T>> send(T value) const {
    std::optional<SendError<T>> refused;
    share_->modify([&](T& current) {
      if (share_->receiver_count() == 0) {
        refused.emplace(SendError<T>{std::move(value)});
        return false;
      }
      std::swap(current, value);
      return true;
    });
    return refused;
  }
  // Stores the value whether or not anyone receives; returns the previous one.
  T send_replace(T value) const {
    share_->modify([&](T& current) {
      std::swap(current, value);
      return true;
    });
    return value;
  }
  // Changes the value in place (under the value lock) and tells the receivers.
  template <class F>
  void send_modify(F&& f) const {
    share_->modify([&](T& current) {
      f(current);
      return true;
    });
  }
  // Copies the current value out.
  T borrow() const {
    return share_->read([](const T& v) { return v; }, nullptr);
  }
  Receiver<T> subscribe() const;
  std::size_t receiver_count() const { return share_->receiver_count(); }
  bool is_closed() const { return receiver_count() == 0; }
  // Completes once no receiver is left.
  boost::asio::awaitable<void> closed() const { return share_->wait_no_receivers(); }

 private:
  template <class U, class... Args>
  friend std::pair<Sender<U>, Receiver<U>> channel(Args&&... initial);
  explicit Sender(std::shared_ptr<detail::State<T>> state) : share_(std::move(state)) {}
  runtime::detail::SenderShare<detail::State<T>> share_;
};

template <class T>
class Receiver {
 public:
  // Copies the current value out without marking it seen.
  T borrow() const {
    return share_->read([](const T& v) { return v; }, nullptr);
  }
  // Copies the current value out and marks it seen.
  T borrow_and_update() {
    return share_->read([](const T& v) { return v; }, &seen_);
  }
  // Runs `f` on the current value under the value lock (no copy; do not wait inside) and marks it seen.
  template <class F>
  auto inspect(F&& f) {
    return share_->read(std::forward<F>(f), &seen_);
  }
  bool has_changed() const { return share_->has_changed(seen_); }
  // True once a value newer than the last one seen is there (it is then marked seen); false when the
  // sender is gone and nothing newer will come.
  boost::asio::awaitable<bool> changed() {
    auto version = co_await share_->changed(seen_);
    if (!version) co_return false;
    seen_ = *version;
    co_return true;
  }

 private:
  friend class Sender<T>;
  template <class U, class... Args>
  friend std::pair<Sender<U>, Receiver<U>> channel(Args&&... initial);
  Receiver(std::shared_ptr<detail::State<T>> state, std::uint64_t seen) : share_(std::move(state)), seen_(seen) {}
  runtime::detail::ReceiverShare<detail::State<T>> share_;
  std::uint64_t seen_ = 0;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  share_->add_receiver();
  std::uint64_t seen = 0;
  share_->read([](const T&) { return 0; }, &seen);
  return Receiver<T>(share_.state(), seen);
}

// A channel whose first value is built from `initial`; that first value counts as seen.
template <class T, class... Args>
std::pair<Sender<T>, Receiver<T>> channel(Args&&... initial) {
  auto state = std::make_shared<detail::State<T>>(std::forward<Args>(initial)...);
  return {Sender<T>(state), Receiver<T>(state, 0)};
}

}  // namespace velmora::runtime::watch
