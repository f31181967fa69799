#include "runtime/log.h"

#include <atomic>

namespace velmora::log {
namespace {

// The sink is read on every log call; an atomic shared pointer keeps the hot path lock-free to read
// and safe against a concurrent replacement.
std::atomic<std::shared_ptr<Sink>>& slot() {
  static std::atomic<std::shared_ptr<Sink>> s;
  return s;
}

// Fast check without touching the shared pointer's reference count when no sink is installed.
std::atomic<bool> g_has_sink{false};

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
  const bool has = sink != nullptr;
  slot().store(std::move(sink));
  g_has_sink.store(has, std::memory_order_release);
}

std::shared_ptr<Sink> sink() { return slot().load(); }

bool enabled(Level level, std::string_view target) {
  if (!g_has_sink.load(std::memory_order_acquire)) return false;
  auto s = slot().load();
  return s && s->enabled(level, target);
}

void write(Level level, std::string_view target, std::string message) {
  auto s = slot().load();
  if (!s || !s->enabled(level, target)) return;
  s->write(Record{level, std::string(target), std::move(message)});
}

}  // namespace velmora::log
