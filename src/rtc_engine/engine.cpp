/*
 * Joins a room connection, forwards its session's events to the room and recovers the connection
 * when it is lost. The engine task turns session events into engine events; a close event either
 * ends the engine or starts the reconnect task, which loops over resume and restart attempts with
 * a back-off in between. The two sides share the state under state_mutex and the session lock: a
 * recovery holds its write side, guarded operations its read side. State locks are confined to
 * blocks that do not await, and tasks spawned under one are deferred first. During a recovery the
 * room acknowledges each stage before the next step runs.
 */
#include "rtc_engine/engine.h"
#include "rtc_engine/engine_inner.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "protocol/text/text_sink.h"
#include "rtc_engine/backoff.h"
#include "rtc_engine/rtc_session.h"
#include "rtc_engine/vx_runtime.h"
#include "runtime/event_loop.h"
#include "runtime/log.h"
#include "runtime/mpsc.h"
#include "runtime/notify.h"
#include "runtime/oneshot.h"
#include "runtime/rwlock.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace velmora::rtc_engine {

namespace {

constexpr const char* kTarget = "velmora::rtc_engine";
// How much of an event the slow-handler line prints.
constexpr std::size_t kSlowEventTextLimit = 64 * 1024;

using velmora_protocol::DisconnectReason;
using velmora_protocol::LeaveRequestAction;
using velmora_protocol::enum_name;
using runtime::Task;

// An error whose join was refused as unauthorised: the service will refuse every retry as well.
bool is_auth_rejection(const EngineError& e) {
  // The kind is checked first because only a signal error has a signal_error() to dereference. A
  // client error with status 403 gives true; one with 404 gives false and stays open to a retry.
  if (e.kind() != EngineError::Kind::Signal) return false;
  const auto& s = *e.signal_error();
  return s.kind() == velmora_api::SignalError::Kind::Client && (s.status() == 401 || s.status() == 403);
}

// A leave the service sent instead of the ReconnectResponse, with the action Disconnect.
std::optional<DisconnectReason> disconnect_leave(const EngineError& e) {
  // An empty result covers both other kinds of error and a leave with another action, so the
  // callers go on to their next test.
  if (e.kind() != EngineError::Kind::Signal) return std::nullopt;
  const auto& s = *e.signal_error();
  if (s.kind() != velmora_api::SignalError::Kind::LeaveRequest || s.action() != LeaveRequestAction::Disconnect) {
    return std::nullopt;
  }
  return s.reason();
}

// Awaits a task's end; a task that ended by an exception is a broken invariant.
Task<void> join_checked(runtime::JoinHandle<void> handle) {
  auto joining = handle.join();
  auto joined = co_await std::move(joining);
  // A join that failed without a panic, such as that of a cancelled task, counts as a normal end.
  if (!joined.ok() && joined.error().is_panic()) {
    throw std::logic_error("Tasks should not panic: " + joined.error().panic_message());
  }
}

// A task spawned while the state lock is held starts only after the spawning code went on (a spawn may
// otherwise run the task's first steps at once, on this thread, under that lock).
Task<void> after_spawner(Task<void> task) {
  auto executor = co_await boost::asio::this_coro::executor;
  // The post never runs the continuation inline: it is queued, so the spawn call can return to the
  // code that holds the lock.
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
  co_await std::move(task);
}

// Runs `task` to its end in a task of its own: cancelling the caller's wait does not stop it halfway
// (a close must not be left half done when the recovery that started it is cancelled).
Task<void> shielded(Task<void> task) {
  // The spawned task owns the work and this coroutine only awaits its handle. If the coroutine is
  // destroyed at the await, the work still runs on.
  auto handle = runtime::spawn(std::move(task));
  auto joining = join_checked(std::move(handle));
  co_await std::move(joining);
}

}  // namespace

// The caller must hold state_mutex exclusively, because running_handle is written here. The engine
// task itself locks that mutex when it handles a close event, hence the deferred start. The close
// sender is kept beside the task handle, since dropping it would end the task just as a sent value
// does.
void EngineInner::start_engine_task_locked(SessionEvents events) {
  auto [close_tx, close_rx] = runtime::oneshot::channel<std::monostate>();
  auto handle = runtime::spawn(after_spawner(engine_task(shared_from_this(), std::move(events), std::move(close_rx))));
  state.running_handle.emplace(RunningHandle{std::move(handle), std::move(close_tx)});
}

