/*
 * Builds one line in a stream while a LogMessage lives and hands it to the registered sinks from
 * the destructor. One mutex guards the sink list; adding or removing a sink also updates an atomic
 * minimum, so the severity check needs no lock.
 */
#include "lumeric/base/logging.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace lumeric {
namespace {

struct SinkEntry {
  LogSink* sink;
  LoggingSeverity min;
};

// Never destroyed: a thread that is still ending while the process exits (a
// factory let go on its own signalling thread) may log after static destructors ran.
std::mutex& sinks_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<SinkEntry>& sinks() {
  static auto* v = new std::vector<SinkEntry>;
  return *v;
}
std::atomic<int> min_severity{LS_NONE};

// Call with sinks_mutex() held. Sinks at LS_WARNING (2) and LS_INFO (1) give 1; an empty list
// gives LS_NONE (4).
void RecomputeMin() {
  int min = LS_NONE;
  for (const auto& e : sinks()) min = std::min<int>(min, e.min);
  min_severity.store(min);
}

const char* BaseName(const char* file) {
  const char* slash = std::strrchr(file, '/');
  return slash ? slash + 1 : file;
}

}  // namespace

// Drops the tag; by default the call ends in the single-argument form, the one a sink must
// implement.
void LogSink::OnLogMessage(const std::string& message, LoggingSeverity severity, const char*) {
  OnLogMessage(message, severity);
}
void LogSink::OnLogMessage(std::string_view message, LoggingSeverity severity, const char* tag) {
  OnLogMessage(std::string(message), severity, tag);
}
void LogSink::OnLogMessage(std::string_view message, LoggingSeverity severity) {
  OnLogMessage(std::string(message), severity);
}
void LogSink::OnLogMessage(std::string_view message) { OnLogMessage(std::string(message)); }
void LogSink::OnLogMessage(const std::string& message, LoggingSeverity) { OnLogMessage(message); }

// errno is saved before anything is streamed, since formatting may change it.
LogMessage::LogMessage(const char* file, int line, LoggingSeverity severity, bool append_errno)
    : severity_(severity), saved_errno_(errno), append_errno_(append_errno) {
  stream_ << "(" << BaseName(file) << ":" << line << "): ";
}

LogMessage::~LogMessage() {
  if (append_errno_) {
    stream_ << ": [" << saved_errno_ << "]";
  }
  stream_ << "\n";
  const std::string text = stream_.str();
  // Held during the sink calls: OnLogMessage must not add or remove sinks or log a line that gets
  // formatted, as the mutex is not recursive. RemoveLogToStream therefore waits for a running
  // delivery.
  std::lock_guard lock(sinks_mutex());
  for (const auto& e : sinks()) {
    if (severity_ >= e.min) e.sink->OnLogMessage(text, severity_);
  }
}

void LogMessage::AddLogToStream(LogSink* sink, LoggingSeverity min_severity) {
  std::lock_guard lock(sinks_mutex());
  sinks().push_back({sink, min_severity});
  RecomputeMin();
}

void LogMessage::RemoveLogToStream(LogSink* sink) {
  std::lock_guard lock(sinks_mutex());
  auto& v = sinks();
  // A sink added twice loses both entries.
  v.erase(std::remove_if(v.begin(), v.end(), [&](const SinkEntry& e) { return e.sink == sink; }),
          v.end());
  RecomputeMin();
}

LoggingSeverity LogMessage::MinSeverity() {
  return static_cast<LoggingSeverity>(min_severity.load(std::memory_order_relaxed));
}

}  // namespace lumeric
