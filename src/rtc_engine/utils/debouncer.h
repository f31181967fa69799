// Runs a job once a quiet period has passed without a further call; each call starts the period again.
#pragma once

#include <functional>
#include <optional>
#include <variant>

#include "runtime/mpsc.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"
#include "runtime/time.h"

namespace velmora::rtc_engine::utils {

class Debouncer {
 public:
  using Job = std::function<runtime::Task<void>()>;

  // Spawns the task on the current runtime; its timer starts now.
  Debouncer(runtime::Duration quiet_period, Job job);
  // Fires the cancel signal (the job does not run if it has not yet) and lets go of the poke side.
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Starts the quiet period again; false once the quiet period is over (the job runs or ran) or the
  // task was cancelled.
  bool call();

 private:
  std::optional<runtime::oneshot::Sender<std::monostate>> cancel_;
  std::optional<runtime::mpsc::UnboundedSender<std::monostate>> poke_;
};

}  // namespace velmora::rtc_engine::utils
