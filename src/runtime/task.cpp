#include "runtime/task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "runtime/log.h"
#include "runtime/runtime_core.h"

namespace asio = boost::asio;

namespace velmora::runtime {

std::string JoinError::to_string() const {
  if (kind_ == Kind::Cancelled) return "task was cancelled";
  return message_.empty() ? "task panicked" : "task panicked: " + message_;
}

namespace detail {

namespace {

std::string message_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return {};
  }
}

// The completion of a spawned task. Destroyed without being called (its runtime was dropped while the
// task was suspended), it ends the task as cancelled.
struct TaskDone {
  std::shared_ptr<TaskStateBase> state;
  explicit TaskDone(std::shared_ptr<TaskStateBase> s) : state(std::move(s)) {}
  TaskDone(TaskDone&&) noexcept = default;
  TaskDone& operator=(TaskDone&&) = delete;
  ~TaskDone() {
    if (state) state->finish(nullptr, true);
  }
  void operator()(std::exception_ptr e) { std::exchange(state, nullptr)->finish(e); }
};

}  // namespace

void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

// The joins waiting for the end of a task: the handlers of their suspended coroutines, resumed on their
// own executors. A cancelled join leaves at once with operation_aborted.
using JoinWait = asio::async_result<asio::use_awaitable_t<>, void(boost::system::error_code)>::handler_type;
// (The handler can be moved but not assigned; a list of them needs both.)
struct JoinSlot {
  JoinSlot(std::uint64_t i, JoinWait w) : id(i), wait(std::move(w)) {}
  JoinSlot(JoinSlot&& o) noexcept : id(o.id), wait(std::move(o.wait)) {}
  JoinSlot& operator=(JoinSlot&& o) noexcept {
    id = o.id;
    wait.reset();
    if (o.wait) wait.emplace(std::move(*o.wait));
    return *this;
  }
  std::uint64_t id;
  std::optional<JoinWait> wait;
};
using JoinerList = boost::container::small_vector<JoinSlot, 1>;
struct TaskStateBase::Joiners {
  std::uint64_t next_id = 0;
  JoinerList waiting;  // guarded by the task's mutex; most tasks have one join at most
};

namespace {
// Posts the resumption of a join: used where the join's own strand may be on the stack (its cancellation,
// its start, a task dropped without running).
void resume_join(JoinWait h, boost::system::error_code ec) {
  auto ex = asio::get_associated_executor(h);
  asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}
// At the normal end of a task, on the task's strand, a join may resume on this thread at once (its strand
// permitting), as a co_spawn awaiter would: one hand-over between threads fewer. A chain of joins that
// end one another this way is cut short by posting, so that the stack stays bounded.
thread_local int joins_resumed_here = 0;
void resume_join_here(JoinWait h) {
  if (joins_resumed_here >= 8) return resume_join(std::move(h), {});
  auto ex = asio::get_associated_executor(h);
  asio::dispatch(ex, [h = std::move(h)]() mutable {
    ++joins_resumed_here;
    struct Leave {
      ~Leave() { --joins_resumed_here; }
    } leave;
    std::move(h)(boost::system::error_code());
  });
}
}  // namespace

TaskStateBase::~TaskStateBase() = default;

Task<void> TaskStateBase::wait_finished() {
  auto initiation = [self = shared_from_this()](JoinWait h) {
    std::unique_lock lock(self->mutex_);
    if (self->is_finished()) {
      lock.unlock();
      resume_join(std::move(h), {});
      return;
    }
    if (!self->joiners_) self->joiners_ = std::allocate_shared<Joiners>(asio::recycling_allocator<Joiners>());
    std::uint64_t id = self->joiners_->next_id++;
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<TaskStateBase>(self), id](asio::cancellation_type) {
        auto s = weak.lock();
        if (!s) return;
        std::optional<JoinWait> out;
        {
          std::lock_guard l(s->mutex_);
          auto& w = s->joiners_->waiting;
          for (auto it = w.begin(); it != w.end(); ++it) {
            if (it->id == id) {
              out.emplace(std::move(*it->wait));
              w.erase(it);
              break;
            }
          }
        }
        if (out) resume_join(std::move(*out), asio::error::operation_aborted);
      });
    }
    self->joiners_->waiting.emplace_back(id, std::move(h));
  };
  // The operation itself, not a coroutine around it: one frame fewer per join.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(std::move(initiation),
                                                                                              asio::use_awaitable);
}

