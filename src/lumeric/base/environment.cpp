/*
 * Supplies the default environment and clocks, and reads a playout delay from a field trial.
 * Environments share one process-wide clock and one task queue factory.
 */
#include "lumeric/base/environment.h"

#include <charconv>
#include <ctime>

namespace lumeric {
namespace {

int64_t ReadClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  // Nanoseconds are truncated: 2 s and 500,000,999 ns give 2,500,000 us.
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

class RealTimeClock : public Clock {
 public:
  int64_t TimeInMicroseconds() const override { return TimeMicros(); }
  int64_t WallTimeInMicroseconds() const override { return SystemTimeMicros(); }
};

std::shared_ptr<const TaskQueueFactory> SharedTaskQueueFactory() {
  // Built on first use; C++ makes this initialisation thread-safe.
  static std::shared_ptr<const TaskQueueFactory> factory = CreateDefaultTaskQueueFactory();
  return factory;
}

bool ParseField(std::string_view part, std::string_view name, int& out) {
  if (part.substr(0, name.size()) != name) return false;
  auto digits = part.substr(name.size());
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // The number must fill the whole part, so "min_ms:10x" is refused.
  return ec == std::errc() && end == digits.data() + digits.size();
}

}  // namespace

Clock* Clock::GetRealTimeClock() {
  static RealTimeClock clock;
  return &clock;
}

Environment CreateEnvironment() {
  return Environment(std::make_shared<EmptyFieldTrials>(), Clock::GetRealTimeClock(),
                     SharedTaskQueueFactory());
}

Environment CreateEnvironment(std::unique_ptr<FieldTrialsView> trials) {
  // Null trials fall back to the empty set.
  if (!trials) return CreateEnvironment();
  return Environment(std::shared_ptr<const FieldTrialsView>(std::move(trials)),
                     Clock::GetRealTimeClock(), SharedTaskQueueFactory());
}

int64_t TimeMicros() { return ReadClock(CLOCK_MONOTONIC); }
int64_t SystemTimeMicros() { return ReadClock(CLOCK_REALTIME); }

PlayoutDelay ForcedPlayoutDelay(const FieldTrialsView& trials) {
  const std::string value = trials.Lookup("WebRTC-ForcePlayoutDelay");
  PlayoutDelay delay;
  // The views point into value, which must outlive the loop.
  std::string_view rest = value;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto part = rest.substr(0, comma);
    // "min_ms:100,max_ms:200" is read in two rounds, in either order. One unreadable part discards
    // the whole setting, including fields already parsed.
    if (!ParseField(part, "min_ms:", delay.min_ms) && !ParseField(part, "max_ms:", delay.max_ms)) {
      return {};
    }
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return delay.valid() ? delay : PlayoutDelay{};
}

}  // namespace lumeric
