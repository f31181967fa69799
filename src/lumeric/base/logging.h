// The library's own log: lines are formatted once and handed, with their severity, to every sink whose
// minimum severity they reach, on the thread that wrote them (sinks may be called concurrently).
#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace lumeric {

enum LoggingSeverity { LS_VERBOSE = 0, LS_INFO = 1, LS_WARNING = 2, LS_ERROR = 3, LS_NONE = 4 };

class LogSink {
 public:
  LogSink() = default;
  virtual ~LogSink() = default;
  // The richer forms end in the (text, severity) form by default.
  virtual void OnLogMessage(const std::string& message, LoggingSeverity severity, const char* tag);
  virtual void OnLogMessage(std::string_view message, LoggingSeverity severity, const char* tag);
  virtual void OnLogMessage(std::string_view message, LoggingSeverity severity);
  virtual void OnLogMessage(std::string_view message);
  virtual void OnLogMessage(const std::string& message) = 0;
  // What the library calls for every line.
  virtual void OnLogMessage(const std::string& message, LoggingSeverity severity);
};

class LogMessage {
 public:
  LogMessage(const char* file, int line, LoggingSeverity severity, bool append_errno = false);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  std::ostream& stream() { return stream_; }

  // Adds a sink that receives lines at `min_severity` and above. The sink must be removed before
  // it is destroyed.
  static void AddLogToStream(LogSink* sink, LoggingSeverity min_severity);
  static void RemoveLogToStream(LogSink* sink);
  // The lowest severity any sink wants (LS_NONE without sinks): lines below it are not formatted.
  static LoggingSeverity MinSeverity();
  static bool Loggable(LoggingSeverity severity) { return severity >= MinSeverity(); }

 private:
  LoggingSeverity severity_;
  int saved_errno_;
  bool append_errno_;
  std::ostringstream stream_;
};

// Lets the macros swallow the stream expression.
struct LogMessageVoidify {
  void operator&(std::ostream&) {}
};

}  // namespace lumeric

#define LUM_LOG_IMPL(sev, errno_flag)                \
  !::lumeric::LogMessage::Loggable(sev)              \
      ? (void)0                                      \
      : ::lumeric::LogMessageVoidify() &             \
            ::lumeric::LogMessage(__FILE__, __LINE__, sev, errno_flag).stream()

// LUM_LOG(LS_INFO) << "text"; LUM_LOG_ERRNO also appends the last system error code.
#define LUM_LOG(sev) LUM_LOG_IMPL(::lumeric::sev, false)
#define LUM_LOG_ERRNO(sev) LUM_LOG_IMPL(::lumeric::sev, true)
