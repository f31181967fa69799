#include "runtime/sync_detail.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace asio = boost::asio;

namespace velmora::runtime::detail {

class ParkedWaiters;

// One parked operation. While parked it owns itself (`self`); the cancellation handler holds a second
// reference so that a late cancellation finds it still alive and sees that it has already left.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Posts the completion to the waiter's executor; never runs it inline. Called without any lock.
  virtual void post(boost::system::error_code ec) = 0;
  // Destroys the handler (and the coroutine it would resume) without running it.
  virtual void abandon() = 0;

  Waiter* prev = nullptr;
  Waiter* next = nullptr;
  Waiter* batch_next = nullptr;
  WaitList* list = nullptr;  // null once woken or cancelled
  std::uintptr_t tag = 0;
  std::uintptr_t info = 0;
  std::shared_ptr<Waiter> self;
  Parking* owner = nullptr;
  // Registration with the execution context of the waiter's executor (guarded by the registry's mutex).
  ParkedWaiters* registry = nullptr;
  bool registered = false;
  Waiter* reg_prev = nullptr;
  Waiter* reg_next = nullptr;
};

// The waiters parked on behalf of one execution context. A parked coroutine is owned by the primitive
// it waits on, and often owns that primitive in turn (a task holding the receiver it waits on), so when
// the context shuts down the cycle is broken here: each waiter leaves its list and its handler is
// destroyed unrun, which frees the coroutine and what it holds.
class ParkedWaiters final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ParkedWaiters(asio::execution_context& context) : service(context) {}
  ~ParkedWaiters() override { epoch_.fetch_add(1, std::memory_order_release); }

  // The registry of `context`. Looking a service up takes the context's service lock, so each thread
  // remembers the last one it found; any registry going away makes every remembered one stale.
  static ParkedWaiters& of(asio::execution_context& context) {
    struct Last {
      asio::execution_context* context = nullptr;
      ParkedWaiters* registry = nullptr;
      std::uint64_t epoch = 0;
    };
    thread_local Last last;
    const std::uint64_t epoch = epoch_.load(std::memory_order_acquire);
    if (last.context != &context || last.epoch != epoch) {
      last = {&context, &asio::use_service<ParkedWaiters>(context), epoch};
    }
    return *last.registry;
  }

  void add(Waiter* w) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return;
    w->registry = this;
    w->registered = true;
    w->reg_prev = nullptr;
    w->reg_next = head_;
    if (head_) head_->reg_prev = w;
    head_ = w;
  }

  void remove(Waiter* w) {
    std::lock_guard lock(mutex_);
    remove_locked(w);
  }

 private:
  void remove_locked(Waiter* w) {
    if (!w->registered) return;
    w->registered = false;
    (w->reg_prev ? w->reg_prev->reg_next : head_) = w->reg_next;
    if (w->reg_next) w->reg_next->reg_prev = w->reg_prev;
  }

  void shutdown() override;

  static std::atomic<std::uint64_t> epoch_;

  std::mutex mutex_;
  Waiter* head_ = nullptr;
  bool shut_down_ = false;
};

std::atomic<std::uint64_t> ParkedWaiters::epoch_{0};

asio::execution_context::id ParkedWaiters::id;

namespace {

template <class Handler>
class WaiterOp final : public Waiter {
 public:
  explicit WaiterOp(Handler handler) : handler_(std::move(handler)) {}

  ParkedWaiters& registry() {
    return ParkedWaiters::of(asio::query(asio::get_associated_executor(*handler_), asio::execution::context));
  }

  void abandon() override { handler_.reset(); }

  // A parked waiter does not count as outstanding work of its executor (like a parked task of any
  // scheduler, it does not keep the scheduler running by itself); the posted completion does.
  void post(boost::system::error_code ec) override {
    auto keep = std::move(self);
    auto ex = asio::get_associated_executor(*handler_);
    asio::post(ex, [keep = std::move(keep), ec]() mutable {
      static_cast<WaiterOp*>(keep.get())->finish(ec);
    });
  }

 private:
  void finish(boost::system::error_code ec) {
    Handler handler = std::move(*handler_);
    handler_.reset();
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(ec, info);
  }

  std::optional<Handler> handler_;
};

}  // namespace

struct CancelPark {
  std::shared_ptr<Waiter> waiter;
  Parking* owner;
  void operator()(asio::cancellation_type type) {
    if (type != asio::cancellation_type::none) owner->cancel(waiter.get());
  }
};