// Returns when the receiver of the event has answered or has dropped the acknowledgement. The
// result is ignored, so both let the recovery go on.
Task<void> EngineInner::send_acknowledged(EngineEvent event, EngineAckWait ack) {
  (void)engine_tx.send(std::move(event));  // a refused event drops its acknowledgement with it
  auto waiting = ack.recv();
  (void)co_await std::move(waiting);
}

// --- the guard -------------------------------------------------------------------------------------

SessionGuard::SessionGuard(SessionGuard&& other) noexcept
    : inner_(std::move(other.inner_)), session_(std::move(other.session_)) {}

SessionGuard::~SessionGuard() {
  // Moving a guard leaves its inner_ null, so the read side is released once, by the last guard it
  // was moved into.
  if (inner_) inner_->session_lock.unlock_shared();
}

// Takes the read side of the session lock first and looks at the state afterwards. A caller that
// waited out a recovery therefore gets the session that recovery left behind, or the error if the
// engine was closed meanwhile.
Task<EngineResult<SessionGuard>> EngineInner::session_guard(std::shared_ptr<EngineInner> self) {
  if (!self->session_lock.try_lock_shared()) {
    auto locking = self->session_lock.lock_shared();
    co_await std::move(locking);
  }
  // Built before the closed check, so that the failure return below releases the read side through
  // the destructor.
  SessionGuard guard(self);  // owns the read side from here on
  {
    runtime::BlockingSharedLock lock(self->state_mutex);
    if (self->state.closed) co_return EngineResult<SessionGuard>::failure(EngineError::connection("engine is closed"));
    guard.session_ = self->state.session;
  }
  co_return EngineResult<SessionGuard>::success(std::move(guard));
}

// --- close -----------------------------------------------------------------------------------------

Task<void> EngineInner::close(std::shared_ptr<EngineInner> self, DisconnectReason reason) {
  // Marks the engine closed and takes the running task out of the state in one locked step. Of two
  // overlapping closes, one gets the handle and shuts the session down; the other finds it empty,
  // skips that part and still sends Disconnected and wakes the waiters.
  std::shared_ptr<EngineSession> session;
  std::optional<RunningHandle> running;
  {
    runtime::BlockingLock lock(self->state_mutex);
    // Set before the session is closed, so that new guards fail and the recovery loop stops at its
    // next check while the shutdown is still under way.
    self->state.closed = true;
    session = self->state.session;
    running = std::move(self->state.running_handle);
    self->state.running_handle.reset();
  }
  // The session closes first, then the engine task is told to stop and is joined. Disconnected is
  // sent after that join, so nothing this engine task forwarded can follow it. The engine task
  // must not await this function itself, as it would be waiting for its own end.
  if (running) {
    auto closing = session->close(reason);
    co_await std::move(closing);
    (void)running->close_tx.send(std::monostate{});
    auto joining = join_checked(std::move(running->task));
    co_await std::move(joining);
  }
  (void)self->engine_tx.send(EngineEvent{engine_event::Disconnected{reason}});
  // Wakes a running recovery and its back-off. This comes last, so the recovery is cancelled only
  // once Disconnected has been handed to the room's channel.
  self->closed_notify.notify_waiters();
}

// --- the engine task -------------------------------------------------------------------------------

namespace {

// The engine task's close: a value, or its sender gone.
Task<void> engine_closed(CloseWait& close_rx) {
  auto receiving = close_rx.recv();
  (void)co_await std::move(receiving);
}

// The event's text for the slow-handler line, cut short: the event of an update of thousands of
// participants, or of a large data packet, would be held again as a longer text.
std::string slow_session_event_text(const SessionEvent& event) {
  velmora_protocol::LimitedStringSink sink(kSlowEventTextLimit);
  (void)event.fmt_debug(sink);
  return sink.take_marked();
}

// The handling is synchronous; the coroutine exists because the event loop awaits a task for each
// event.
Task<void> handle_session_event(std::shared_ptr<EngineInner> self, SessionEvent event) {
  EngineInner::on_session_event(self, std::move(event));
  co_return;
}

}  // namespace

