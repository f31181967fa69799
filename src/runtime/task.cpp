#include "runtime/task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>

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

TaskStateBase::~TaskStateBase() = default;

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
    WakeBatch wake;  // posts the joiners' completions after the lock is released
    std::lock_guard lock(mutex_);
    if (is_finished()) return;
    error_ = err;
    finished_.store(true, std::memory_order_release);
    wake_all(joiners_, wake);
  }
  if (on_done) std::exchange(on_done, nullptr)(shared_from_this());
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
