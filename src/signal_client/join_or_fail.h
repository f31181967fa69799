// Waiting for one of the signal client's own tasks, shared by the stream and the client.
#pragma once

#include <stdexcept>
#include <string>

#include "runtime/task.h"
#include "signal_client/signal_stream.h"

namespace velmora_api {

// Waits for the task to end; one that ended abnormally broke an invariant of the client, and this throws.
inline velmora::runtime::Task<void> join_or_fail(velmora::runtime::JoinHandle<void>& task) {
  velmora::runtime::JoinResult<void> ended = co_await task.join();
  if (!ended.ok()) throw std::logic_error(std::string(kTasksShouldNotPanic));
}

}  // namespace velmora_api