// The coroutine frame holds the engine, the event receiver and the close receiver. The lambdas may
// capture by reference because the loop is awaited here and ends before the frame does.
Task<void> EngineInner::engine_task(std::shared_ptr<EngineInner> self, SessionEvents events, CloseWait close_rx) {
  // A handler that ends by an exception is a broken invariant: it ends the task with a logic_error.
  auto looping = runtime::event_loop(
      events, [&close_rx] { return engine_closed(close_rx); },
      runtime::SlowHandler{kTarget, "session_event is taking too much time: "}, slow_session_event_text,
      [&self](SessionEvent event) { return handle_session_event(self, std::move(event)); },
      runtime::HandlerEnd::PanicIsFatal);
  co_await std::move(looping);
  VX_DEBUG(kTarget, "engine task closed");
}

// Sorts session events three ways. Ordinary events are forwarded if they have an engine
// counterpart and dropped if not; a close with the action Disconnect ends the engine for good;
// another close starts a recovery, provided reconnecting is still allowed.
void EngineInner::on_session_event(const std::shared_ptr<EngineInner>& self, SessionEvent event) {
  auto* close = std::get_if<session_event::Close>(&event.value);
  if (!close) {
    if (auto forwarded = forwarded_engine_event(std::move(event))) (void)self->engine_tx.send(std::move(*forwarded));
    return;
  }
  if (close->action == LeaveRequestAction::Disconnect) {
    runtime::BlockingLock lock(self->state_mutex);
    // Cleared under the same lock that covers the spawn, so a loss reported after this point
    // cannot start a recovery. The close runs in a detached task because it joins the engine task,
    // which is the one running this handler.
    self->state.can_reconnect = false;
    runtime::spawn(after_spawner(EngineInner::close(self, close->reason))).detach();
    return;
  }
  bool can_reconnect = false;
  {
    // The lock is confined to this block because reconnection_needed takes the same mutex
    // exclusively; still holding it there would deadlock.
    runtime::BlockingSharedLock lock(self->state_mutex);
    can_reconnect = self->state.can_reconnect;
  }
  if (!can_reconnect) return;
  VX_WARN(kTarget, "received session close: " + velmora_protocol::text::quoted_text(close->source) + " " +
                       std::string(enum_name(close->reason)) + " " + std::string(enum_name(close->action)));
  self->reconnection_needed(close->retry_now, close->action == LeaveRequestAction::Reconnect, close->reason);
}

// --- the reconnection trigger and task -------------------------------------------------------------

void EngineInner::reconnection_needed(bool retry_now, bool full_reconnect, DisconnectReason reason) {
  // Lets one recovery run at a time, with `reconnecting` as the gate. The first loss spawns the
  // task; later ones leave flags for it. can_reconnect is tested again because the caller released
  // the lock after its own test.
  runtime::BlockingLock lock(state_mutex);
  if (!state.can_reconnect) return;
  if (state.reconnecting) {
    // A further loss while a recovery runs (the resumed signalling socket lost again, say): a restart
    // only when the close asks for one; the service still holds a session it was asked to resume.
    state.full_reconnect = state.full_reconnect || full_reconnect;
    state.lost_meanwhile = true;
    // Cuts short the back-off of the running recovery. A first loss has no use for it, since its
    // first attempt starts without a delay.
    if (retry_now) retry_now_notify.notify_one();
    return;
  }
  state.reconnecting = true;
  state.full_reconnect = state.full_reconnect || full_reconnect;
  // Kept for the Disconnected event sent if the recovery fails. Later losses do not overwrite it,
  // so the room learns the reason of the loss that started the recovery.
  state.disconnect_reason = reason;
  runtime::spawn(after_spawner(reconnect_task(shared_from_this()))).detach();
}

namespace {
// Holds the write side of the session lock until it goes.
struct WriteHold {
  runtime::AsyncRwLock* lock;
  ~WriteHold() { lock->unlock(); }
};
}  // namespace

