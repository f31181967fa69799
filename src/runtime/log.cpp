#include "runtime/log.h"

#include <atomic>
#include <mutex>

namespace velmora::log {
namespace {

// The installed sink. Without a sink (the program) the hot path is one atomic load of `g_has_sink`;
// with one (tests) a short lock copies the pointer, so a concurrent replacement is safe. The lock
// and the pointer are never destroyed: a thread still ending while the process exits may log.
struct Installed {
  std::mutex mutex;
  std::shared_ptr<Sink> sink;
};
Installed& installed() {
  static auto* state = new Installed;
  return *state;
}
std::atomic<bool> g_has_sink{false};

std::shared_ptr<Sink> current() {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  return state.sink;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "UNKNOWN";
}

void set_sink(std::shared_ptr<Sink> sink) {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  g_has_sink.store(sink != nullptr, std::memory_order_release);
  state.sink = std::move(sink);
}

std::shared_ptr<Sink> sink() { return current(); }

bool enabled(Level level, std::string_view target) {
  if (!g_has_sink.load(std::memory_order_acquire)) return false;
  auto s = current();
  return s && s->enabled(level, target);
}

void write(Level level, std::string_view target, std::string message) {
  auto s = current();
  if (!s || !s->enabled(level, target)) return;
  s->write(Record{level, std::string(target), std::move(message)});
}

}  // namespace velmora::log
