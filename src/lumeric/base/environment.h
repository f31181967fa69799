// What every object of a factory reads instead of process-wide state: field trials, a clock and the
// factory of task queues.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lumeric/base/thread.h"

namespace lumeric {

// Field trials: an empty text means "not set", and the built-in default applies.
class FieldTrialsView {
 public:
  virtual ~FieldTrialsView() = default;
  virtual std::string Lookup(std::string_view key) const = 0;
  virtual std::unique_ptr<FieldTrialsView> Copy() const = 0;

  bool IsEnabled(std::string_view key) const { return Lookup(key).rfind("Enabled", 0) == 0; }
  bool IsDisabled(std::string_view key) const { return Lookup(key).rfind("Disabled", 0) == 0; }
};

// No trial set.
class EmptyFieldTrials : public FieldTrialsView {
 public:
  std::string Lookup(std::string_view) const override { return {}; }
  std::unique_ptr<FieldTrialsView> Copy() const override {
    return std::make_unique<EmptyFieldTrials>();
  }
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic.
  virtual int64_t TimeInMicroseconds() const = 0;
  // Wall clock, since the Unix epoch.
  virtual int64_t WallTimeInMicroseconds() const = 0;
  static Clock* GetRealTimeClock();
};

class Environment {
 public:
  Environment(std::shared_ptr<const FieldTrialsView> trials, Clock* clock,
              std::shared_ptr<const TaskQueueFactory> task_queues)
      : trials_(std::move(trials)), clock_(clock), task_queues_(std::move(task_queues)) {}
  const FieldTrialsView& field_trials() const { return *trials_; }
  Clock& clock() const { return *clock_; }
  const TaskQueueFactory& task_queue_factory() const { return *task_queues_; }

 private:
  std::shared_ptr<const FieldTrialsView> trials_;
  Clock* clock_;
  std::shared_ptr<const TaskQueueFactory> task_queues_;
};

// The default environment has no field trial set; a given view is the only source consulted.
Environment CreateEnvironment();
Environment CreateEnvironment(std::unique_ptr<FieldTrialsView> trials);

// Process clocks.
int64_t TimeMicros();        // monotonic
int64_t SystemTimeMicros();  // wall clock (CLOCK_REALTIME)

// The forced receive playout delay from "WebRTC-ForcePlayoutDelay" ("min_ms:A,max_ms:B"), if set and
// well formed.
struct PlayoutDelay {
  int min_ms = -1;
  int max_ms = -1;
  bool valid() const { return min_ms >= 0 && max_ms >= min_ms; }
};
PlayoutDelay ForcedPlayoutDelay(const FieldTrialsView& trials);

}  // namespace lumeric