// Waits for the write side, so guarded operations already under way finish before the session is
// touched, and new ones queue until the recovery ends.
Task<void> EngineInner::reconnect_task(std::shared_ptr<EngineInner> self) {
  if (!self->session_lock.try_lock()) {
    auto locking = self->session_lock.lock();
    co_await std::move(locking);
  }
  // Adopts the write side taken above. Being a local of the coroutine, it also releases the lock
  // when the task is cancelled or ends by an exception.
  WriteHold hold{&self->session_lock};
  // Together with the loop's own test of `closed` this leaves no gap: an earlier close is found by
  // the test, a later one by this registration.
  auto closed = self->closed_notify.notified();  // a close from here on is seen
  enum : std::size_t { kRecovered, kClosed };
  auto racing = runtime::select(reconnect_loop(self), closed.wait());
  auto raced = co_await std::move(racing);
  // Whoever closed the engine has already shut it down and sent Disconnected, so only a log line
  // is left to do.
  if (raced.index() == kClosed) {
    VX_DEBUG(kTarget, "reconnection cancelled");
  } else if (raced.get<kRecovered>().ok()) {
    VX_INFO(kTarget, "RtcEngine successfully recovered");
  } else {
    VX_ERROR(kTarget, "failed to reconnect to the velmora room");
    // The loop also fails after closing the engine itself, for instance on a refused
    // authentication. Looking at the flag avoids a second Disconnected in that case.
    bool closed_already = false;
    DisconnectReason reason{};
    {
      runtime::BlockingSharedLock lock(self->state_mutex);
      closed_already = self->state.closed;
      reason = self->state.disconnect_reason;
    }
    if (!closed_already) {
      auto closing = shielded(close(self, reason));
      co_await std::move(closing);
    }
  }
  runtime::BlockingLock lock(self->state_mutex);
  // A loss reported after the last attempt had begun (after its look at the new signal stream, say)
  // would reach nobody: one more recovery answers it, as soon as this one lets the session go.
  if (raced.index() == kRecovered && raced.get<kRecovered>().ok() && self->state.lost_meanwhile &&
      !self->state.closed && self->state.can_reconnect) {
    // `reconnecting` stays true across the handover, so a loss reported before the next task
    // begins sets flags instead of spawning another. The new task queues on the session lock until
    // `hold` goes at the end of this one.
    self->state.lost_meanwhile = false;
    runtime::spawn(after_spawner(reconnect_task(self))).detach();
    co_return;
  }
  // The state lock is declared after `hold` and so is released before it: by the time guarded
  // operations can proceed, a new loss can start a new recovery.
  self->state.reconnecting = false;
}

// --- the recovery loop -----------------------------------------------------------------------------

Task<EngineResult<void>> EngineInner::reconnect_loop(std::shared_ptr<EngineInner> self) {
  // Lasts for the whole recovery and is shared by its attempts: the url and token a restart joins
  // with, and the flags that keep Resuming and Restarting to one event each per recovery.
  LoopState loop;
  {
    runtime::BlockingSharedLock lock(self->state_mutex);
    loop.url = self->state.session->signal_url();
    loop.token = self->state.session->signal_token();
  }
  for (std::uint32_t attempt = 1; attempt <= rtc_engine::kMaxReconnectAttempts; ++attempt) {
    bool closed = false;
    bool full = false;
    {
      runtime::BlockingSharedLock lock(self->state_mutex);
      closed = self->state.closed;
      // Read anew for each attempt, since a failed resume or a further loss may have set it. For
      // example, attempt 1 resumes and fails, which sets the flag, and attempt 2 then restarts.
      full = self->state.full_reconnect;
    }
    if (closed) co_return EngineResult<void>::failure(EngineError::connection("attempt canncelled, engine is closed"));
    auto attempting = full ? restart_attempt(self, attempt, &loop) : resume_attempt(self, attempt, &loop);
    AttemptResult result = co_await std::move(attempting);
    if (result.kind == AttemptResult::Kind::Success) co_return EngineResult<void>::success();
    if (result.kind == AttemptResult::Kind::Stop) co_return EngineResult<void>::failure(std::move(*result.error));
    auto waiting = backoff(self, attempt);
    co_await std::move(waiting);
  }
  co_return EngineResult<void>::failure(
      EngineError::connection("failed to reconnect after " + std::to_string(rtc_engine::kMaxReconnectAttempts)));
}

// Returns on whichever comes first: the delay, a retry-now signal or a close. It does not report
// which, because the loop tests `closed` before its next attempt.
Task<void> EngineInner::backoff(std::shared_ptr<EngineInner> self, std::uint32_t attempt) {
  const auto delay = rtc_engine::reconnect_backoff(attempt);
  auto closed = self->closed_notify.notified();
  enum : std::size_t { kSlept, kRetryNow, kClosed };
  auto waiting = runtime::select(runtime::sleep(delay), self->retry_now_notify.wait(), closed.wait());
  auto waited = co_await std::move(waiting);
  if (waited.index() == kRetryNow) VX_DEBUG(kTarget, "retry_now signalled, skipping reconnect backoff");
  if (waited.index() == kClosed) VX_DEBUG(kTarget, "engine closed, cancelling reconnect backoff");
}