RuntimeCore& current_runtime() {
  if (auto* core = current_core()) return *core;
  throw std::logic_error("there is no runtime on this thread: spawn must be called from a runtime task");
}

bool TaskStateBase::abort_requested() const { return launch_ && launch_->abort_requested; }

void TaskStateBase::abort() {
  if (!launch_) return;
  launch_->abort_requested = true;
  auto core = launch_->core.lock();
  if (!core) return;
  if (core->closed) return;
  asio::post(launch_->strand, [self = shared_from_this()] {
    if (!self->is_finished()) self->launch_->signal.emit(asio::cancellation_type::terminal);
  });
}

void TaskStateBase::finish(std::exception_ptr failure, bool cancelled) {
  JoinerList waiting;
  std::optional<JoinError> err;
  if (cancelled) {
    err = JoinError::cancelled();
  } else if (failure) {
    bool aborted = launch_ && launch_->abort_requested;
    if (aborted) {
      err = JoinError::cancelled();
    } else {
      err = JoinError::panicked(message_of(failure));
      VX_ERROR("velmora::runtime", err->to_string());
    }
  }
  {
    std::unique_lock lock(mutex_);
    if (is_finished()) return;
    error_ = err;
    finished_.store(true, std::memory_order_release);
    if (joiners_) {
      waiting = std::move(joiners_->waiting);
      joiners_->waiting.clear();
    }
  }
  if (on_done) std::exchange(on_done, nullptr)(shared_from_this());
  for (auto& j : waiting) {
    if (cancelled) {
      resume_join(std::move(*j.wait), {});
    } else {
      resume_join_here(std::move(*j.wait));
    }
  }
}

void launch(RuntimeCore& core, const std::shared_ptr<TaskStateBase>& state, Task<void> body) {
  if (core.closed) {
    { auto dropped = std::move(body); }
    state->finish(nullptr, true);  // a task that never ran ends as cancelled
    return;
  }
  state->launch_.emplace();
  state->launch_->core = core.weak_from_this();
  state->launch_->strand = asio::make_strand(core.ctx);
  asio::co_spawn(state->launch_->strand, std::move(body),
                 asio::bind_cancellation_slot(state->launch_->signal.slot(), TaskDone(state)));
}

}  // namespace detail
}  // namespace velmora::runtime

namespace velmora::runtime::detail {

void enter_set(JoinSetCore& set, const std::shared_ptr<TaskStateBase>& state) { set.add(state); }

void JoinSetCore::add(const std::shared_ptr<TaskStateBase>& task) {
  {
    std::lock_guard lock(mutex_);
    running_.push_back(task);
  }
  task->on_done = [weak = weak_from_this()](std::shared_ptr<TaskStateBase> t) {
    if (auto self = weak.lock()) self->done(t);
  };
}

void JoinSetCore::done(const std::shared_ptr<TaskStateBase>& task) {
  {
    std::lock_guard lock(mutex_);
    ended_.push_back(task);
  }
  wake_.notify_one();
}

std::shared_ptr<TaskStateBase> JoinSetCore::try_next() {
  std::lock_guard lock(mutex_);
  if (ended_.empty()) return nullptr;
  auto t = std::move(ended_.front());
  ended_.pop_front();
  running_.remove(t);
  return t;
}

Task<std::shared_ptr<TaskStateBase>> JoinSetCore::next() {
  for (;;) {
    if (auto t = try_next()) co_return t;
    if (size() == 0) co_return nullptr;
    co_await wake_.wait();
  }
}

std::size_t JoinSetCore::size() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

void JoinSetCore::abort_all() {
  std::list<std::shared_ptr<TaskStateBase>> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks = running_;
  }
  for (auto& t : tasks) t->abort();
}

}  // namespace velmora::runtime::detail