std::uintptr_t WaitList::front_tag() const noexcept { return head_->tag; }

void WaitList::push_back(Waiter* waiter) noexcept {
  waiter->list = this;
  waiter->next = nullptr;
  waiter->prev = tail_;
  if (tail_) {
    tail_->next = waiter;
  } else {
    head_ = waiter;
  }
  tail_ = waiter;
}

void WaitList::unlink(Waiter* waiter) noexcept {
  unlink_only(waiter);
  if (waiter->registry) waiter->registry->remove(waiter);
}

void WaitList::unlink_only(Waiter* waiter) noexcept {
  (waiter->prev ? waiter->prev->next : head_) = waiter->next;
  (waiter->next ? waiter->next->prev : tail_) = waiter->prev;
  waiter->prev = waiter->next = nullptr;
  waiter->list = nullptr;
}

void ParkedWaiters::shutdown() {
  std::vector<std::shared_ptr<Waiter>> dropped;
  std::unique_lock lock(mutex_);
  shut_down_ = true;
  while (head_) {
    // A registered waiter is alive and on its list: leaving the list needs this registry's mutex. The
    // owner's mutex is only tried (wakers take it before this one), and on failure both are let go.
    bool progressed = false;
    for (Waiter* w = head_; w != nullptr;) {
      Waiter* next = w->reg_next;
      if (w->owner->mutex_.try_lock()) {
        w->list->unlink_only(w);
        remove_locked(w);
        dropped.push_back(std::move(w->self));
        w->owner->mutex_.unlock();
        progressed = true;
      }
      w = next;
    }
    if (!progressed) {
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
  }
  lock.unlock();
  for (auto& w : dropped) w->abandon();  // may run destructors that touch other primitives
}

WakeBatch::~WakeBatch() {
  for (Waiter* w = head_; w != nullptr;) {
    Waiter* next = w->batch_next;
    w->batch_next = nullptr;
    w->post({});
    w = next;
  }
}

void Parking::regrant_locked(WakeBatch&) {}
void Parking::give_back(std::uintptr_t, std::uintptr_t) {}

void Parking::wake_front(WaitList& list, WakeBatch& wake, std::uintptr_t info) noexcept {
  Waiter* w = list.head_;
  list.unlink(w);
  w->info = info;
  (wake.tail_ ? wake.tail_->batch_next : wake.head_) = w;
  wake.tail_ = w;
}

void Parking::wake_all(WaitList& list, WakeBatch& wake, std::uintptr_t info) noexcept {
  while (!list.empty()) wake_front(list, wake, info);
}

void Parking::cancel(Waiter* waiter) {
  {
    WakeBatch wake;
    std::lock_guard lock(mutex_);
    if (waiter->list == nullptr) return;  // already woken: the coroutine sees the cancellation itself
    waiter->list->unlink(waiter);
    regrant_locked(wake);
  }
  waiter->post(asio::error::operation_aborted);
}

template <class Handler>
void Parking::initiate(Handler handler, WaitList& list, std::uintptr_t tag) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  // Parking is frequent on a busy channel; the thread's recycled blocks make it cheap.
  auto op = std::allocate_shared<WaiterOp<Handler>>(asio::recycling_allocator<WaiterOp<Handler>>(),
                                                    std::move(handler));
  op->tag = tag;
  op->self = op;
  op->owner = this;
  ParkedWaiters& registry = op->registry();
  {
    std::lock_guard lock(mutex_);
    if (!try_acquire_locked(tag)) {
      // Connected before the op becomes visible to wakers, whose completion clears the slot.
      if (slot.is_connected()) slot.template emplace<CancelPark>(CancelPark{op, this});
      list.push_back(op.get());
      registry.add(op.get());
      return;
    }
  }
  op->post({});
}

asio::awaitable<std::uintptr_t> Parking::park(WaitList& list, std::uintptr_t tag) {
  std::uintptr_t info = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                      void(boost::system::error_code, std::uintptr_t)>(
      [this, &list, tag](auto handler) { initiate(std::move(handler), list, tag); }, asio::use_awaitable);
  // Woken, but a cancellation came before we resumed: a coroutine that throws when cancelled would lose
  // what it was given at its next wait, so give it back now. One that opted out keeps it.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none && co_await asio::this_coro::throw_if_cancelled()) {
    give_back(tag, info);
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return info;
}

}  // namespace velmora::runtime::detail