Task<AttemptResult> EngineInner::resume_attempt(std::shared_ptr<EngineInner> self, std::uint32_t attempt,
                                                LoopState* loop) {
  // Sent before the first resume of a recovery only. The room has acknowledged it before the
  // signal connection is touched.
  if (!loop->resuming_sent) {
    loop->resuming_sent = true;
    auto [ack_tx, ack_rx] = runtime::oneshot::channel<std::monostate>();
    auto sending = self->send_acknowledged(EngineEvent{engine_event::Resuming{std::move(ack_tx)}}, std::move(ack_rx));
    co_await std::move(sending);
  }
  VX_ERROR(kTarget, "resuming connection... attempt: " + std::to_string(attempt));
  std::shared_ptr<EngineSession> session;
  {
    // This attempt replaces the signal stream: it answers every loss reported so far.
    runtime::BlockingLock lock(self->state_mutex);
    session = self->state.session;
    self->state.lost_meanwhile = false;
  }
  // Must come before resume_signal, so that the collection is already open when the resumed
  // connection begins to deliver. It is taken out again once the resume has succeeded.
  session->begin_seen_identities();

  // Holds the first failure. Each later step runs only while it is empty, so one classification at
  // the end serves them all.
  std::optional<EngineError> failure;
  {
    auto resuming = session->resume_signal();
    auto resumed = co_await std::move(resuming);
    if (!resumed) {
      failure = resumed.error();
    } else {
      auto [ack_tx, ack_rx] = runtime::oneshot::channel<std::monostate>();
    auto sending = self->send_acknowledged(EngineEvent{engine_event::SignalResumed{std::move(resumed).value(), std::move(ack_tx)}}, std::move(ack_rx));
      co_await std::move(sending);
    }
  }
  if (!failure && session->restarts_publisher_ice()) {
    auto offering = session->restart_publisher_ice();
    auto offered = co_await std::move(offering);
    if (!offered) failure = offered.error();
  }
  if (!failure) {
    auto waiting = session->wait_pc_connection(std::chrono::seconds(1));
    auto waited = co_await std::move(waiting);
    if (!waited) failure = waited.error();
  }
  if (!failure) {
    auto looking = session->has_signal_stream();
    if (!co_await std::move(looking)) {
      // The new signalling connection was lost again meanwhile, not refused: the service still holds
      // the session, so the next attempt resumes again (the loss may also have asked for a restart).
      VX_ERROR(kTarget, "resuming connection failed: " +
                            EngineError::connection("signal connection severed during resume").to_string());
      // Bypasses resume_failed, which would set full_reconnect and turn the next attempt into a
      // restart.
      co_return AttemptResult::retry();
    }
  }
  if (failure) {
    auto classifying = resume_failed(self, std::move(*failure));
    co_return co_await std::move(classifying);
  }
  {
    // Runs only after the peer connections and the signal stream have both been checked, so a
    // resume that fails earlier never reaches it.
    auto finishing = session->finish_signal_resume();
    co_await std::move(finishing);
  }
  // Queued ahead of Resumed, so the room receives the identities first. Without a collection no
  // reconcile event is sent.
  if (auto seen = session->take_seen_identities()) {
    engine_event::ParticipantReconcile reconcile;
    for (auto& identity : *seen) reconcile.seen_identities.insert(ParticipantIdentity{identity});
    (void)self->engine_tx.send(EngineEvent{std::move(reconcile)});
  }
  // The write side is still held while the room handles Resumed, so operations waiting for a guard
  // start after that.
  auto [ack_tx, ack_rx] = runtime::oneshot::channel<std::monostate>();
    auto sending = self->send_acknowledged(EngineEvent{engine_event::Resumed{std::move(ack_tx)}}, std::move(ack_rx));
  co_await std::move(sending);
  co_return AttemptResult::success();
}

