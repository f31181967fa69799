// The engine's shared state: what the handle, the engine task, the reconnect task and the recovery loop
// share. Included by the engine itself and by its tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "rtc_engine/engine.h"
#include "runtime/notify.h"
#include "runtime/oneshot.h"
#include "runtime/rwlock.h"
#include "runtime/task.h"
#include "runtime/thread_safety.h"

namespace velmora::rtc_engine {

class VxRuntime;

using CloseSignal = runtime::oneshot::Sender<std::monostate>;
using CloseWait = runtime::oneshot::Receiver<std::monostate>;

struct RunningHandle {
  runtime::JoinHandle<void> task;
  CloseSignal close_tx;
};

struct EngineState {
  std::shared_ptr<EngineSession> session;
  std::optional<RunningHandle> running_handle;
  velmora_protocol::DisconnectReason disconnect_reason = velmora_protocol::DisconnectReason::UnknownReason;
  bool closed = false;
  bool reconnecting = false;
  bool can_reconnect = true;
  bool full_reconnect = false;
  // A loss reported while a recovery runs that no attempt begun since has answered: the recovery owes
  // one more resumption.
  bool lost_meanwhile = false;
};

// What one run of the recovery loop keeps.
struct LoopState {
  bool resuming_sent = false;
  bool restarting_sent = false;
  std::string url;    // the restart record: the signal client's URL and access token at the start
  std::string token;
};

// How one recovery attempt ended.
struct AttemptResult {
  enum class Kind { Success, Retry, Stop } kind;
  std::optional<EngineError> error;  // Stop
  static AttemptResult success() { return {Kind::Success, std::nullopt}; }
  static AttemptResult retry() { return {Kind::Retry, std::nullopt}; }
  static AttemptResult stop(std::string text) { return {Kind::Stop, EngineError::connection(std::move(text))}; }
};

class EngineInner : public std::enable_shared_from_this<EngineInner> {
 public:
  EngineInner(std::uint32_t join_retries, std::shared_ptr<SessionConnector> connector,
              std::shared_ptr<VxRuntime> runtime, EngineEmitter engine_tx, std::shared_ptr<EngineSession> session)
      : join_retries(join_retries),
        connector(std::move(connector)),
        runtime(std::move(runtime)),
        engine_tx(std::move(engine_tx)) {
    state.session = std::move(session);
  }

  // Fixed at construction.
  const std::uint32_t join_retries;
  const std::shared_ptr<SessionConnector> connector;  // joins with the engine's options
  const std::shared_ptr<VxRuntime> runtime;
  const EngineEmitter engine_tx;

  // The runtime's wake-ups (they keep no data): close notifies the first, a loss that asks for a retry
  // at once the second; the reconnect task waits on them.
  runtime::Notify closed_notify;     // wakes every current waiter, keeps nothing
  runtime::Notify retry_now_notify;  // wakes one waiter, or keeps one wake-up

  // Everything the handle, the engine task, the reconnect task and the recovery loop share, under a
  // blocking lock held only for a few reads or writes, never across a co_await.
  mutable runtime::BlockingSharedMutex state_mutex;
  EngineState state VX_GUARDED_BY(state_mutex);

  // An async read-write lock (a task waits for it): guards no data; the reconnect task is its one
  // writer, and SessionGuard holds the read side while the room uses the session.
  runtime::AsyncRwLock session_lock;

  static runtime::Task<EngineResult<SessionGuard>> session_guard(std::shared_ptr<EngineInner> self);
  static runtime::Task<void> close(std::shared_ptr<EngineInner> self, velmora_protocol::DisconnectReason reason);
  static runtime::Task<void> engine_task(std::shared_ptr<EngineInner> self, SessionEvents events, CloseWait close_rx);
  static void on_session_event(const std::shared_ptr<EngineInner>& self, SessionEvent event);
  void reconnection_needed(bool retry_now, bool full_reconnect, velmora_protocol::DisconnectReason reason);
  static runtime::Task<void> reconnect_task(std::shared_ptr<EngineInner> self);
  static runtime::Task<EngineResult<void>> reconnect_loop(std::shared_ptr<EngineInner> self);
  static runtime::Task<AttemptResult> resume_attempt(std::shared_ptr<EngineInner> self, std::uint32_t attempt,
                                            LoopState* loop);
  static runtime::Task<AttemptResult> restart_attempt(std::shared_ptr<EngineInner> self, std::uint32_t attempt,
                                             LoopState* loop);
  static runtime::Task<AttemptResult> resume_failed(std::shared_ptr<EngineInner> self, EngineError error);
  static runtime::Task<AttemptResult> restart_failed(std::shared_ptr<EngineInner> self, EngineError error);
  static runtime::Task<void> backoff(std::shared_ptr<EngineInner> self, std::uint32_t attempt);

  // Starts the engine task for `events` and stores its handle; call with the state write lock held.
  void start_engine_task_locked(SessionEvents events) VX_REQUIRES(state_mutex);
  // Pushes a recovery event and waits for the room's answer, or for the acknowledgement to be dropped (as
  // it is with the event when the room's receiver is gone).
  runtime::Task<void> send_acknowledged(EngineEvent event, EngineAckWait ack);
};

}  // namespace velmora::rtc_engine
