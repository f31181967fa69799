#include "runtime/waker.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>

#include "runtime/runtime_core.h"

namespace asio = boost::asio;

namespace velmora::runtime::detail {

struct Waker::State : Parked, std::enable_shared_from_this<Waker::State> {
  std::mutex mutex;
  bool permit = false;
  std::optional<Completion> waiter;
  std::weak_ptr<RuntimeCore> core;

  // Takes the parked waiter out, if any, and tells its runtime it is no longer parked.
  std::optional<Completion> take() {
    std::optional<Completion> h;
    {
      std::lock_guard lock(mutex);
      h.swap(waiter);
    }
    if (h) {
      if (auto c = core.lock()) c->unpark(this);
    }
    return h;
  }

  void drop_parked() override {
    auto h = take();  // destroyed here, outside the lock
  }
};

Waker::Waker() : state_(std::make_shared<State>()) {}
Waker::~Waker() { state_->drop_parked(); }

void Waker::wake() {
  std::optional<Completion> h;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->waiter) {
      h.swap(state_->waiter);
    } else {
      state_->permit = true;
    }
  }
  if (h) {
    if (auto c = state_->core.lock()) c->unpark(state_.get());
    post_completion(std::move(*h), {});
  }
}

void Waker::drop_waiter() { state_->drop_parked(); }

asio::awaitable<void> Waker::wait() {
  // The initiation is a named object: g++ 12 destroys closure temporaries of a co_await expression twice.
  auto st = state_;
  auto initiation = [st](auto handler) {
        std::unique_lock lock(st->mutex);
        if (st->permit) {
          st->permit = false;
          lock.unlock();
          post_completion(Completion(std::move(handler)), {});
          return;
        }
        // The slot is taken from the type-erased handler: wrapping installs its own cancellation state.
        st->waiter.emplace(std::move(handler));
        auto slot = st->waiter->get_cancellation_slot();
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<State>(st)](asio::cancellation_type) {
            if (auto s = weak.lock()) {
              if (auto h = s->take()) post_completion(std::move(*h), asio::error::operation_aborted);
            }
          });
        }
        RuntimeCore* core = current_core();
        if (core) st->core = core->shared_from_this();
        lock.unlock();
        if (core) core->park(st);
      };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(initiation,
                                                                                                   asio::use_awaitable);
  co_await std::move(op);
}

}  // namespace velmora::runtime::detail