// Decides what follows a failed resume. A leave with Disconnect and a refused authentication both
// close the engine and stop the loop; anything else, such as a client error with status 500, makes
// the next attempt a restart.
Task<AttemptResult> EngineInner::resume_failed(std::shared_ptr<EngineInner> self, EngineError error) {
  if (auto reason = disconnect_leave(error)) {
    VX_WARN(kTarget, "server requested disconnect during resume: " + std::string(enum_name(*reason)));
    {
      runtime::BlockingLock lock(self->state_mutex);
      // Cleared before the close, so that a loss reported while the session shuts down does not
      // ask for another recovery. The lock ends with the block because close takes the same mutex.
      self->state.can_reconnect = false;
    }
    auto closing = shielded(close(self, *reason));
    co_await std::move(closing);
    co_return AttemptResult::stop("server requested disconnect during resume");
  }
  if (is_auth_rejection(error)) {
    VX_WARN(kTarget, "authentication rejected during resume (" + error.to_string() + "); not retrying");
    {
      runtime::BlockingLock lock(self->state_mutex);
      self->state.can_reconnect = false;
    }
    // The close wakes the very recovery that awaits it here, which may cancel this coroutine; the
    // shield lets the close finish regardless.
    auto closing = shielded(close(self, DisconnectReason::JoinFailure));
    co_await std::move(closing);
    co_return AttemptResult::stop("authentication failed during reconnect");
  }
  VX_ERROR(kTarget, "resuming connection failed: " + error.to_string());
  runtime::BlockingLock lock(self->state_mutex);
  self->state.full_reconnect = true;
  co_return AttemptResult::retry();
}

// Shuts the old session down, joins with a new one and installs it once its peer connections are
// up. Until then state.session still refers to the old session, so session() returns a closed one
// during that time.
Task<AttemptResult> EngineInner::restart_attempt(std::shared_ptr<EngineInner> self, std::uint32_t attempt,
                                                 LoopState* loop) {
  if (!loop->restarting_sent) {
    loop->restarting_sent = true;
    auto [ack_tx, ack_rx] = runtime::oneshot::channel<std::monostate>();
    auto sending = self->send_acknowledged(EngineEvent{engine_event::Restarting{std::move(ack_tx)}}, std::move(ack_rx));
    co_await std::move(sending);
  }
  VX_ERROR(kTarget, "restarting connection... attempt: " + std::to_string(attempt));
  std::shared_ptr<EngineSession> old_session;
  std::optional<RunningHandle> running;
  {
    runtime::BlockingLock lock(self->state_mutex);
    old_session = self->state.session;
    running = std::move(self->state.running_handle);
    self->state.running_handle.reset();
    self->state.lost_meanwhile = false;  // a new session answers every loss reported so far
  }
  // The handle is there for the first restart of a recovery. If that attempt fails after this
  // point, the next one finds it empty and does not close the old session again.
  if (running) {
    auto closing = shielded(old_session->close(DisconnectReason::ClientInitiated));
    co_await std::move(closing);
    (void)running->close_tx.send(std::monostate{});
    auto joining = join_checked(std::move(running->task));
    co_await std::move(joining);
  }
  // Drops this coroutine's reference only; the state keeps its own until the new session replaces
  // it.
  old_session.reset();

  auto joining = self->connector->connect(loop->url, loop->token, self->runtime);
  auto joined = co_await std::move(joining);
  if (!joined) {
    auto classifying = restart_failed(self, joined.error());
    co_return co_await std::move(classifying);
  }
  SessionJoined fresh = std::move(joined).value();
  {
    // Sent for each successful join, before the peer connections are awaited. If that wait fails,
    // the next attempt that joins sends it again with its own join response.
    auto [ack_tx, ack_rx] = runtime::oneshot::channel<std::monostate>();
    auto sending = self->send_acknowledged(EngineEvent{engine_event::SignalRestarted{std::move(fresh.join_response), std::move(ack_tx)}}, std::move(ack_rx));
    co_await std::move(sending);
  }
  {
    auto waiting = fresh.session->wait_pc_connection(runtime::Duration::zero());
    auto waited = co_await std::move(waiting);
    if (!waited) {
      // The new session was never put into the state and no engine task reads its events, so
      // letting go of both here is enough to be rid of them.
      fresh.session.reset();  // released, not closed
      { auto released = std::move(fresh.events); }
      auto classifying = restart_failed(self, waited.error());
      co_return co_await std::move(classifying);
    }
  }
  {
    // The session is swapped, the flag cleared and the engine task started under one lock, so a
    // reader of the state sees either the old session or the new one with its task registered.
    runtime::BlockingLock lock(self->state_mutex);
    self->state.session = std::move(fresh.session);
    self->state.full_reconnect = false;
    self->start_engine_task_locked(std::move(fresh.events));
  }
  // Sent after the swap, so a room that calls session() while handling Restarted gets the new
  // session.
  auto [ack_tx, ack_rx] = runtime::oneshot::channel<std::monostate>();
    auto sending = self->send_acknowledged(EngineEvent{engine_event::Restarted{std::move(ack_tx)}}, std::move(ack_rx));
  co_await std::move(sending);
  co_return AttemptResult::success();
}

// Ends the engine in the same two cases as a failed resume. Otherwise full_reconnect is left set,
// so the next attempt is a restart again.
Task<AttemptResult> EngineInner::restart_failed(std::shared_ptr<EngineInner> self, EngineError error) {
  if (auto reason = disconnect_leave(error)) {
    VX_WARN(kTarget, "server requested disconnect during restart: " + std::string(enum_name(*reason)));
    {
      runtime::BlockingLock lock(self->state_mutex);
      self->state.can_reconnect = false;
    }
    auto closing = shielded(close(self, *reason));
    co_await std::move(closing);
    co_return AttemptResult::stop("server requested disconnect during restart");
  }
  if (is_auth_rejection(error)) {
    VX_WARN(kTarget, "authentication rejected during restart (" + error.to_string() + "); not retrying");
    {
      runtime::BlockingLock lock(self->state_mutex);
      self->state.can_reconnect = false;
    }
    auto closing = shielded(close(self, DisconnectReason::JoinFailure));
    co_await std::move(closing);
    co_return AttemptResult::stop("authentication failed during reconnect");
  }
  VX_ERROR(kTarget, "restarting connection failed: " + error.to_string());
  co_return AttemptResult::retry();
}

// --- the handle ------------------------------------------------------------------------------------

Task<EngineResult<EngineConnected>> RtcEngine::connect(std::string url, std::string token,
                                                       const EngineOptions& options,
                                                       std::shared_ptr<E2eeManager> e2ee_manager) {
  // Not a coroutine itself: `options` is read before the task is returned, and the task is given
  // the retry count and the connector instead of the reference.
  return connect_with(std::move(url), std::move(token), options.join_retries,
                      rtc_session_connector(options, std::move(e2ee_manager)));
}

// Builds the engine only after a session has joined and its peer connections are up, so a failed
// attempt leaves no engine behind. With join_retries = 2 the attempts are 0, 1 and 2, three in
// all, with no delay between them.
Task<EngineResult<EngineConnected>> RtcEngine::connect_with(std::string url, std::string token,
                                                            std::uint32_t join_retries,
                                                            std::shared_ptr<SessionConnector> connector) {
  using Result = EngineResult<EngineConnected>;
  auto runtime = VxRuntime::instance();
  std::optional<EngineError> last_error;
  // (64 bits, so that the largest join_retries still ends)
  for (std::uint64_t attempt = 0; attempt <= join_retries; ++attempt) {
    auto joining = connector->connect(url, token, runtime);
    auto joined = co_await std::move(joining);
    std::optional<EngineError> error;
    if (joined) {
      auto waiting = joined.value().session->wait_pc_connection(runtime::Duration::zero());
      auto waited = co_await std::move(waiting);
      if (waited) {
        SessionJoined fresh = std::move(joined).value();
        auto [engine_tx, engine_rx] = runtime::mpsc::unbounded_channel<EngineEvent>();
        auto inner = std::make_shared<EngineInner>(join_retries, connector, runtime, std::move(engine_tx),
                                                   std::move(fresh.session));
        {
          // Nobody else can reach the new engine yet; the lock is taken to meet the precondition
          // of start_engine_task_locked, and the task it starts shares this state from then on.
          runtime::BlockingLock lock(inner->state_mutex);
          inner->start_engine_task_locked(std::move(fresh.events));
        }
        co_return Result::success(
            EngineConnected{RtcEngine(std::move(inner)), std::move(fresh.join_response), std::move(engine_rx)});
      }
      error = waited.error();  // the session is released, not closed
    } else {
      error = joined.error();
    }
    // A refused token ends the loop at once, whatever number of retries is left.
    if (is_auth_rejection(*error)) {
      VX_WARN(kTarget, "authentication rejected during connect (" + error->to_string() + "); not retrying");
      co_return Result::failure(std::move(*error));
    }
    if (attempt < join_retries) {
      VX_WARN(kTarget, "failed to connect: " + error->debug_string() + ", retrying... (" + std::to_string(attempt + 1) +
                           "/" + std::to_string(join_retries) + ")");
    }
    last_error = std::move(error);
  }
  // last_error is set by now: attempt 0 runs even when join_retries is 0, and an attempt that does
  // not return stores its error.
  co_return Result::failure(std::move(*last_error));
}

Task<void> RtcEngine::close(DisconnectReason reason) const {
  // A caller that stops waiting does not interrupt the close, which would otherwise leave the
  // engine marked closed with its task still running.
  auto closing = shielded(EngineInner::close(inner_, reason));
  co_await std::move(closing);
}

Task<EngineResult<SessionGuard>> RtcEngine::session_guard() const { return EngineInner::session_guard(inner_); }

Task<EngineResult<void>> RtcEngine::mute_track(velmora_protocol::MuteTrackRequest request) const {
  auto guarding = EngineInner::session_guard(inner_);
  // The guard lives until the coroutine ends, so the read side is held across the send and no
  // recovery can swap the session in the meantime.
  auto guard = co_await std::move(guarding);
  if (!guard) co_return EngineResult<void>::failure(guard.error());
  auto session = guard.value().session();
  auto sending = session->send_request(velmora_protocol::signal_request::Mute{std::move(request)});
  co_await std::move(sending);
  co_return EngineResult<void>::success();
}

Task<void> RtcEngine::send_request(velmora_protocol::signal_request::Message request) const {
  auto session = this->session();
  auto sending = session->send_request(std::move(request));
  co_await std::move(sending);
}

namespace {
// Once the engine is closed the guard fails and the request is dropped without a report, as the
// caller has long since returned.
Task<void> negotiate_guarded(std::shared_ptr<EngineInner> inner) {
  auto guarding = EngineInner::session_guard(std::move(inner));
  auto guard = co_await std::move(guarding);
  if (guard) guard.value().session()->publisher_negotiation_needed();
}
}  // namespace

void RtcEngine::publisher_negotiation_needed() const { runtime::spawn(negotiate_guarded(inner_)).detach(); }

Task<EngineResult<void>> RtcEngine::publish_data(velmora_protocol::DataPacket packet, DataPacketKind kind,
                                                 bool sender_filled) const {
  auto guarding = EngineInner::session_guard(inner_);
  auto guard = co_await std::move(guarding);
  if (!guard) co_return EngineResult<void>::failure(guard.error());
  auto session = guard.value().session();
  auto publishing = session->publish_data(std::move(packet), kind, sender_filled);
  co_return co_await std::move(publishing);
}

// Returns a shared reference copied under the lock, so the session stays alive for the caller even
// if a restart replaces it right afterwards.
std::shared_ptr<EngineSession> RtcEngine::session() const {
  runtime::BlockingSharedLock lock(inner_->state_mutex);
  return inner_->state.session;
}

EngineResult<void> RtcEngine::remove_track(webrtc::RtpSender sender) const {
  // Takes no guard, so it neither waits for a recovery nor holds one back: it acts on whichever
  // session the state holds at the call.
  return session()->remove_track(std::move(sender));
}

Task<EngineResult<velmora_protocol::TrackInfo>> RtcEngine::add_track(velmora_protocol::AddTrackRequest request) const {
  // This guard covers the exchange alone and is released before create_sender takes its own. A
  // recovery can run between the two, so the second stage may meet a different session.
  auto guarding = EngineInner::session_guard(inner_);
  auto guard = co_await std::move(guarding);
  if (!guard) co_return EngineResult<velmora_protocol::TrackInfo>::failure(guard.error());
  auto session = guard.value().session();
  auto exchanging = session->request_add_track(std::move(request));
  co_return co_await std::move(exchanging);
}

Task<EngineResult<webrtc::RtpTransceiver>> RtcEngine::create_sender(PublisherTrack track) const {
  auto guarding = EngineInner::session_guard(inner_);
  auto guard = co_await std::move(guarding);
  if (!guard) co_return EngineResult<webrtc::RtpTransceiver>::failure(guard.error());
  auto session = guard.value().session();
  auto adding = session->add_publisher_transceiver(std::move(track));
  // The result is awaited before the coroutine's locals go, so the guard outlasts the work on the
  // transceiver.
  co_return co_await std::move(adding);
}

}  // namespace velmora::rtc_engine
